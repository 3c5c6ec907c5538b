/*
 * Renders the console page that shows the product agreement in the resolved installer language.
 * The page also carries a picker of every install language, the agreement file's path and, when
 * reading the file failed, a translated error notice.
 */
#include "web/admin/product_agreement.h"

#include <string>
#include <utility>

#include "i18n/i18n.h"
#include "i18n/install_lang.h"
#include "platform/http/request.h"
#include "web/render.h"
#include "web/session.h"

namespace vorkel::web::admin {

void HandleAdminProductAgreement(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (!requireAdmin(w, r)) return;
  const std::string lang = i18n::ResolveInstallLang(&r);
  i18n::ProductAgreement agreement = i18n::LoadProductAgreementHTML(lang);
  platform::tmpl::Value::Map view;
  view["AgreementLang"] = lang;
  platform::tmpl::Value::List languages;
  for (const std::string& code : i18n::ListInstallLanguages()) {
    std::string key = "lang_" + code;
    // Hyphens become underscores, so "zh-CN" looks up "lang_zh_CN"; when T gives the key back
    // unchanged, the label falls back to the raw code.
    for (char& c : key) c = c == '-' ? '_' : c;
    std::string label = i18n::T(key);
    languages.push_back(
        platform::tmpl::Value::Map{{"code", code}, {"label", label == key ? code : label}});
  }
  view["AgreementLanguages"] = std::move(languages);
  view["ActiveNav"] = "product_agreement";
  view["AgreementHTML"] = platform::tmpl::Value::SafeHTML(std::move(agreement.html));
  view["AgreementSourcePath"] = agreement.path;
  view["FlashError"] = agreement.error ? i18n::T("admin.agreement.read_fail") : std::string();
  renderHTML(
      w, "admin/product_agreement.html",
      baseTemplateData(r, i18n::T("admin.page.product_agreement"), "admin", std::move(view)));
}

}  // namespace vorkel::web::admin
