/*
 * Runs one HTTP probe of a monitor URL and turns its outcome into a ProbeResult.
 * ProbeHTTPWithOptions normalizes the method, user agent and timeout, and builds the header list
 * once with applyProbeRequestHeaders. It then calls Impl::probeOnce up to four times: a first
 * HTTP/2-capable try, a GET after a refused HEAD, an HTTP/1.1 try when the cause looks like a
 * broken HTTP/2 link, and one retry after a pause for transient failures. Impl keeps two Transport
 * slots, each with a cache made once and a mutex-guarded pool of idle clients that a Lease borrows
 * for one try. Between tries betterProbeResult decides which result is kept.
 */
#include "monitor/probe.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/probe_internal.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

namespace vorkel::monitor {

namespace hc = platform::httpclient;

namespace detail {
namespace {

constexpr const char* kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

// True for ASCII letters, digits and the listed punctuation. The c != 0 test is needed because
// strchr also finds the literal's terminating NUL, so a zero byte would otherwise pass as a token
// byte.
bool IsTokenByte(unsigned char c) {
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Searches names only, ignoring case; values are not looked at.
bool HasHeaderNamed(const hc::HeaderList& list, std::string_view name) {
  for (const auto& h : list) {
    if (platform::EqualFold(h.first, name)) return true;
  }
  return false;
}

// Replaces the first entry whose name matches regardless of case, and also writes the new spelling
// of the name; appends when none matches. For example, [("accept","x")] with SetHeader(list,
// "Accept", "y") becomes [("Accept","y")], so later calls override earlier ones without
// duplicating.
void SetHeader(hc::HeaderList& list, const std::string& name, const std::string& value) {
  for (auto& h : list) {
    if (platform::EqualFold(h.first, name)) {
      h = {name, value};
      return;
    }
  }
  list.emplace_back(name, value);
}

// Keys are trimmed before the case-insensitive compare, so a stored " accept " counts as Accept.
// An absent map holds nothing.
bool CustomHas(const std::optional<HeaderMap>& headers, std::string_view name) {
  if (!headers) return false;
  for (const auto& [k, v] : *headers) {
    if (platform::EqualFold(platform::TrimSpace(k), name)) return true;
  }
  return false;
}

// A default is skipped when the custom headers name it, so it is never sent next to the user's own
// value, and when the list already has it.
void setHeaderIfMissing(hc::HeaderList& list, const std::optional<HeaderMap>& headers,
                        const std::string& name, const std::string& value) {
  if (CustomHas(headers, name) || HasHeaderNamed(list, name)) return;
  SetHeader(list, name, value);
}

}  // namespace

// Only a trimmed, case-insensitive "head" gives HEAD. Anything else, including an empty string or
// another verb such as "post", gives GET.
std::string normalizeProbeMethod(std::string_view method) {
  return platform::ToLowerASCII(platform::TrimSpace(method)) == "head" ? "HEAD" : "GET";
}

// Kinds not listed here, such as kTooManyRedirects and kPolicy, fall to "connection_error".
std::string classifyNetError(hc::FailureKind kind) {
  switch (kind) {
    case hc::FailureKind::kRequest:
      return "request_error";
    case hc::FailureKind::kTimeout:
      return "timeout";
    case hc::FailureKind::kDNS:
      return "dns_error";
    case hc::FailureKind::kTLS:
      return "ssl_error";
    case hc::FailureKind::kRefused:
      return "connection_refused";
    default:
      return "connection_error";
  }
}

std::string FailureCause(std::string_view message) {
  // `Op "quoted url": cause`, the URL quoted with Go's escapes.
  size_t open = message.find(" \"");
  if (open == std::string_view::npos || message.substr(0, open).find(' ') != std::string::npos) {
    return std::string(message);
  }
  for (size_t i = open + 2; i < message.size(); ++i) {
    if (message[i] == '\\') {
      ++i;
    } else if (message[i] == '"') {
      if (message.substr(i + 1, 2) == ": ") return std::string(message.substr(i + 3));
      break;
    }
  }
  return std::string(message);
}

// Only a down result of type timeout, ssl_error or connection_error can qualify, so dns_error and
// connection_refused never switch to HTTP/1.1. The lowered cause is matched by substring, so "eof"
// also matches inside a longer word.
bool shouldRetryHTTP11(const ProbeResult& result, std::string_view cause) {
  if (result.IsUp) return false;
  if (result.ErrorType != "timeout" && result.ErrorType != "ssl_error" &&
      result.ErrorType != "connection_error") {
    return false;
  }
  const std::string text = platform::ToLower(cause);
  for (const char* word : {"http2", "protocol error", "stream error", "broken header", "eof",
                           "reset", "broken pipe", "server misbehaving", "malformed"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// An up `b` always wins, even over an up `a`. When both are down, an empty error type is
// preferred, then unexpected_status, where a response did arrive, over a network failure. Ties
// keep `a`, so two network failures never replace each other.
bool betterProbeResult(const ProbeResult& b, const ProbeResult& a) {
  if (b.IsUp) return true;
  if (a.IsUp) return false;
  if (b.ErrorType.empty()) return !a.ErrorType.empty();
  if (a.ErrorType.empty()) return false;
  return b.ErrorType == "unexpected_status" && a.ErrorType != "unexpected_status";
}

// The name is returned untouched when any byte is outside the token set. Otherwise the first byte
// and each byte after '-' are upper-cased and the rest lower-cased. For example, "x-API-key"
// becomes "X-Api-Key", while "x api" keeps its space and is returned as given.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The order matters. User-Agent is set first, then the defaults, then the custom headers, so a
// custom header, User-Agent included, replaces any earlier entry of the same name through
// SetHeader's case-insensitive match.
hc::HeaderList applyProbeRequestHeaders(const std::string& user_agent,
                                        const std::optional<HeaderMap>& headers) {
  hc::HeaderList list;
  SetHeader(list, "User-Agent", user_agent);
  setHeaderIfMissing(list, headers, "Accept", kAccept);
  setHeaderIfMissing(list, headers, "Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
  setHeaderIfMissing(list, headers, "Cache-Control", "no-cache");
  setHeaderIfMissing(list, headers, "Pragma", "no-cache");
  if (headers) {
    for (const auto& [name, value] : *headers) {
      std::string_view trimmed = platform::TrimSpace(name);
      // Blank names are dropped, and a stored Host header is never sent.
      if (trimmed.empty() || platform::EqualFold(trimmed, "host")) continue;
      // Names are canonicalized first, so two custom keys differing only in case become one
      // header; the later key in the map's sorted order wins.
      SetHeader(list, CanonicalHeaderKey(trimmed), value);
    }
  }
  return list;
}

}  // namespace detail

// A single non-string member value rejects the whole map rather than being skipped. An empty JSON
// object gives an empty map, not nullopt.
std::optional<HeaderMap> ParseCustomHeadersJSON(std::string_view text) {
  std::string_view trimmed = platform::TrimSpace(text);
  if (trimmed.empty() || trimmed == "<nil>") return std::nullopt;
  auto parsed = platform::json::Parse(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  HeaderMap out;
  for (const auto& m : parsed->members()) {
    if (!m.value.is_string()) return std::nullopt;
    out[m.key] = m.value.AsString();
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

bool IsTokenByte(unsigned char c) {
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Upper bound on the body a GET try reads, since the up decision uses only the status.
constexpr size_t kProbeBodyLimit = 8192;
// A redirect is followed while fewer than this many requests of the chain have been sent.
constexpr int kMaxChainRequests = 10;

// Measured on the monotonic clock, so wall-clock changes cannot make it jump or go negative.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A try's result with the cause text of its failure, which the HTTP/1.1 test reads.
struct TryResult {
  ProbeResult result;
  std::string cause;
  bool refused_by_policy = false;  // the address rules refused it: trying again cannot help
};

// A header that would break the request line up, as the client would refuse to send it.
std::optional<std::string> InvalidHeader(const hc::HeaderList& list) {
  // Rejects names with any non-token byte and values containing CR, LF or NUL. The explicit length
  // 3 is needed so the NUL is in the searched set instead of ending the literal.
  for (const auto& [name, value] : list) {
    for (unsigned char c : name) {
      if (!IsTokenByte(c)) return platform::Sprintf("net/http: invalid header field name %q", name);
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return platform::Sprintf("net/http: invalid header field value for %q", name);
    }
  }
  return std::nullopt;
}

}  // namespace

// probeOnce runs on many threads at once, so all shared state here sits behind a once_flag or a
// mutex.
struct HTTPProber::Impl {
  // One transport: its shared caches, made once, and the clients not in use.
  struct Transport {
    // Makes the cache creation run exactly once even when several threads first acquire this
    // transport at the same time.
    std::once_flag once;
    std::shared_ptr<hc::SharedCache> cache;
    // Guards idle.
    std::mutex mu;
    // Acquire takes from the back, so the most recently returned client is reused first. The pool
    // grows to the largest number of tries that ran on this transport at once.
    std::vector<std::unique_ptr<hc::Client>> idle;
  };

  // A client taken from a transport, given back when the try ends.
  class Lease {
   public:
    Lease(Transport& t, std::unique_ptr<hc::Client> c) : t_(t), c_(std::move(c)) {}
    // Returns the client on every exit from the try, including failures. The lock is needed
    // because other threads take clients from the same vector.
    ~Lease() {
      std::scoped_lock lock(t_.mu);
      t_.idle.push_back(std::move(c_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    hc::Client& operator*() { return *c_; }

   private:
    Transport& t_;
    std::unique_ptr<hc::Client> c_;
  };

  const HTTPProberOptions options;  // Constant after construction.
  Transport transports[2];          // [0] HTTP/2-capable, [1] HTTP/1.1-only

  explicit Impl(HTTPProberOptions o) : options(std::move(o)) {}

  // Picks the slot by transport kind, makes its cache on first use, and hands out an idle client
  // if there is one. Otherwise it builds a new client that shares the slot's cache. The pool lock
  // is released before a client is built, so construction does not block other threads.
  Lease Acquire(hc::Transport which) {
    Transport& t = transports[which == hc::Transport::kHTTP2 ? 0 : 1];
    std::call_once(t.once, [&] { t.cache = std::make_shared<hc::SharedCache>(); });
    {
      std::scoped_lock lock(t.mu);
      if (!t.idle.empty()) {
        auto c = std::move(t.idle.back());
        t.idle.pop_back();
        return Lease(t, std::move(c));
      }
    }
    hc::ClientOptions co;
    co.transport = which;
    co.connect_timeout = options.connect_timeout;
    co.ca_file = options.ca_file;
    co.address_policy = options.address_policy;
    co.proxy_from_environment = true;
    co.cache = t.cache;
    return Lease(t, std::make_unique<hc::Client>(std::move(co)));
  }

  TryResult probeOnce(hc::Transport which, const std::string& method, const std::string& url,
                      const hc::HeaderList& headers, std::chrono::seconds timeout,
                      bool follow_redirects, int64_t expected_status) {
    const Clock::time_point start = Clock::now();
    TryResult out;
    // Each failure path records the elapsed time, the error type and message, and the cause cut
    // out by FailureCause for the HTTP/1.1 test.
    auto fail = [&](const std::string& type, const std::string& message) {
      out.result = ProbeResult{0, MsSince(start), false, type, message};
      out.cause = detail::FailureCause(message);
      return out;
    };
    // A bad header fails as request_error without contacting the server. The message is shaped
    // `Get "url": ...` so FailureCause can extract its tail.
    if (auto bad = InvalidHeader(headers)) {
      return fail("request_error", platform::Sprintf("%s %s: %s", method == "HEAD" ? "Head" : "Get",
                                                     platform::QuoteGo(url), *bad));
    }
    hc::Request req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    req.timeout = timeout;
    req.body_limit = method == "GET" ? kProbeBodyLimit : 0;
    if (follow_redirects) {
      req.max_redirects = kMaxChainRequests;
      // Refuses once followed + 1 reaches kMaxChainRequests, for example at followed = 9 with the
      // limit of 10.
      req.check_redirect = [](const std::string&, int followed) -> platform::Result<void> {
        if (followed + 1 >= kMaxChainRequests) {
          return platform::Error("too many redirects",
                                 hc::KindError(hc::FailureKind::kTooManyRedirects));
        }
        return platform::Ok();
      };
    }
    hc::Failure failure;
    // The lease lives only inside this lambda, so the client goes back to the pool as soon as Do
    // returns, before the result is examined.
    platform::Result<hc::Response> resp = [&] {
      Lease client = Acquire(which);
      return (*client).Do(req, &failure);
    }();
    int status = 0;
    std::chrono::milliseconds header_time{0};
    if (resp) {
      status = resp->status;
      header_time = resp->header_time;
    } else if (method == "GET" && failure.status > 0) {
      // The answer came and only its body failed: the status decides.
      status = failure.status;
      header_time = failure.header_time;
    } else {
      // Only a policy refusal sets this flag, and ProbeHTTPWithOptions then skips both retries.
      out.refused_by_policy = failure.kind == hc::FailureKind::kPolicy;
      return fail(detail::classifyNetError(failure.kind), resp.error().message());
    }
    // An expected status of 200 accepts any 2xx. Any other value must match exactly, so expecting
    // 301 fails on a 302.
    const bool up =
        expected_status == 200 ? status >= 200 && status <= 299 : status == expected_status;
    // Uses the client's time to the response headers when it reported one, else the try's elapsed
    // time.
    const int64_t ms = header_time.count() > 0 ? header_time.count() : MsSince(start);
    // A response that arrived never counts as a network failure: a mismatch is unexpected_status
    // with an empty message.
    out.result = ProbeResult{status, ms, up, up ? "" : "unexpected_status", ""};
    return out;
  }
};

HTTPProber::HTTPProber(HTTPProberOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HTTPProber::~HTTPProber() = default;

ProbeResult HTTPProber::ProbeHTTPWithOptions(const std::string& raw_method, const std::string& url,
                                             const std::string& user_agent, int64_t timeout_sec,
                                             bool follow_redirects, int64_t expected_status,
                                             const std::optional<HeaderMap>& headers) {
  std::string method = detail::normalizeProbeMethod(raw_method);
  // A blank user agent is replaced by the default, but a non-blank one is passed on untrimmed.
  const std::string ua =
      platform::TrimSpace(user_agent).empty() ? detail::kDefaultProbeUserAgent : user_agent;
  // Clamps the per-try timeout to 1..60 s. For example, 0 or -5 becomes 30, and 120 becomes 60.
  if (timeout_sec <= 0) timeout_sec = 30;
  if (timeout_sec > 60) timeout_sec = 60;
  const std::chrono::seconds timeout(timeout_sec);
  const hc::HeaderList request_headers = detail::applyProbeRequestHeaders(ua, headers);
  const Clock::time_point start = Clock::now();
  auto attempt = [&](hc::Transport which) {
    return impl_->probeOnce(which, method, url, request_headers, timeout, follow_redirects,
                            expected_status);
  };

  TryResult current = attempt(hc::Transport::kHTTP2);
  const int first_status = current.result.StatusCode;
  // HEAD is retried as GET only for these refusal statuses. The GET result replaces the HEAD one
  // unconditionally, and `method` stays GET for all later tries.
  if (method == "HEAD" && current.result.ErrorType == "unexpected_status" &&
      (first_status == 400 || first_status == 401 || first_status == 403 || first_status == 405 ||
       first_status == 501)) {
    method = "GET";
    current = attempt(hc::Transport::kHTTP2);
  }
  // The HTTP/1.1 try is kept only when betterProbeResult ranks it higher, so a worse second
  // failure does not hide the first.
  if (!current.refused_by_policy && detail::shouldRetryHTTP11(current.result, current.cause)) {
    TryResult next = attempt(hc::Transport::kHTTP11);
    if (detail::betterProbeResult(next.result, current.result)) current = std::move(next);
  }
  const std::string& type = current.result.ErrorType;
  const int status = current.result.StatusCode;
  // Network failures other than request_error count as transient, and so do the statuses 429, 502,
  // 503 and 504. A policy refusal never does.
  const bool transient = !current.result.IsUp && !current.refused_by_policy &&
                         (type == "timeout" || type == "dns_error" || type == "ssl_error" ||
                          type == "connection_error" || type == "connection_refused" ||
                          (type == "unexpected_status" &&
                           (status == 429 || status == 502 || status == 503 || status == 504)));
  if (transient) {
    // The pause blocks the calling thread and is counted in the final ResponseMs.
    std::this_thread::sleep_for(impl_->options.retry_pause);
    // The transport is chosen again from the current result, so a failure that still looks like an
    // HTTP/2 problem is retried over HTTP/1.1.
    const hc::Transport which = detail::shouldRetryHTTP11(current.result, current.cause)
                                    ? hc::Transport::kHTTP11
                                    : hc::Transport::kHTTP2;
    TryResult next = attempt(which);
    if (detail::betterProbeResult(next.result, current.result)) current = std::move(next);
  }
  // Replaces the try's own time with the wall time of all tries and pauses. For example, a 2000 ms
  // failure, a 400 ms pause and a 300 ms retry report about 2700 ms.
  current.result.ResponseMs = MsSince(start);
  return current.result;
}

Prober& DefaultProber() {
  // Allocated once and never deleted, so it stays usable during static destruction; the language
  // makes this initialization thread-safe.
  static HTTPProber* prober = new HTTPProber();
  return *prober;
}

ProbeResult ProbeHTTPWithOptions(const std::string& method, const std::string& url,
                                 const std::string& user_agent, int64_t timeout_sec,
                                 bool follow_redirects, int64_t expected_status,
                                 const std::optional<HeaderMap>& headers) {
  return DefaultProber().ProbeHTTPWithOptions(method, url, user_agent, timeout_sec,
                                              follow_redirects, expected_status, headers);
}

}  // namespace vorkel::monitor
