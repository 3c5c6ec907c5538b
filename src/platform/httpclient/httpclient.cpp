/*
 * Runs HTTP requests on one reusable libcurl easy handle, following redirects itself one hop at a
 * time. Client::Do loops over hops: it parses the URL, works out the time left and the proxy,
 * fills a Transfer with the hop's callback state, and SetUp resets the handle and wires the
 * header, body, socket, prerequest and progress callbacks to that Transfer before
 * curl_easy_perform. OnHeader collects the status and headers and decides whether the hop is a
 * redirect to follow. OnBody sends the body to a callback, a file or memory under a byte cap, and
 * the socket and prerequest hooks apply the address policy. A failed perform goes through
 * DescribeFailure into an Error tagged with a per-kind sentinel that KindOf can recover, and
 * SharedCache lets clients share DNS, TLS session and connection caches under per-data mutexes.
 */
#include "platform/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/httpclient/failure_internal.h"
#include "platform/httpclient/httpclient_internal.h"

namespace vorkel::platform::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run once before any handle is made; call_once makes every Client and
  // SharedCache constructor share a single call, also across threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool IEquals(std::string_view a, std::string_view b) {
  // Sizes are compared first so strncasecmp only ever sees equal-length names.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (IEquals(h.first, name)) return true;
  }
  return false;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    // strchr also matches the set's terminating NUL, so '\0' is rejected explicitly; any other
    // character outside letters, digits and these symbols fails, e.g. the space in "GET /".
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == '\0') return false;
  }
  return true;
}

bool IsRedirect(int status) {
  // 300 and 304 are not followed; they come back as final responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct ParsedURL {
  std::string scheme, host;  // host without IPv6 brackets
  int port = 0;
};

// Parses with libcurl's own URL rules, so what passes here is what the transfer uses.
Result<ParsedURL> ParseURL(const std::string& url, const std::string& op) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Error texts show the redacted, quoted URL, never the raw one.
  const std::string quoted = QuoteGo(detail::RedactURL(url));
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so an unknown scheme gets the specific message
  // below instead of "invalid URL".
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return Errorf("%s %s: http: no Host in request URL", op, quoted);
  if (rc != CURLUE_OK) return Errorf("parse %s: invalid URL", quoted);
  ParsedURL out;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) out.scheme = part;
  curl_free(part);
  part = nullptr;
  if (out.scheme != "http" && out.scheme != "https") {
    return Errorf("%s %s: unsupported protocol scheme %q", op, quoted, out.scheme);
  }
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) out.host = part;
  curl_free(part);
  part = nullptr;
  if (out.host.empty()) return Errorf("%s %s: http: no Host in request URL", op, quoted);
  // libcurl returns IPv6 hosts in brackets; they are removed so the host compares and formats like
  // other addresses: "[::1]" becomes "::1".
  if (out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // CURLU_DEFAULT_PORT fills in the scheme's port (80 or 443) when the URL names none; if the get
  // fails the port stays 0.
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.port = std::atoi(part);
  }
  curl_free(part);
  return out;
}

ConnectAddress FromSockaddr(const sockaddr* sa) {
  ConnectAddress a;
  // For any family other than IPv4 or IPv6 the ip stays "" and the port 0.
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    a.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    a.port = ntohs(in6->sin6_port);
  }
  a.ip = buf;
  return a;
}

// Callback hooks of one transfer (one hop of a redirect chain).
struct Transfer {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  const ClientOptions* opts = nullptr;
  Response* resp = nullptr;
  // Copied into each ConnectAddress so the policy can tell a proxy connection from a direct one.
  bool via_proxy = false;
  // False when the request allows no redirects; a 3xx then comes back as the final response.
  bool may_follow = false;

  // Header state of the response being received.
  int status = 0;
  HeaderList headers;
  bool headers_done = false;
  // When the final header block ended, used for header_time.
  Clock::time_point header_at;
  bool follow = false;  // a redirect that will be followed: its body is dropped

  // Body state.
  int fd = -1;
  // The body reached `body_limit` and the transfer was stopped on purpose.
  bool truncated = false;
  // The caller's on_response or body_sink refused; this abort is a real failure.
  bool sink_failed = false;
  bool response_seen = false;  // on_response has run for the final response
  int write_errno = 0;

  // Connection state.
  std::string last_addr;  // "ip:port" of the last address a socket was opened to
  // The last refusal text, which libcurl itself never sees, passed on to DescribeFailure.
  std::optional<std::string> refusal;
  bool h2 = false;  // the TLS negotiation chose HTTP/2

