// An HTTP request as handlers see it: target, decoded path, query, headers, cookies, body,
// forms and the path values the router matched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/cookie.h"
#include "platform/http/header.h"

namespace vorkel::platform::http {

// Body cap for an urlencoded form.
inline constexpr int64_t kMaxFormBodyBytes = 10 << 20;
// Cap that FormValue and FormFile use for a multipart body.
inline constexpr int64_t kDefaultMultipartBytes = 32 << 20;

// One uploaded file of a multipart form.
struct MultipartFile {
  std::string filename;  // Base name as sent, without any directory part.
  Header header;         // The part's own headers.
  std::string content;
};

// A request. The server builds one per parsed request; tests build them with NewRequest.
// Not thread-safe: it belongs to the one handler call.
class Request {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // The request-target exactly as sent.
  std::string path;         // Decoded path ("/a b" for "/a%20b").
  std::string raw_path;     // The path as sent when it differs from the default escaping.
  std::string raw_query;    // The query without "?", undecoded.
  std::string host;         // From the target or the Host header.
  std::string proto = "HTTP/1.1";
  Header header;
  std::string remote_addr;  // "ip:port" ("[v6]:port") of the peer.
  std::string body;
  bool tls = false;         // Whether the request came over TLS (never for the plain server).
  std::string pattern;      // The router pattern that took the request.

  // The escaped path: raw_path when it is a valid escaping of path, else path escaped.
  std::string EscapedPath() const;
  // The query parsed; pairs that do not parse are left out.
  Values Query() const;

  // The value of the first cookie called `name`.
  std::optional<std::string> CookieValue(std::string_view name) const;
  std::vector<Cookie> Cookies() const;

  // Parses the query and, for POST, PUT and PATCH with an urlencoded body, the body, into
  // form() (body values first, then query values) and post_form() (body only). Fails on a
  // bad escape, a body over kMaxFormBodyBytes ("http: POST too large") or a malformed
  // Content-Type; what did parse is kept. Runs once: later calls return the first result.
  Result<void> ParseForm();
  // ParseForm, then a multipart/form-data body: its values go first into form() and into
  // post_form(), its files into files(). Fails when the body is not multipart, has no
  // boundary, is malformed, or is larger than `max_bytes` ("multipart: message too large").
  Result<void> ParseMultipartForm(int64_t max_bytes);
  // The first form value of `name` (parsing the forms first, errors ignored), or "".
  std::string FormValue(std::string_view name);
  std::string PostFormValue(std::string_view name);
  // The first file uploaded as `name`; "http: no such file" when none.
  Result<const MultipartFile*> FormFile(std::string_view name);
  const Values& form() const { return form_; }
  const Values& post_form() const { return post_form_; }
  const std::map<std::string, std::vector<MultipartFile>>& files() const { return files_; }

  // The segment that the router's wildcard `{name}` matched (decoded), or "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // Per-request values that stages pass to inner stages (the request's locale, ...).
  void SetContextValue(std::string key, std::string value);
  std::optional<std::string> ContextValue(std::string_view key) const;

 private:
  Values form_;
  Values post_form_;
  std::map<std::string, std::vector<MultipartFile>> files_;
  std::optional<Result<void>> form_result_;
  std::optional<Result<void>> multipart_result_;
  std::map<std::string, std::string, std::less<>> path_values_;
  std::map<std::string, std::string, std::less<>> context_;
};

// Sets method, target, path, raw_path, raw_query and host from a request-target in origin
// form ("/p?q"), absolute form ("http://h/p?q") or "*". Fails on any other form and on a
// path with a bad escape.
Result<void> SetRequestTarget(Request& request, std::string_view target);

// A request for tests and in-process calls: remote_addr "192.0.2.1:1234", host "example.com".
Result<Request> NewRequest(std::string method, std::string_view target, std::string body = "");

}  // namespace vorkel::platform::http
