/*
 * Picks each request's locale from the query parameter or the resolver, keeps it in a cookie and
 * binds it to the request before the next handler runs; a JSON endpoint switches the cookie alone.
 * A GET or HEAD that carries an available locale in the query is redirected to the same path
 * without the parameter, so the choice afterwards comes only from the cookie, while other methods
 * go on at once with the asked locale.
 */
#include "handlers/locale.h"

#include <algorithm>
#include <string_view>

#include "handlers/http_json.h"
#include "include/i18n.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"

namespace vorkel::handlers {

namespace {

// The router's clean form: "." and ".." resolved, "//" squeezed, a trailing "/" kept.
std::string CleanPath(std::string_view path) {
  std::string rooted(1, '/');
  rooted.append(path);
  std::string cleaned = platform::fs::Clean(rooted);
  // Clean drops a trailing slash; it is restored for any path but the root, so "a/b/" becomes
  // "/a/b/".
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

}  // namespace

std::string stripLocaleQueryURL(const platform::http::Request& r) {
  platform::http::Values query = r.Query();
  if (!query.Has(include::kLocaleParam)) return "";
  query.Del(include::kLocaleParam);

  std::string cleaned = CleanPath(r.EscapedPath());
  std::string_view tail = cleaned;
  // Leading slashes and backslashes are dropped and exactly one "/" is put in front, so the
  // redirect target is always a path on the same host.
  tail.remove_prefix(std::min(tail.size(), tail.find_first_not_of("/\\")));
  std::string out(1, '/');
  out.append(tail);
  std::string rest = query.Encode();
  if (!rest.empty()) {
    out += '?';
    out += rest;
  }
  return out;
}

platform::http::Handler LocaleMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    std::string chosen = include::ResolveLocale(&r);
    // An empty, malformed or unavailable value is ignored, and the resolved locale is written back
    // to the cookie.
    std::string asked = include::NormalizeLocale(r.Query().Get(include::kLocaleParam));
    if (!asked.empty() && include::LocaleAvailable(asked)) {
      include::SetLocaleCookie(w, asked);
      if (r.method == "GET" || r.method == "HEAD") {
        platform::http::Redirect(w, r, stripLocaleQueryURL(r), 302);
        return;
      }
      chosen = asked;
    } else {
      include::SetLocaleCookie(w, chosen);
    }
    include::ContextWithLocale(r, chosen);
    // The binding is kept alive until next returns.
    auto binding = include::BindRequest(r);
    next(w, r);
  };
}

void HandleAPILocaleSwitch(platform::http::ResponseWriter& w, platform::http::Request& r) {
  std::string code = include::NormalizeLocale(r.FormValue("locale"));
  if (code.empty() || !include::LocaleAvailable(code)) {
    jsonMsg(w, 400, false, include::T("error_invalid_request"));
    return;
  }
  include::SetLocaleCookie(w, code);
  platform::json::Value data = platform::json::Value::Object();
  data.Set("locale", code);
  jsonPayload(w, true, data);
}

}  // namespace vorkel::handlers