  // SetUp hands this buffer to libcurl, so the Transfer must outlive curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = "";

  ~Transfer() {
    if (fd >= 0) close(fd);
  }
  bool OpenFile() {
    // O_TRUNC starts each open from an empty file; a newly made file gets mode 0600; a failure
    // keeps errno in write_errno.
    fd = open(req->body_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) write_errno = errno;
    return fd >= 0;
  }
  Result<void> CheckAddress(ConnectAddress a) {
    a.proxy = via_proxy;
    last_addr = a.ip.find(':') != std::string::npos ? "[" + a.ip + "]:" + std::to_string(a.port)
                                                    : a.ip + ":" + std::to_string(a.port);
    // Without a policy every address passes, but last_addr is still recorded for error texts.
    if (!opts->address_policy) return Ok();
    auto r = opts->address_policy(a);
    if (!r) refusal = r.error().message();
    return r;
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl passes one header line per call with its CRLF; returning less than `total` would abort
  // the transfer.
  std::string_view line(data, size * n);
  const size_t total = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new header block, so headers of an interim response such as 100
  // Continue are dropped; "HTTP/1.1 204 No Content" gives 204, atoi stopping at the space.
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();
    t->headers_done = false;
    size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1)).c_str());
    return total;
  }
  if (line.empty()) {
    // The blank line after a 1xx block is ignored, so `headers_done` marks only the final
    // response; a redirect is followed only if it carries Location.
    if (t->status >= 200) {
      t->headers_done = true;
      t->header_at = Clock::now();
      t->follow = t->may_follow && IsRedirect(t->status) && HasHeader(t->headers, "Location");
    }
    return total;
  }
  size_t colon = line.find(':');
  // Lines without a colon are dropped; values lose surrounding spaces and tabs, names are kept as
  // sent.
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return total;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The body of a redirect being followed is read and thrown away so the hop can finish.
  if (t->follow) return len;
  // on_response runs once, before the first body bytes are delivered; returning 0 makes libcurl
  // fail with CURLE_WRITE_ERROR.
  if (!t->response_seen) {
    t->response_seen = true;
    if (t->req->on_response && !t->req->on_response(t->status, t->headers)) {
      t->sink_failed = true;
      return 0;
    }
  }
  Response& r = *t->resp;
  // Room left under `body_limit`, clamped at zero: a limit of 1000 with 900 stored gives 100, so a
  // 300-byte chunk takes 100 and the rest truncates.
  const size_t room = t->req->body_limit - std::min<size_t>(t->req->body_limit, r.body_bytes);
  const size_t take = std::min(len, room);
  if (take > 0) {
    std::string_view chunk(data, take);
    if (t->req->body_sink) {
      if (!t->req->body_sink(chunk)) {
        t->sink_failed = true;
        return 0;
      }
    } else if (!t->req->body_path.empty()) {
      if (t->fd < 0 && !t->OpenFile()) return 0;
      size_t off = 0;
      while (off < take) {
        ssize_t w = write(t->fd, chunk.data() + off, take - off);
        // EINTR retries the same write; short writes continue from `off`.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          t->write_errno = errno;
          return 0;
        }
        off += static_cast<size_t>(w);
      }
    } else {
      r.body.append(chunk);
    }
    // Counts delivered bytes whatever the destination, so the cap holds for sink, file and memory
    // alike.
    r.body_bytes += static_cast<int64_t>(take);
  }
  // Taking fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR; Do turns that back
  // into success when only the cap caused it.
  if (take < len) {
    t->truncated = true;
    return 0;  // stops the transfer; the caller treats it as a complete, capped read
  }
  return len;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // A refused address returns CURL_SOCKET_BAD, which libcurl reports as a failed connect;
  // SOCK_CLOEXEC keeps the socket out of child processes.
  if (!t->CheckAddress(FromSockaddr(&addr->addr))) return CURL_SOCKET_BAD;
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Runs before each request goes out, on new and reused connections alike.
int OnPrereq(void* user, char* ip, char*, int port, int) {
  auto* t = static_cast<Transfer*>(user);
  // Noted here because a link that breaks before any answer leaves no other trace of it.
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &proto, &len);
    // Only an ALPN choice of exactly "h2" counts, and only the OpenSSL backend is inspected, so
    // elsewhere `h2` stays false.
    t->h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  }
  // Checking here too covers reused connections, where no socket is opened and OnOpenSocket does
  // not run.
  if (!t->opts->address_policy) return CURL_PREREQFUNC_OK;
  ConnectAddress a;
  a.ip = ip;
  a.port = port;
  return t->CheckAddress(a) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  return t->req->cancel && t->req->cancel->cancelled() ? 1 : 0;
}

