// The user's own pages: the profile, and the password change as a page and as JSON.
#include "web/account/account.h"

#include <utility>

#include "account/password.h"
#include "account/users.h"
#include "db/database.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "web/account/account_internal.h"
#include "web/http_json.h"
#include "web/render.h"
#include "web/session.h"

namespace vorkel::web::account {

namespace http = platform::http;
using platform::Result;
using platform::tmpl::Value;

namespace {

// Bodies longer than this are cut rather than refused. A JSON document cut mid-way then fails to
// parse and answers 400.
constexpr size_t kPasswordBodyLimit = 4096;

// How a password change ended; each has a page flag and a JSON answer.
enum class Change { kOK, kShort, kMismatch, kNoDB, kDB, kOld, kWeak };

// The checks both forms of the change share, in their order, and the update.
Change ChangePassword(int64_t user_id, const passwordPayload& p) {
  // Length and confirmation are checked before any database work, so these two refusals never need
  // the database.
  if (platform::RuneCount(p.new_password) < 6) return Change::kShort;
  if (p.new_password != p.new_password2) return Change::kMismatch;
  auto db = db::GetDB();
  if (!db) return Change::kNoDB;
  auto stored = vorkel::account::GetActivePasswordHash(*db, user_id);
  // A read error and a user with no active stored hash both end as kDB.
  if (!stored.ok() || !stored->has_value()) return Change::kDB;
  // The old password must match before the new one is hashed.
  if (!vorkel::account::VerifyPassword(**stored, p.old_password)) return Change::kOld;
  auto hash = vorkel::account::HashPassword(p.new_password);
  // The same refusal test as registration: a weak password, or one holding a NUL, is the user's to
  // fix. Any other hashing failure is kDB.
  if (!hash.ok()) {
    bool refused = !vorkel::account::ValidatePassword(p.new_password).ok() ||
                   p.new_password.find('\0') != std::string::npos;
    return refused ? Change::kWeak : Change::kDB;
  }
  if (!vorkel::account::SetPasswordHash(*db, user_id, *hash, Now()).ok()) return Change::kDB;
  return Change::kOK;
}

// Every outcome redirects to /user/password?pwd=<flag>, which HandleUserPassword reads back. kNoDB
// and kDB are merged into the single "db" flag.
void postUserPasswordPage(http::ResponseWriter& w, http::Request& r, const SessionUser& user) {
  auto back = [&](std::string_view flag) {
    http::Redirect(w, r, "/user/password?pwd=" + std::string(flag), 302);
  };
  // A form that fails to parse is reported with the database message, not a separate flag.
  if (!r.ParseForm().ok()) return back("db");
  passwordPayload p{r.FormValue("old_password"), r.FormValue("new_password"),
                    r.FormValue("new_password2")};
  switch (ChangePassword(user.ID, p)) {
    case Change::kOK: return back("ok");
    case Change::kShort: return back("short");
    case Change::kMismatch: return back("mismatch");
    case Change::kOld: return back("old");
    case Change::kWeak: return back("weak");
    case Change::kNoDB:
    case Change::kDB: return back("db");
  }
}

// A member of the payload: absent and null leave `out` as it is, a string is taken, any other
// kind is the decoder's type error.
Result<void> ReadField(const platform::json::Value& obj, std::string_view key, std::string* out) {
  const platform::json::Value* v = obj.FindField(key);
  if (v == nullptr || v->is_null()) return platform::Ok();
  if (!v->is_string()) {
    // The error names the offending key, and the whole parse fails with it.
    return platform::Errorf("json: cannot unmarshal into field %s of type string", key);
  }
  *out = v->AsString();
  return platform::Ok();
}

}  // namespace

// "ok" has no entry here; HandleUserPassword handles it first. Any other unknown flag gives "".
std::string passwordPageErrMsg(std::string_view flag) {
  if (flag == "short") return i18n::T("error_password_short");
  if (flag == "mismatch") return i18n::T("error_password_mismatch");
  if (flag == "old") return i18n::T("user_password_old_wrong");
  if (flag == "db") return i18n::T("user_password_db_error");
  if (flag == "weak") return i18n::T("error_password_weak");
  return "";
}

// An empty body is read as form values. A non-empty body must be a JSON object whose string fields
// fill the payload. Absent or null fields stay empty, which ChangePassword then refuses as too
// short.
Result<passwordPayload> parsePasswordPayload(http::Request& r) {
  std::string_view body(r.body);
  if (body.size() > kPasswordBodyLimit) body = body.substr(0, kPasswordBodyLimit);
  passwordPayload p;
  if (body.empty()) {
    // Nothing in the body: the values can only come from the query.
    (void)r.ParseForm();
    p.old_password = r.FormValue("old_password");
    p.new_password = r.FormValue("new_password");
    p.new_password2 = r.FormValue("new_password2");
    return p;
  }
  auto doc = platform::json::Parse(body);
  if (!doc.ok()) return doc.error();
  // A literal JSON null yields an all-empty payload instead of an error.
  if (doc->is_null()) return p;
  if (!doc->is_object()) return platform::Error("json: cannot unmarshal into a password payload");
  if (auto ok = ReadField(*doc, "old_password", &p.old_password); !ok) return ok.error();
  if (auto ok = ReadField(*doc, "new_password", &p.new_password); !ok) return ok.error();
  if (auto ok = ReadField(*doc, "new_password2", &p.new_password2); !ok) return ok.error();
  return p;
}

void HandleUserProfile(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return http::WriteError(w, "Method Not Allowed", 405);
  auto user = requireLogin(w, r);
  if (!user) return;
  auto db = db::GetDB();
  if (!db) return http::WriteError(w, "db", 500);
  auto profile = vorkel::account::GetActiveProfile(*db, user->ID);
  // A missing profile and a read error both send the visitor to /login rather than to an error
  // page.
  if (!profile.ok() || !profile->has_value()) return http::Redirect(w, r, "/login", 302);
  const vorkel::account::Profile& p = **profile;
  Value::Map data;
  data["ActiveNav"] = "profile";
  data["Profile"] = Value::Map{{"username", p.username}, {"email", p.email},
                               {"reg_time", p.reg_time}};
  // The link card also sits here, and a link started from it comes back here.
  data["OAuthReturn"] = "/user/profile";
  auto hooks = CurrentOAuthHooks();
  // The password-page hook also fills this page, so the link card appears on both pages.
  if (hooks->password_page) hooks->password_page(data, user->ID, r);
  renderHTML(w, "user/profile.html",
             baseTemplateData(r, i18n::T("user_profile_title"), "user", std::move(data)));
}

void HandleUserPassword(http::ResponseWriter& w, http::Request& r) {
  // Login is checked before the method, so an anonymous request of any method meets the login
  // guard first.
  auto user = requireLogin(w, r);
  if (!user) return;
  if (r.method == "POST") return postUserPasswordPage(w, r, *user);
  if (r.method != "GET") return http::WriteError(w, "Method Not Allowed", 405);
  const std::string flag = r.Query().Get("pwd");
  Value::Map data;
  data["ActiveNav"] = "password";
  if (flag == "ok") {
    data["OkMsg"] = i18n::T("user_password_ok");
  } else if (std::string message = passwordPageErrMsg(flag); !message.empty()) {
    data["ErrMsg"] = message;
  }
  auto hooks = CurrentOAuthHooks();
  if (hooks->password_page) hooks->password_page(data, user->ID, r);
  renderHTML(w, "user/password.html",
             baseTemplateData(r, i18n::T("user_password_title"), "user", std::move(data)));
}

// The JSON form of the change. Unlike the page, it tells a missing database (error_db) apart from
// a failed read or update, though both answer 500. Shape errors in the body answer 400 before any
// password check.
void HandleAPIUserPassword(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonMsg(w, 405, false, i18n::T("error_method_not_allowed"));
  auto user = GetSessionUser(r);
  if (!user) return jsonPayloadUnauthorized(w, i18n::T("error_login_required"));
  auto payload = parsePasswordPayload(r);
  if (!payload.ok()) return jsonMsg(w, 400, false, i18n::T("error_bad_request"));
  switch (ChangePassword(user->ID, *payload)) {
    case Change::kOK: return jsonMsg(w, 200, true, i18n::T("user_password_ok"));
    case Change::kShort: return jsonMsg(w, 400, false, i18n::T("error_password_short"));
    case Change::kMismatch: return jsonMsg(w, 400, false, i18n::T("error_password_mismatch"));
    case Change::kNoDB: return jsonMsg(w, 500, false, i18n::T("error_db"));
    case Change::kDB: return jsonMsg(w, 500, false, i18n::T("user_password_db_error"));
    case Change::kOld: return jsonMsg(w, 400, false, i18n::T("user_password_old_wrong"));
    case Change::kWeak: return jsonMsg(w, 400, false, i18n::T("error_password_weak"));
  }
}

}  // namespace vorkel::web::account
