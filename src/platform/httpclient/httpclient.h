// Outbound HTTP and HTTPS requests on libcurl, for probes, webhooks, sign-in providers, the
// hub and downloads.
//
// A Client keeps one transfer handle and its connections for the next request made on the same
// thread; a SharedCache lets clients on several threads share DNS answers, TLS sessions and
// connections. Failures come back as Errors whose text reads like the system's other HTTP
// messages ("Get \"http://x/\": dial tcp: lookup x: no such host") and whose FailureKind says
// what went wrong, read from the transfer's own result code and system error, never guessed
// from the URL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::platform::httpclient {

enum class FailureKind {
  kNone,
  kRequest,           // the request cannot be made: bad URL, scheme or method
  kTimeout,           // the request's time-out or the connect time-out ran out
  kDNS,               // the host name (or the proxy's) did not resolve
  kRefused,           // the peer refused the connection
  kReset,             // the peer reset or broke the connection
  kTLS,               // handshake or certificate failure
  kTooManyRedirects,  // the redirect limit was reached
  kPolicy,            // the address policy or the redirect check refused
  kCancelled,         // the request's CancelToken was tripped
  kBodyWrite,         // the body sink or body file failed
  kConnection,        // any other transport failure
};

// "timeout", "dns", ...: a short name for logs and tests.
const char* FailureKindName(FailureKind kind);

// The detail of a failed request.
struct Failure {
  FailureKind kind = FailureKind::kNone;
  int curl_code = 0;    // the transfer's CURLcode; 0 when the failure was found before it ran
  int sys_errno = 0;    // the system error behind it, 0 when none
  std::string message;  // the full text, as the returned Error's message
  // When the final response's headers had arrived before the failure (so the body failed):
  // its status and the time from the start to the headers; 0 otherwise.
  int status = 0;
  std::chrono::milliseconds header_time{0};
};

// The sentinel every failure Error of `kind` carries as its cause, so `err.Is(KindError(k))`
// holds after wrapping too.
const Error& KindError(FailureKind kind);
// The kind of a failure Error (searched through its causes); kNone for other errors.
FailureKind KindOf(const Error& err);

// Trips a request from another thread. The transfer stops within about a second and fails
// with kCancelled ("context canceled"). Thread-safe.
class CancelToken {
 public:
  void Cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

enum class Transport {
  kHTTP2,   // offers HTTP/2 in the TLS negotiation and uses it when the server accepts
  kHTTP11,  // HTTP/1.1 only
};

// An address a transfer is about to connect to.
struct ConnectAddress {
  std::string ip;  // "203.0.113.5" or "2001:db8::1"
  int port = 0;
  bool proxy = false;  // the connection goes to a proxy, not to the URL's host
};

// Returns an Error to refuse the address; its message becomes the failure's cause text.
using AddressPolicy = std::function<Result<void>(const ConnectAddress&)>;

// Called before a redirect is followed, with the absolute target and the number of redirects
// followed so far; an Error stops the request with kPolicy (or kTooManyRedirects when the
// error is KindError(kTooManyRedirects) or wraps it).
using RedirectCheck = std::function<Result<void>(const std::string& url, int followed)>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order, names as given; a "Host" entry replaces the host
  std::string body;    // sent when not empty
  // Covers the whole exchange: connecting, TLS, every redirect and the body read. 0: none
  // (only a cancel or the connect time-out ends a slow transfer).
  std::chrono::milliseconds timeout{0};
  // Redirects followed before kTooManyRedirects ("stopped after N redirects"). 0: a redirect
  // response is the final response. Followed redirects keep the method and the headers, but a
  // POST answered by 301, 302 or 303 continues as a GET without body, and Authorization and
  // Cookie headers are dropped when the host changes.
  int max_redirects = 0;
  RedirectCheck check_redirect;  // optional
  // A Range request for bytes first..last (last -1: to the end); none while first is -1.
  int64_t range_first = -1;
  int64_t range_last = -1;
  // The body is read up to this many bytes; the rest is not read and body_truncated is set.
  size_t body_limit = 16u << 20;
  // When set, body bytes go here instead of Response::body; returning false fails the
  // request with kBodyWrite. Redirect bodies never reach it.
  std::function<bool(std::string_view)> body_sink;
  // When set, called once with the final response's status and headers before its first body
  // byte is delivered (not at all for an empty body); returning false fails the request with
  // kBodyWrite before anything is delivered.
  std::function<bool(int status, const HeaderList& headers)> on_response;
  // When set (and no body_sink), the body is written to this file, created or truncated with
  // mode 0600 once the final response has arrived.
  std::string body_path;
  std::shared_ptr<CancelToken> cancel;  // optional
};

struct Response {
  int status = 0;
  int http_version = 0;  // 10, 11, 20 or 30
  HeaderList headers;    // of the final response, as received
  std::string body;
  bool body_truncated = false;  // body_limit was reached
  int64_t body_bytes = 0;       // bytes delivered to body, sink or file
  std::string effective_url;    // the URL of the final response
  std::string remote_ip;        // the address the final response came from (the proxy's when
  int remote_port = 0;          // one was used)
  int redirects = 0;            // redirects followed
  // Time from the start of the request until the final response's headers had arrived.
  std::chrono::milliseconds header_time{0};

  // The first value of header `name` (any case), or "".
  std::string Header(std::string_view name) const;
};

// DNS answers, TLS sessions and connections shared by the clients that name it. Thread-safe.
class SharedCache {
 public:
  SharedCache();
  ~SharedCache();
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  Transport transport = Transport::kHTTP2;
  // Bounds the TCP connect and the TLS handshake of each new connection. Default 15 s.
  std::chrono::milliseconds connect_timeout{15000};
  // Trust only the certificates in this PEM file instead of the system roots. For tests.
  std::string ca_file;
  // Checked for every address a transfer connects to, redirects and reused connections
  // included. Clients that share a cache should share the policy too.
  AddressPolicy address_policy;
  // Use HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper or lower case, upper first) from the
  // environment, read at every request. Requests to localhost and loopback addresses never
  // go through a proxy.
  bool proxy_from_environment = true;
  std::shared_ptr<SharedCache> cache;  // optional
};

// Not thread-safe: use a Client from one thread at a time. It keeps its transfer handle and,
// without a SharedCache, its own connections between requests.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the response. Any HTTP status is a success. On failure the
  // Error's message is the whole text (`Get "url": cause`) and its kind is KindOf(error);
  // `failure`, when given, receives the detail.
  Result<Response> Do(const Request& request, Failure* failure = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh client.
Result<Response> Do(const ClientOptions& options, const Request& request,
                    Failure* failure = nullptr);

}  // namespace vorkel::platform::httpclient