std::string OpName(std::string_view method) {
  std::string op(method);
  // Starts at 1 so the first letter is kept: "POST" becomes "Post", the verb of error texts.
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

void DropHeaders(HeaderList& headers, std::initializer_list<std::string_view> names) {
  // Every header whose name matches any entry, case-insensitively, is removed, duplicates
  // included.
  std::erase_if(headers, [&](const auto& h) {
    for (auto n : names) {
      if (IEquals(h.first, n)) return true;
    }
    return false;
  });
}

}  // namespace

const char* FailureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNone:
      return "none";
    case FailureKind::kRequest:
      return "request";
    case FailureKind::kTimeout:
      return "timeout";
    case FailureKind::kDNS:
      return "dns";
    case FailureKind::kRefused:
      return "refused";
    case FailureKind::kReset:
      return "reset";
    case FailureKind::kTLS:
      return "tls";
    case FailureKind::kTooManyRedirects:
      return "too_many_redirects";
    case FailureKind::kPolicy:
      return "policy";
    case FailureKind::kCancelled:
      return "cancelled";
    case FailureKind::kBodyWrite:
      return "body_write";
    case FailureKind::kConnection:
      return "connection";
  }
  // Reached only for a value outside the enum.
  return "connection";
}

const Error& KindError(FailureKind kind) {
  // One sentinel Error per kind, built once in enum order so each index equals the kind's integer
  // value; this needs the kinds numbered from 0 to kConnection without gaps.
  static const std::vector<Error>* sentinels = [] {
    auto* v = new std::vector<Error>;
    for (int k = 0; k <= static_cast<int>(FailureKind::kConnection); ++k) {
      v->emplace_back(Sprintf("httpclient: %s", FailureKindName(static_cast<FailureKind>(k))));
    }
    return v;
  }();
  return (*sentinels)[static_cast<size_t>(kind)];
}

FailureKind KindOf(const Error& err) {
  // Starting at 1 means kNone is never matched; the first kind the error Is wins.
  for (int k = 1; k <= static_cast<int>(FailureKind::kConnection); ++k) {
    if (err.Is(KindError(static_cast<FailureKind>(k)))) return static_cast<FailureKind>(k);
  }
  return FailureKind::kNone;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    // First match wins; a missing header and an empty value both give "".
    if (IEquals(h.first, name)) return h.second;
  }
  return "";
}

struct SharedCache::Impl {
  CURLSH* share = nullptr;
  // One mutex per lock data kind, so the DNS, session and connection caches lock independently.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access kind is ignored: shared and exclusive access both take the mutex.
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

SharedCache::SharedCache() : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  // impl_ keeps Impl at a fixed address for the share's whole life, so the callbacks can use this
  // pointer.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

// libcurl refuses to clean up a share that easy handles still use, so clients on this cache must
// go first.
SharedCache::~SharedCache() { curl_share_cleanup(impl_->share); }

struct Client::Impl {
  ClientOptions options;
  CURL* easy = nullptr;

