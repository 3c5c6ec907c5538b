// The site-embed editor: its page and the two JSON endpoints behind it.
#include <string>
#include <utility>

#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "site/site_embed.h"
#include "web/admin/system_settings.h"
#include "web/http_json.h"
#include "web/render.h"
#include "web/session.h"

namespace vorkel::web::admin {

namespace {

namespace http = platform::http;
namespace json = platform::json;

// Only a JSON body may change the snippets: a plain cross-site form cannot send one.
bool IsJSONBody(const http::Request& r) {
  std::string type = r.header.Get("Content-Type");
  // The media type is everything before the first ';', so parameters such as a charset are
  // ignored; with no ';', find gives npos and substr keeps the whole header. Trimming and
  // lower-casing then let "Application/JSON ; charset=utf-8" match.
  std::string_view media = std::string_view(type).substr(0, type.find(';'));
  return platform::ToLowerASCII(platform::TrimSpace(media)) == "application/json";
}

}  // namespace

void HandleAdminSiteEmbed(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  platform::tmpl::Value::Map view;
  view["ActiveNav"] = "site_embed";
  renderHTML(w, "admin/site_embed.html",
             baseTemplateData(r, i18n::T("admin.page.site_embed"), "admin", std::move(view)));
}

void HandleAdminSiteEmbedGet(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  // Any method other than exactly "GET", HEAD included, answers 405 instead of the snippets.
  if (r.method != "GET") {
    http::WriteError(w, "Method not allowed", 405);
    return;
  }
  auto [meta, footer] = site::GetSiteEmbed();
  jsonPayload(w, true,
              json::Value::Object()
                  .Set("custom_meta_html", std::move(meta))
                  .Set("custom_footer_html", std::move(footer)));
}

void HandleAdminSiteEmbedSave(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  // The content type is checked before the body is parsed, so a form post is refused with 415
  // without being read as JSON.
  if (!IsJSONBody(r)) {
    jsonMsg(w, 415, false, i18n::T("admin.error.json_content_type"));
    return;
  }
  auto body = json::Parse(r.body);
  std::string meta, footer;
  // The checks short-circuit in order: a body that is not JSON, not an object, or has a non-string
  // value at either key gets the same 400, and the store is never reached.
  if (!body.ok() || !json::ExpectObject(*body, "site embed").ok() ||
      !json::GetString(*body, "custom_meta_html", &meta).ok() ||
      !json::GetString(*body, "custom_footer_html", &footer).ok()) {
    jsonMsg(w, 400, false, i18n::T("admin.error.json"));
    return;
  }
  if (auto saved = site::SaveSiteEmbed(meta, footer); !saved.ok()) {
    // The store's own refusal message is passed through, so a rejected snippet reports why rather
    // than the generic JSON error.
    jsonMsg(w, 400, false, saved.error().message());
    return;
  }
  jsonMsg(w, 200, true, i18n::T("admin.msg.embed_saved"));
}

}  // namespace vorkel::web::admin
