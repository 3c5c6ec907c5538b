/*
 * Sends one message by driving a single libcurl SMTP upload. Send checks addresses, settles the
 * security mode, configures one easy handle and performs the transfer. Two callbacks share a
 * Dialogue with it. OnTrace reads libcurl's protocol trace to note which commands went out, the
 * server's last error reply and any STARTTLS refusal. OnRead feeds the message bytes and aborts
 * before the first byte when required AUTH or offered STARTTLS did not happen. After a failed
 * transfer, DescribeFailure turns the curl code, that trace state and timing data into Go-style
 * error text.
 */
#include "platform/smtp/smtp.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/crypto/crypto.h"

namespace vorkel::platform::smtp {
namespace {

// curl_global_init must run once, before any handle is created; call_once makes concurrent first
// Sends wait for that single run.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Only these three exact spellings count as local and lift the rule that credentials need TLS.
bool IsLocalHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The set is built with length 3 so that the NUL byte is part of it; a plain C string literal
// would stop at the NUL.
bool HasLineBreak(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A host containing ':' is taken as an IPv6 literal and bracketed, so "::1" with port 25 becomes
// "[::1]:25".
std::string HostPort(const Options& o) {
  return (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" +
         std::to_string(o.port);
}

// What the dialogue showed, gathered from libcurl's protocol trace. Commands are only
// looked at by their verb: the AUTH line carries the credentials and is never kept.
struct Dialogue {
  // data points at the caller's message, which must outlive the transfer; offset counts the bytes
  // already handed to libcurl.
  const std::string* data = nullptr;
  size_t offset = 0;
  bool must_auth = false;
  bool tls_if_offered = false;

  // The last 4xx/5xx reply line that no later step got past. libcurl reports only its own
  // summary and the QUIT after a failure overwrites the reply, so this is what the server
  // said about the failure.
  std::string error_reply;
  // Reply lines after QUIT are ignored, so the QUIT reply cannot clear error_reply.
  bool quit_sent = false;
  // Set when STARTTLS goes out; the next reply line is its answer.
  bool awaiting_starttls_reply = false;
  bool starttls_refused = false;
  std::string starttls_reply;
  bool auth_sent = false;
  // Set by OnRead when it aborts; DescribeFailure reports it ahead of anything else.
  std::string abort_reason;
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Needs a leading '4' or '5' followed by two digits: "535 5.7.8 ..." counts, "250 OK" does not.
bool IsErrorReply(std::string_view reply) {
  return reply.size() >= 3 && (reply[0] == '4' || reply[0] == '5') &&
         std::isdigit(static_cast<unsigned char>(reply[1])) &&
         std::isdigit(static_cast<unsigned char>(reply[2]));
}

// HEADER_OUT entries are commands, checked by verb only; HEADER_IN entries are replies, and one
// chunk may hold several lines. The function returns 0 in every case.
int OnTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* d = static_cast<Dialogue*>(user);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    if (StartsWith(text, "STARTTLS")) d->awaiting_starttls_reply = true;
    if (StartsWith(text, "AUTH")) d->auth_sent = true;
    if (StartsWith(text, "QUIT")) d->quit_sent = true;
    return 0;
  }
  if (type != CURLINFO_HEADER_IN) return 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!d->quit_sent) {
      if (IsErrorReply(line)) {
        d->error_reply = std::string(line);
      } else if (line.size() == 3 || line[3] == ' ') {
        d->error_reply.clear();  // a later step succeeded
      }
    }
    if (d->awaiting_starttls_reply) {
      d->awaiting_starttls_reply = false;
      // Only the first reply line after STARTTLS decides; anything that does not start with "220"
      // is kept as the refusal text.
      if (!StartsWith(line, "220")) {
        d->starttls_refused = true;
        d->starttls_reply = std::string(line);
      }
    }
  }
  return 0;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* d = static_cast<Dialogue*>(user);
  // The offset == 0 check runs before any byte goes out, which is the last point at which the send
  // can still be stopped.
  if (d->offset == 0) {
    // The last moment before the message goes out: libcurl carries on silently where the
    // server offers no AUTH or refuses STARTTLS, and neither may pass here.
    if (d->must_auth && !d->auth_sent) {
      d->abort_reason = "smtp: server doesn't support AUTH";
      return CURL_READFUNC_ABORT;
    }
    if (d->tls_if_offered && d->starttls_refused) {
      d->abort_reason = "smtp: STARTTLS refused: " + d->starttls_reply;
      return CURL_READFUNC_ABORT;
    }
  }
  // Copies at most the buffer size (size * n) and at most the bytes left; a return of 0 tells
  // libcurl the message is complete.
  const size_t take = std::min(size * n, d->data->size() - d->offset);
  std::memcpy(buf, d->data->data() + d->offset, take);
  d->offset += take;
  return take;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowercases the first letter, so "Connection refused" becomes "connection refused".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error DescribeFailure(CURL* easy, CURLcode rc, const Dialogue& d, const Options& o,
                      const char* errbuf) {
  if (!d.abort_reason.empty()) return Error(d.abort_reason);
  long err = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
  // Prefers libcurl's detailed text in errbuf and falls back to the generic text for rc.
  const std::string detail = *errbuf ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("dial tcp: lookup " + o.host + ": no such host");
    case CURLE_COULDNT_CONNECT:
      return Error("dial tcp " + HostPort(o) +
                   ": connect: " + (err ? ErrnoText(static_cast<int>(err)) : detail));
    case CURLE_OPERATION_TIMEDOUT: {
      // Name the limit that fired: libcurl counts an implicit-TLS handshake as part of the
      // connect, so a server that never greets there hits connect_timeout, not timeout.
      curl_off_t connected = 0, tls_done = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &tls_done);
      // A zero connect time means the TCP connect never finished; with implicit TLS, a zero
      // handshake time counts as the connect phase too. Example: connect_timeout 15000 and timeout
      // 60000, implicit TLS, and a server that never answers after TCP: the message reads "timeout
      // after 15000 ms".
      const bool in_connect =
          connected == 0 || (o.security == Security::kImplicitTLS && tls_done == 0);
      const auto limit = in_connect ? std::min(o.connect_timeout, o.timeout) : o.timeout;
      return Error(Sprintf("smtp: timeout after %d ms talking to %s", limit.count(), HostPort(o)));
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      return Error("tls: failed to verify certificate: " + crypto::X509VerifyText(verify, o.host));
    }
    case CURLE_SSL_CONNECT_ERROR:
      return Error("tls: handshake failure: " + detail);
    // The server's own refusal of STARTTLS, when one was seen, is more precise than the generic
    // message.
    case CURLE_USE_SSL_FAILED:
      if (!d.error_reply.empty()) return Error(d.error_reply);
      return Error("smtp: server doesn't support STARTTLS");
    default:
      if (!d.error_reply.empty()) return Error(d.error_reply);
      return Error("smtp: " + detail);
  }
}

}  // namespace