  // Sets every option of one hop. `t`, `body` and `list` must outlive the transfer.
  void SetUp(Transfer& t, const std::string& url, const std::string& method,
             const std::string& body, const HeaderList& headers, const std::string& proxy,
             long timeout_ms, curl_slist** list);
};

void Client::Impl::SetUp(Transfer& t, const std::string& url, const std::string& method,
                         const std::string& body, const HeaderList& headers,
                         const std::string& proxy, long timeout_ms, curl_slist** list) {
  const Request& req = *t.req;
  // The reset clears every option of the previous hop, callbacks included, while live connections
  // and caches stay with the handle for reuse.
  curl_easy_reset(easy);
  if (options.cache) curl_easy_setopt(easy, CURLOPT_SHARE, options.cache->impl()->share);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Only http and https may be spoken on this handle.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, e.g. for DNS time-outs, which threaded programs need.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  // Do follows redirects itself, so each hop passes its own checks.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // 2TLS asks for HTTP/2 only over TLS; plain http stays on 1.1.
  curl_easy_setopt(
      easy, CURLOPT_HTTP_VERSION,
      options.transport == Transport::kHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 is the value that makes libcurl check the certificate's name against the host.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    // Clearing CAPATH leaves `ca_file` as the only source of trust anchors.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // With 0 the transfer as a whole has no limit; only the connect time-out applies.
  if (timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 200L);
  // Our own decision replaces libcurl's, which reads only some of the variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // An empty proxy string turns proxies off, even against the environment; an empty NOPROXY
  // exempts no host from a chosen proxy.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // CONNECT replies from a proxy stay out of OnHeader, which sees only the target's headers.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // POST always sends a body, even an empty one; other methods send one only when given. libcurl
  // does not copy POSTFIELDS, so `body` must outlive the transfer.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
  const bool ranged = req.range_first >= 0;
  if (ranged) {
    // range_first 100 and range_last 199 give "100-199"; without a last byte, "100-" runs to the
    // end.
    std::string range = std::to_string(req.range_first) + "-";
    if (req.range_last >= 0) range += std::to_string(req.range_last);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());  // libcurl copies it
  }
  // Compressed answers only where the caller has not asked for an encoding or a byte range
  // itself; libcurl then decodes before the body is read.
  if (method != "HEAD" && !ranged && !HasHeader(headers, "Accept-Encoding") &&
      !HasHeader(headers, "Range")) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }

  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's form for a header with an empty value; "Name:" would instead remove the
    // header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    *list = curl_slist_append(*list, line.c_str());
  }
  // libcurl's defaults that a caller did not ask for stay off the wire.
  if (!HasHeader(headers, "Accept")) *list = curl_slist_append(*list, "Accept:");
  if (!body.empty() && !HasHeader(headers, "Content-Type")) {
    *list = curl_slist_append(*list, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, *list);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  // The progress callback, and with it cancellation during the transfer, is wired up only when a
  // cancel token exists.
  if (req.cancel) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->easy = curl_easy_init();
}

Client::~Client() {
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
}

