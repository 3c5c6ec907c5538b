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

platform::http::Handler NotFoundMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    platform::http::Recorder rec;
    next(rec, r);
    if (rec.status() == 404 && isHTMLRequest(r)) {
      i18n::ContextWithLocale(r, i18n::ResolveLocale(&r));
      auto binding = i18n::BindRequest(r);
      renderNotFoundPage(w, r);
      return;
    }
    for (const auto& [name, values] : rec.result_header().entries()) {
      w.header().Del(name);
      for (const std::string& value : values) w.header().Add(name, value);
    }
    w.WriteHeader(rec.status());
    if (!rec.body().empty()) w.Write(rec.body());
  };
}

}  // namespace vorkel::web