Security SecurityForPort(int port) {
  if (port == 465) return Security::kImplicitTLS;
  if (port == 587) return Security::kStartTLS;
  return Security::kStartTLSIfOffered;
}

// Every check here runs before anything is sent over the network.
Result<void> Send(const Options& o, const Message& m) {
  if (o.host.empty()) return Error("smtp: no server host");
  if (m.to.empty()) return Error("smtp: no recipients");
  if (HasLineBreak(m.from)) return Error("smtp: A line must not contain CR or LF");
  for (const std::string& to : m.to) {
    if (HasLineBreak(to)) return Error("smtp: A line must not contain CR or LF");
  }
  if (HasLineBreak(o.helo_name)) return Error("smtp: A line must not contain CR or LF");
  Security security = o.security;
  // Credentials may go to a local host over a plain link; for any other host, a mode that could
  // stay plain is either refused or upgraded to required STARTTLS.
  if (o.authenticate && !IsLocalHost(o.host)) {
    if (security == Security::kPlain) {
      return Error("smtp: refusing PLAIN authentication over an unencrypted connection to " +
                   o.host);
    }
    // Credentials may only go out once the link is encrypted.
    if (security == Security::kStartTLSIfOffered) security = Security::kStartTLS;
  }

  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return Error("smtp: cannot create a transfer");
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  // d stays on the stack until curl_easy_perform returns, so the callbacks can use its address.
  Dialogue d;
  d.data = &m.data;
  d.must_auth = o.authenticate;
  // Only the optional-STARTTLS mode needs OnRead to watch for a refusal, because CURLUSESSL_TRY
  // lets libcurl carry on in plain text.
  d.tls_if_offered = security == Security::kStartTLSIfOffered;

  // libcurl uses the URL path as the EHLO/HELO argument.
  const std::string url = std::string(security == Security::kImplicitTLS ? "smtps" : "smtp") +
                          "://" + HostPort(o) + "/" + o.helo_name;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // An empty proxy stops libcurl from picking up a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // The per-reply limit is in whole seconds and kept just above the overall limit (60000 ms gives
  // 61 s), so the overall timeout is the one that fires.
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(o.timeout.count() / 1000 + 1));
  // FORBID_REUSE closes the connection after the transfer.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  switch (security) {
    case Security::kImplicitTLS:
    case Security::kStartTLS:
      curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      break;
    case Security::kStartTLSIfOffered:
      curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
      break;
    case Security::kPlain:
      curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
      break;
  }
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    // Clearing CAPATH leaves ca_file as the only source of trust.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (o.authenticate) {
    curl_easy_setopt(e, CURLOPT_USERNAME, o.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, o.password.c_str());
    // Restricts the login to the PLAIN mechanism.
    curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  const std::string from = "<" + m.from + ">";
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  curl_slist* rcpt = nullptr;
  for (const std::string& to : m.to) rcpt = curl_slist_append(rcpt, ("<" + to + ">").c_str());
  // The guard frees the recipient list only after perform has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpt, curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m.data.size()));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &d);
  // libcurl calls the debug function only while VERBOSE is on, and OnTrace depends on it.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnTrace);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &d);

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) return DescribeFailure(e, rc, d, o, errbuf);
  return Ok();
}

}  // namespace vorkel::platform::smtp
