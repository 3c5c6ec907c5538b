/*
 * Resolves each request's locale and lets a client switch it, either with the qk_locale query
 * value or with the switch endpoint; both store the choice in the locale cookie. A GET or HEAD
 * carrying a valid query value is answered with a redirect to the same URL without it, which
 * stripLocaleQueryURL builds.
 */
#include "web/locale.h"

#include <algorithm>
#include <string_view>

#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "web/http_json.h"

namespace vorkel::web {

namespace {

// The router's clean form: "." and ".." resolved, "//" squeezed, a trailing "/" kept.
std::string CleanPath(std::string_view path) {
  // Prefixing "/" before Clean makes sure the result is rooted. Clean drops a trailing slash, so
  // it is put back unless the result is the root. Example: "/a//b/../c/" becomes "/a/c" after
  // Clean, then "/a/c/".
  std::string rooted(1, '/');
  rooted.append(path);
  std::string cleaned = platform::fs::Clean(rooted);
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

}  // namespace

std::string stripLocaleQueryURL(const platform::http::Request& r) {
  platform::http::Values query = r.Query();
  if (!query.Has(i18n::kLocaleParam)) return "";
  query.Del(i18n::kLocaleParam);

  std::string cleaned = CleanPath(r.EscapedPath());
  std::string_view tail = cleaned;
  // If the path is nothing but slashes, find_first_not_of returns npos, and min clamps it so the
  // whole tail is removed and the result is "/". Example: a tail starting "\\x" loses its
  // backslash and becomes "/x".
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
    std::string chosen = i18n::ResolveLocale(&r);
    // The query value replaces the resolved locale only when it normalises to a loaded locale; any
    // other value is ignored and the resolved locale is kept.
    std::string asked = i18n::NormalizeLocale(r.Query().Get(i18n::kLocaleParam));
    if (!asked.empty() && i18n::LocaleAvailable(asked)) {
      i18n::SetLocaleCookie(w, asked);
      // Only GET and HEAD are redirected; for other methods the request goes on, so a submitted
      // body is not dropped.
      if (r.method == "GET" || r.method == "HEAD") {
        platform::http::Redirect(w, r, stripLocaleQueryURL(r), 302);
        return;
      }
      chosen = asked;
    } else {
      i18n::SetLocaleCookie(w, chosen);
    }
    i18n::ContextWithLocale(r, chosen);
    // The binding is held for the lifetime of the lambda body, so text lookups inside `next` see
    // this request's locale.
    auto binding = i18n::BindRequest(r);
    next(w, r);
  };
}

void HandleAPILocaleSwitch(platform::http::ResponseWriter& w, platform::http::Request& r) {
  std::string code = i18n::NormalizeLocale(r.FormValue("locale"));
  if (code.empty() || !i18n::LocaleAvailable(code)) {
    jsonMsg(w, 400, false, i18n::T("error_invalid_request"));
    return;
  }
  i18n::SetLocaleCookie(w, code);
  platform::json::Value data = platform::json::Value::Object();
  data.Set("locale", code);
  jsonPayload(w, true, data);
}

}  // namespace vorkel::web