Result<Response> Client::Do(const Request& req, Failure* failure) {
  // Records the Failure for the caller when asked and returns an Error with the full text whose
  // cause is the kind's sentinel, so KindOf finds the kind.
  auto fail = [&](FailureKind kind, std::string message, int code = 0, int err = 0) -> Error {
    Failure f{kind, code, err, message};
    if (failure) *failure = f;
    return Error(std::move(message), KindError(kind));
  };
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + req.timeout;
  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  // The method is checked once; a redirect only ever changes it to "GET".
  if (!IsToken(method)) {
    return fail(FailureKind::kRequest, Sprintf("net/http: invalid method %q", method));
  }
  std::string body = req.body;
  HeaderList headers = req.headers;
  Response resp;
  // Each pass is one hop; `continue` goes on to the redirect target with the possibly changed
  // method, body and headers.
  for (;;) {
    const std::string op = OpName(method);
    auto parsed = ParseURL(url, op);
    if (!parsed) return fail(FailureKind::kRequest, parsed.error().message());
    const std::string prefix = Sprintf("%s %s: ", op, QuoteGo(detail::RedactURL(url)));
    // Checked before each hop, so a cancel between redirects stops before dialling.
    if (req.cancel && req.cancel->cancelled()) {
      return fail(FailureKind::kCancelled, prefix + "context canceled");
    }
    long timeout_ms = 0;
    if (req.timeout.count() > 0) {
      // The time budget is shared by all hops: 10 s in all with 4 s spent leaves about 6000 ms for
      // the next hop.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return fail(FailureKind::kTimeout,
                    prefix +
                        "context deadline exceeded (Client.Timeout exceeded while awaiting "
                        "headers)");
      }
      timeout_ms = static_cast<long>(left.count());
    }
    std::string proxy;
    if (impl_->options.proxy_from_environment) {
      // Chosen per hop, since a redirect may change scheme or host.
      proxy = detail::ProxyFor(detail::ProxyEnvFromEnvironment(), parsed->scheme, parsed->host,
                               parsed->port);
    }
    Transfer t;
    t.easy = impl_->easy;
    t.req = &req;
    t.opts = &impl_->options;
    t.resp = &resp;
    t.via_proxy = !proxy.empty();
    t.may_follow = req.max_redirects > 0;
    // Cleared each hop so the byte count and cap apply to the final response alone.
    resp.body.clear();
    resp.body_bytes = 0;
    curl_slist* list = nullptr;
    impl_->SetUp(t, url, method, body, headers, proxy, timeout_ms, &list);
    CURLcode rc = curl_easy_perform(impl_->easy);
    curl_slist_free_all(list);
    // A write error caused only by hitting the body cap is the capped read, so it counts as
    // success.
    if (rc == CURLE_WRITE_ERROR && t.truncated && !t.sink_failed && t.write_errno == 0) {
      rc = CURLE_OK;
    }
    if (rc != CURLE_OK) {
      detail::FailureInput in;
      in.easy = impl_->easy;
      in.code = rc;
      in.errbuf = t.errbuf;
      in.host = parsed->host;
      in.port = parsed->port;
      in.https = parsed->scheme == "https";
      in.proxy = proxy;
      in.last_addr = t.last_addr;
      in.refusal = t.refusal;
      in.cancelled = req.cancel && req.cancel->cancelled();
      // 5 ms of slack lets a libcurl time-out firing just before the deadline count as the
      // deadline.
      in.deadline_passed =
          req.timeout.count() > 0 && Clock::now() + std::chrono::milliseconds(5) >= deadline;
      in.in_body = t.headers_done;
      in.sink_failed = t.sink_failed;
      in.write_errno = t.write_errno;
      in.h2 = t.h2;
      detail::FailureOutput out = detail::DescribeFailure(in);
      Error err = fail(out.kind, prefix + out.cause, static_cast<int>(rc), out.sys_errno);
      // Status and header time are passed on only when the final response's headers had arrived.
      if (failure && t.headers_done && !t.follow && t.status >= 200) {
        failure->status = t.status;
        failure->header_time =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.header_at - start);
      }
      return err;
    }
    if (t.follow) {
      char* next = nullptr;
      curl_easy_getinfo(impl_->easy, CURLINFO_REDIRECT_URL, &next);
      // Without a redirect URL from libcurl the 3xx is returned as the final response.
      if (next != nullptr) {
        std::string target = next;
        const std::string next_prefix =
            Sprintf("%s %s: ", OpName(method), QuoteGo(detail::RedactURL(target)));
        // `redirects` counts hops already followed: with a maximum of 3, three are followed and
        // the fourth stops here.
        if (resp.redirects >= req.max_redirects) {
          return fail(FailureKind::kTooManyRedirects,
                      next_prefix + Sprintf("stopped after %d redirects", req.max_redirects));
        }
        if (req.check_redirect) {
          auto ok = req.check_redirect(target, resp.redirects);
          if (!ok) {
            // A check_redirect error of the too-many-redirects kind keeps that kind; any other
            // refusal counts as policy.
            FailureKind kind = KindOf(ok.error()) == FailureKind::kTooManyRedirects
                                   ? FailureKind::kTooManyRedirects
                                   : FailureKind::kPolicy;
            return fail(kind, next_prefix + ok.error().message());
          }
        }
        // 301, 302 and 303 turn other methods into a body-less GET; 307 and 308 keep method and
        // body.
        if ((t.status == 301 || t.status == 302 || t.status == 303) && method != "GET" &&
            method != "HEAD") {
          method = "GET";
          body.clear();
          DropHeaders(headers, {"Content-Type", "Content-Length"});
        }
        // Credentials are dropped when the host changes, ignoring port and scheme; an unparsable
        // target keeps them and the next pass reports the parse error.
        auto next_parsed = ParseURL(target, op);
        if (next_parsed && !IEquals(next_parsed->host, parsed->host)) {
          DropHeaders(headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
        }
        ++resp.redirects;
        url = std::move(target);
        continue;
      }
    }
    resp.status = t.status;
    resp.headers = std::move(t.headers);
    resp.body_truncated = t.truncated;
    resp.effective_url = url;
    resp.header_time = std::chrono::duration_cast<std::chrono::milliseconds>(t.header_at - start);
    long version = 0;
    curl_easy_getinfo(impl_->easy, CURLINFO_HTTP_VERSION, &version);
    // Any version other than 1.0, 2 or 3 is reported as 11.
    resp.http_version = version == CURL_HTTP_VERSION_1_0   ? 10
                        : version == CURL_HTTP_VERSION_2_0 ? 20
                        : version == CURL_HTTP_VERSION_3   ? 30
                                                           : 11;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(impl_->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(impl_->easy, CURLINFO_PRIMARY_PORT, &port);
    resp.remote_ip = ip ? ip : "";
    resp.remote_port = static_cast<int>(port);
    // With `body_path` set and no body bytes written the file is still created, empty, so it
    // exists for every successful return.
    if (!req.body_sink && !req.body_path.empty() && t.fd < 0 && !t.OpenFile()) {
      return fail(FailureKind::kBodyWrite,
                  prefix + Sprintf("open %s: %s", req.body_path, std::strerror(t.write_errno)), 0,
                  t.write_errno);
    }
    return resp;
  }
}

Result<Response> Do(const ClientOptions& options, const Request& request, Failure* failure) {
  // A one-off client per call, so no connection is reused between calls.
  Client client(options);
  return client.Do(request, failure);
}

}  // namespace vorkel::platform::httpclient
