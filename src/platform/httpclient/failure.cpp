/*
 * Turns a failed libcurl transfer, plus the context the caller gathered in FailureInput, into a
 * FailureKind, a cause text and the system errno behind it. DescribeFailure first recovers the
 * errno, either from libcurl or from the wording of its error buffer. An address-policy refusal
 * and then cancellation take precedence over the CURLcode. Only after those does it switch on the
 * code, reading further transfer info (endpoints, connect time, verify result, HTTP version) where
 * a case needs it. A last step marks link-level failures on an HTTP/2 connection with "http2: ",
 * and the helpers lower-case the first letter of system and libcurl messages so every cause reads
 * in one style.
 */
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/failure_internal.h"

namespace vorkel::platform::httpclient::detail {
namespace {

// strerror in the lower-case form of the system's other network messages.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first character is lowered, e.g. "Connection refused" becomes "connection refused".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Info(CURL* easy, CURLINFO what) {
  char* s = nullptr;
  // The return code is ignored: when the info is unavailable `s` stays null and the result is "",
  // which Link takes as a link that never stood.
  curl_easy_getinfo(easy, what, &s);
  return s ? s : "";
}

long InfoLong(CURL* easy, CURLINFO what) {
  long v = 0;
  // Likewise `v` stays 0 when libcurl has no such value.
  curl_easy_getinfo(easy, what, &v);
  return v;
}

std::string HostPort(const std::string& ip, long port) {
  // A colon can only come from an IPv6 literal, which needs brackets so the port separator stays
  // unambiguous: "::1" with 443 gives "[::1]:443".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// "tcp 127.0.0.1:50000->127.0.0.1:8080", or "tcp" when the link never stood.
std::string Link(CURL* easy) {
  std::string local = Info(easy, CURLINFO_LOCAL_IP), remote = Info(easy, CURLINFO_PRIMARY_IP);
  // Either side empty means no connection was made, so no endpoints are shown.
  if (local.empty() || remote.empty()) return "tcp";
  return "tcp " + HostPort(local, InfoLong(easy, CURLINFO_LOCAL_PORT)) + "->" +
         HostPort(remote, InfoLong(easy, CURLINFO_PRIMARY_PORT));
}

// The system error behind a failed transfer: libcurl keeps it for connects; for reads and
// writes only its own message names it.
int SysErrno(CURL* easy, const char* errbuf) {
  long err = InfoLong(easy, CURLINFO_OS_ERRNO);
  // A non-zero errno from libcurl wins over the text matching below.
  if (err != 0) return static_cast<int>(err);
  // The phrases are the strerror texts, matched anywhere in libcurl's message; when none matches,
  // 0 makes callers fall back on libcurl's own text.
  if (std::strstr(errbuf, "Connection reset by peer")) return ECONNRESET;
  if (std::strstr(errbuf, "Broken pipe")) return EPIPE;
  if (std::strstr(errbuf, "Connection refused")) return ECONNREFUSED;
  return 0;
}

std::string VerifyText(CURL* easy, const std::string& host) {
  // The verify result libcurl recorded for the peer certificate, turned into text by the crypto
  // module together with the host.
  return crypto::X509VerifyText(InfoLong(easy, CURLINFO_SSL_VERIFYRESULT), host);
}

std::string CurlText(int code, const char* errbuf) {
  // libcurl's detailed buffer is preferred; only when it is empty does the generic text for the
  // code stand in.
  std::string s = *errbuf ? errbuf : curl_easy_strerror(static_cast<CURLcode>(code));
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

FailureOutput DescribeFailure(const FailureInput& in) {
  CURL* easy = in.easy;
  const auto code = static_cast<CURLcode>(in.code);
  FailureOutput out;
  out.sys_errno = SysErrno(easy, in.errbuf);
  const int err = out.sys_errno;
  // The address actually dialled is preferred; before any socket was opened the URL's host and
  // port stand in, e.g. "example.com:443".
  const std::string dial_addr = in.last_addr.empty() ? HostPort(in.host, in.port) : in.last_addr;
  const std::string dial =
      (in.proxy.empty() ? "" : "proxyconnect tcp: ") + std::string("dial tcp ");
  // HTTP/2 counts when the ALPN check saw "h2" or libcurl reports it as the version used.
  const bool h2 = in.h2 || InfoLong(easy, CURLINFO_HTTP_VERSION) == CURL_HTTP_VERSION_2_0;
  auto set = [&](FailureKind kind, std::string cause) {
    out.kind = kind;
    out.cause = std::move(cause);
  };
  // A refusal by the open-socket hook surfaces as a failed connect and one by the prerequest hook
  // as an aborted callback, so both codes are put down to the policy; this runs before the
  // cancellation check so the refusal text is not lost.
  if (in.refusal && (code == CURLE_COULDNT_CONNECT || code == CURLE_ABORTED_BY_CALLBACK)) {
    set(FailureKind::kPolicy, dial + dial_addr + ": " + *in.refusal);
    return out;
  }
  // Cancellation also aborts through the progress callback, so it must be caught here before the
  // switch treats that abort as a generic error.
  if (in.cancelled) {
    set(FailureKind::kCancelled, "context canceled");
    return out;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      set(FailureKind::kDNS, "dial tcp: lookup " + in.host + ": no such host");
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      set(FailureKind::kDNS, "proxyconnect tcp: dial tcp: lookup " + in.proxy + ": no such host");
      break;
    case CURLE_COULDNT_CONNECT:
      // Refused and timed-out connects get their own kinds; any other errno is a generic
      // connection failure, worded with libcurl's text when there is no errno.
      if (err == ECONNREFUSED) {
        set(FailureKind::kRefused, dial + dial_addr + ": connect: connection refused");
      } else if (err == ETIMEDOUT) {
        set(FailureKind::kTimeout, dial + dial_addr + ": i/o timeout");
      } else {
        set(FailureKind::kConnection,
            dial + dial_addr + ": connect: " + (err ? ErrnoText(err) : CurlText(code, in.errbuf)));
      }
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // The request's whole time-out ran out; `in_body` tells whether the time went to the body or
      // to awaiting headers.
      if (in.deadline_passed) {
        set(FailureKind::kTimeout,
            in.in_body ? "context deadline exceeded (Client.Timeout or context cancellation while "
                         "reading body)"
                       : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                         "headers)");
      } else if (in.https && (InfoLong(easy, CURLINFO_CONNECT_TIME_T) > 0 ||
                              std::strstr(in.errbuf, "SSL") != nullptr)) {
        set(FailureKind::kTimeout, "net/http: TLS handshake timeout");
      } else {
        set(FailureKind::kTimeout, dial + dial_addr + ": i/o timeout");
      }
      break;
    case CURLE_SSL_CONNECT_ERROR:
      // A reset during the handshake is reported as a read reset on the link, not as a TLS
      // failure.
      if (err == ECONNRESET) {
        set(FailureKind::kReset, "read " + Link(easy) + ": read: connection reset by peer");
      } else {
        set(FailureKind::kTLS, "tls: handshake failure: " + CurlText(code, in.errbuf));
      }
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      set(FailureKind::kTLS, "tls: failed to verify certificate: " + VerifyText(easy, in.host));
      break;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      set(FailureKind::kTLS, "tls: " + CurlText(code, in.errbuf));
      break;
    case CURLE_RECV_ERROR:
      // A receive error without errno means the peer closed without an error, reported as an
      // unexpected EOF.
      if (err == ECONNRESET || err == EPIPE) {
        set(FailureKind::kReset, "read " + Link(easy) + ": read: " + ErrnoText(err));
      } else if (err != 0) {
        set(FailureKind::kConnection, "read " + Link(easy) + ": read: " + ErrnoText(err));
      } else {
        set(FailureKind::kConnection, "unexpected EOF");
      }
      break;
    case CURLE_SEND_ERROR:
      if (err == EPIPE || err == ECONNRESET) {
        set(FailureKind::kReset, "write " + Link(easy) + ": write: " + ErrnoText(err));
      } else {
        set(FailureKind::kConnection, "write " + Link(easy) + ": write: " +
                                          (err ? ErrnoText(err) : CurlText(code, in.errbuf)));
      }
      break;
    // No byte of a response arrived at all, so plain "EOF"; a body shorter than announced gives
    // "unexpected EOF" below.
    case CURLE_GOT_NOTHING:
      set(FailureKind::kConnection, "EOF");
      break;
    case CURLE_PARTIAL_FILE:
      set(FailureKind::kConnection, "unexpected EOF");
      break;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (err == ECONNRESET || err == EPIPE) {
        set(FailureKind::kReset, "http2: client connection lost: " + ErrnoText(err));
      } else {
        set(FailureKind::kConnection, "http2: stream error: " + CurlText(code, in.errbuf));
      }
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      set(FailureKind::kConnection,
          "net/http: HTTP/1.x transport connection broken: malformed HTTP response");
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      set(FailureKind::kConnection, "gzip: invalid compressed body");
      break;
    // libcurl raises this when the body callback takes fewer bytes than offered: a failed file
    // write carries `write_errno`, which then replaces the transfer's errno, while a refusal by
    // the caller's callbacks carries none.
    case CURLE_WRITE_ERROR:
      set(FailureKind::kBodyWrite, in.write_errno
                                       ? "write body: " + ErrnoText(in.write_errno)
                                       : std::string("write body: refused by the body reader"));
      if (in.write_errno) out.sys_errno = in.write_errno;
      break;
    case CURLE_PROXY:
      set(FailureKind::kConnection, "proxyconnect tcp: " + CurlText(code, in.errbuf));
      break;
    case CURLE_OUT_OF_MEMORY:
      // libcurl reports a header over its limits this way: a header line beyond
      // CURL_MAX_HTTP_HEADER without any text, all headers together with "Too large response
      // headers: N > MAX".
      if (!in.in_body) {
        // Example: "Too large response headers: 400000 > 300000" gives the limit "300000"; any
        // other text falls back to CURL_MAX_HTTP_HEADER.
        std::string_view text = in.errbuf;
        size_t gt = text.rfind(" > ");
        std::string limit = text.rfind("Too large response headers", 0) == 0 &&
                                    gt != std::string_view::npos
                                ? std::string(text.substr(gt + 3))
                                : std::to_string(CURL_MAX_HTTP_HEADER);
        set(FailureKind::kConnection,
            "net/http: server response headers exceeded " + limit + " bytes; aborted");
        break;
      }
      set(FailureKind::kConnection, CurlText(code, in.errbuf));
      break;
    default:
      set(FailureKind::kConnection, CurlText(code, in.errbuf));
      break;
  }
  // A broken HTTP/2 link says so, which is what makes callers retry over HTTP/1.1.
  if (h2 && out.kind != FailureKind::kTimeout && out.cause.rfind("http2:", 0) != 0 &&
      (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
       code == CURLE_PARTIAL_FILE)) {
    // Only these link-level codes qualify, time-outs are left alone and an existing "http2:" is
    // not doubled: "read tcp ...: read: connection reset by peer" becomes "http2: read tcp ...".
    out.cause = "http2: " + out.cause;
  }
  return out;
}

}  // namespace vorkel::platform::httpclient::detail
