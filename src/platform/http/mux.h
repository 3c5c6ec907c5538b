// ServeMux: the router. Patterns are "[METHOD ]/path", where each segment is a literal or
// a `{name}` wildcard and a final "/" makes a subtree pattern ("/static/" takes every path
// below it).
//
// Matching, on the escaped request path split at "/" (so "%2F" stays inside a segment;
// segments are decoded before they are compared or stored as path values):
//   - patterns with the request's method are tried first, then, for HEAD, GET patterns,
//     then patterns without a method;
//   - within that, a literal segment beats a wildcard, which beats a subtree; a wildcard
//     takes one non-empty segment;
//   - a path not in clean form ("//", "." or "..") is redirected with 301 to its cleaned
//     form, and a bare path whose subtree pattern exists (and no pattern takes it) is
//     redirected with 301 to the path with "/" added; the query is kept;
//   - no pattern for the path: 404 "404 page not found"; patterns for the path but none for
//     the method: 405 "Method Not Allowed" with a sorted Allow header (GET implies HEAD).
// Thread safety: register everything before serving; ServeHTTP may then run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::platform::http {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` for `pattern`. Fails for a malformed pattern (no leading "/", a
  // "{" that is not a whole `{name}` segment, a repeated wildcard name) and for a pattern
  // that matches exactly the requests of one registered before.
  [[nodiscard]] Result<void> Handle(std::string_view pattern, Handler handler);

  // Routes the request: sets request.pattern and its path values and runs the handler, or
  // answers with the redirect, 404 or 405 above.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorkel::platform::http
