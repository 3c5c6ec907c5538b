// Writing responses: the ResponseWriter interface, the in-memory Recorder, handlers and
// the small reply helpers (errors, redirects, cookies).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/cookie.h"
#include "platform/http/header.h"
#include "platform/http/request.h"

namespace vorkel::platform::http {

// Where a handler writes its answer. Set headers first, then WriteHeader, then Write.
// The first status written is the one sent: a later WriteHeader is ignored, and Write
// without WriteHeader sends 200. Header changes after the status is written are ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

// A handler runs the whole answer to one request on the calling thread.
using Handler = std::function<void(ResponseWriter&, Request&)>;
// Middleware wraps a handler and returns the wrapping handler.
using Middleware = std::function<Handler(Handler next)>;

// A ResponseWriter that keeps everything in memory: for tests and for stages that look at
// an answer before passing it on. Not thread-safe.
class Recorder final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // The status written, 200 when none was.
  int status() const { return wrote_header_ ? status_ : 200; }
  bool wrote_header() const { return wrote_header_; }
  // The headers as they were when the status was written (the live map before that).
  const Header& result_header() const { return wrote_header_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  Header sent_header_;
  bool wrote_header_ = false;
  int status_ = 200;
  std::string body_;
};

// "Not Found" for 404; "" for an unknown code.
std::string_view StatusText(int code);

// A plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no Content-Length, `status`, then `message` and "\n".
void WriteError(ResponseWriter& w, std::string_view message, int status);
// WriteError(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, const Request& r);

// Redirects to `url` with `status` (301, 302, 303, 307, 308). A relative url is resolved
// against the request path and cleaned; GET and HEAD get a small HTML body unless a
// Content-Type was set already.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// Adds a Set-Cookie header; an invalid cookie name adds nothing.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

// The media type of `data` judged from at most its first 512 bytes;
// "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view data);

// True when a response with `status` may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int status);

}  // namespace vorkel::platform::http
