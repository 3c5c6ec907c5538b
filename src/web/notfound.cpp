#include "web/notfound.h"

#include <string_view>

#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "web/router.h"

namespace vorkel::web {

bool isHTMLRequest(const platform::http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  for (std::string_view prefix : {"/api/", "/static/", "/assets/", "/language/", "/captcha/"}) {
    if (platform::HasPrefix(r.path, prefix)) return false;
  }
  const std::string accept = r.header.Get("Accept");
  return accept.empty() || platform::Contains(accept, "text/html") ||
         platform::Contains(accept, "*/*");
}

namespace {

// Passes an answer on as it is written, except a 404 to a page request, which it holds back
// (headers and body dropped) for the themed not-found page. The inner handler's headers
// start empty and replace the outer ones of the same name when its status is written, as if
// the answer had been recorded and copied.
class NotFoundWriter final : public platform::http::ResponseWriter {
 public:
  NotFoundWriter(platform::http::ResponseWriter& out, bool html) : out_(out), html_(html) {}

  platform::http::Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    if (status == 404 && html_) {
      held_ = true;
      return;
    }
    for (const auto& [name, values] : header_.entries()) {
      out_.header().Del(name);
      for (const std::string& value : values) out_.header().Add(name, value);
    }
    out_.WriteHeader(status);
  }

  void Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (!held_ && !data.empty()) out_.Write(data);
  }

  // Writes the 200 of a handler that wrote nothing.
  void Finish() {
    if (!wrote_) WriteHeader(200);
  }
  bool held() const { return held_; }

 private:
  platform::http::ResponseWriter& out_;
  const bool html_;
  platform::http::Header header_;
  bool wrote_ = false;
  bool held_ = false;
};

}  // namespace

bool notFoundAnswerHeld(const platform::http::ResponseWriter& w) {
  const auto* held = dynamic_cast<const NotFoundWriter*>(&w);
  return held != nullptr && held->held();
}

platform::http::Handler NotFoundMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    NotFoundWriter nw(w, isHTMLRequest(r));
    next(nw, r);
    nw.Finish();
    if (nw.held()) {
      i18n::ContextWithLocale(r, i18n::ResolveLocale(&r));
      auto binding = i18n::BindRequest(r);
      renderNotFoundPage(w, r);
    }
  };
}

}  // namespace vorkel::web
