/*
 * Serves a user's alert settings through an HTML form page, a JSON save endpoint and a webhook
 * test endpoint, each acting on the signed-in user's own row. Both save paths follow the same
 * steps: load the stored row with its notify channels merged in, parse the form against it so
 * blank secret fields keep the stored values, validate, then write vk_users. When DingTalk alerts
 * are globally enabled, they also write the user's channel row. The page re-renders with the error
 * on a failed check and redirects with ok=1 on success; the API answers with jsonMsg or
 * jsonPayload instead.
 */
#include "web/settings/alerts.h"

#include <string_view>

#include "account/password.h"
#include "account/users.h"
#include "i18n/i18n.h"
#include "monitor/share.h"
#include "notify/dingtalk.h"
#include "notify/notify_channel.h"
#include "platform/base/clock.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "platform/mysql/value.h"
#include "platform/sanitize/sanitize.h"
#include "platform/tmpl/tmpl.h"
#include "web/http_json.h"
#include "web/render.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::settings {
namespace {

namespace http = platform::http;
using platform::tmpl::Value;
using Map = Value::Map;

constexpr const char* kPagePath = "/user/settings/alerts";

// A missing key and an SQL NULL both give "", and any other value is trimmed.
std::string mapValString(const db::RowMap& row, std::string_view key) {
  auto it = row.find(std::string(key));
  if (it == row.end() || it->second.is_null()) return "";
  return std::string(platform::TrimSpace(it->second.ToText()));
}
// A missing key gives 0; for a key that is present, ValueToInt64 decides what NULL or non-numeric
// text becomes.
int64_t mapValInt(const db::RowMap& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it == row.end() ? 0 : platform::mysql::ValueToInt64(&it->second);
}
// Only the exact value "1" counts as ticked, so "on" or "true" read as unticked.
bool ticked(http::Request& r, std::string_view name) { return r.FormValue(name) == "1"; }

// What the template may see of the stored row: switches and the plain address only.
Map publicSettings(const db::RowMap& row) {
  Map out;
  // An empty row, which settingsRowOrEmpty gives for a missing user or any load failure, leaves
  // the template with no settings at all.
  if (row.empty()) return out;
  out["alert_email"] = mapValString(row, "alert_email");
  out["email"] = mapValString(row, "email");
  out["alert_enabled"] = mapValInt(row, "alert_enabled");
  out["notify_on_recovery"] = mapValInt(row, "notify_on_recovery");
  out["dingtalk_enabled"] = mapValInt(row, "dingtalk_enabled");
  out["dingtalk_verified_at"] = mapValInt(row, "dingtalk_verified_at");
  return out;
}

// Echoes the submitted choices after a failed check. The webhook, the secret and the typed
// password are left out, so they are never written back into the page.
Map publicForm(const userAlertSettingsPayload& p) {
  return Map{{"AlertEmail", p.AlertEmail},
             {"AlertEnabled", p.AlertEnabled},
             {"NotifyRecovery", p.NotifyRecovery},
             {"DingTalkEnabled", p.DingTalkEnabled},
             {"ClearDetailPassword", p.ClearDetailPassword}};
}

void renderPage(http::ResponseWriter& w, http::Request& r, const db::RowMap& row, Map extra) {
  // The caller's entries go in first, and the keys set below overwrite any of the same name.
  Map data = std::move(extra);
  data["ActiveNav"] = "alerts";
  data["Settings"] = publicSettings(row);
  data["DingTalkEnabled"] = dingTalkGloballyEnabled();
  // Only a masked webhook and yes/no flags for the secret and the detail password reach the
  // template.
  data["DingTalkMask"] = notify::MaskDingTalkWebhook(mapValString(row, "dingtalk_webhook"));
  data["HasDingTalkSecret"] = !mapValString(row, "dingtalk_secret").empty();
  data["HasAlertDetailPassword"] = !mapValString(row, "alert_detail_password").empty();
  renderHTML(w, "user/alert_settings.html",
             baseTemplateData(r, i18n::T("user_alert_settings_title"), "user", std::move(data)));
}

// A missing database, a load error and a missing row all give an empty row, so the page still
// renders; a save then fails separately on the missing database.
db::RowMap settingsRowOrEmpty(db::Database* db, int64_t userID) {
  if (!db) return {};
  auto row = loadUserAlertSettingsRow(*db, userID);
  return row.ok() && row->has_value() ? **row : db::RowMap{};
}

bool hasLineBreakOrNul(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; a plain "\r\n\0" literal would end at the
  // NUL.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool dingTalkGloballyEnabled() { return notify::DingTalkAlertsEnabled(); }

platform::Result<std::optional<db::RowMap>> loadUserAlertSettingsRow(db::Database& db,
                                                                     int64_t userID) {
  auto row = db.GetRowPrepared(
      "SELECT id, alert_email, alert_enabled, notify_on_recovery, email, alert_detail_password "
      "FROM vk_users WHERE id=?",
      {userID});
  if (!row.ok()) return row.error();
  // A missing user is a successful nullopt, which is distinct from a query error.
  if (!row->has_value()) return std::optional<db::RowMap>();
  db::RowMap out = **row;
  // The channel fields that callers read, such as dingtalk_webhook and dingtalk_secret, come from
  // this merge and not from the SELECT. The merge's own outcome is not checked.
  notify::MergeNotifyChannelsIntoUserRow(&db, userID, &out);
  return std::optional<db::RowMap>(std::move(out));
}

userAlertSettingsPayload parseUserAlertSettingsForm(http::Request& r, const db::RowMap& settings) {
  userAlertSettingsPayload p;
  std::string email = r.FormValue("alert_email");
  // The raw value is checked before sanitizing, so a line break that sanitizing would remove still
  // fails validation.
  p.BadAlertEmail = hasLineBreakOrNul(email);
  p.AlertEmail = platform::sanitize::SanitizePlainText(email);
  p.AlertEnabled = ticked(r, "alert_enabled") ? 1 : 0;
  p.NotifyRecovery = ticked(r, "notify_on_recovery") ? 1 : 0;
  // With the feature off, the webhook, secret and detail-password fields keep their payload
  // defaults.
  if (!dingTalkGloballyEnabled()) return p;
  p.DingTalkEnabled = ticked(r, "dingtalk_enabled") ? 1 : 0;
  p.DingTalkWebhook = std::string(platform::TrimSpace(r.FormValue("dingtalk_webhook")));
  // A blank webhook field keeps the stored webhook, so a form can be re-saved without retyping it.
  if (p.DingTalkWebhook.empty()) p.DingTalkWebhook = mapValString(settings, "dingtalk_webhook");
  p.DingTalkSecret = std::string(platform::TrimSpace(r.FormValue("dingtalk_secret")));
  // Only a newly typed secret sets UpdateSecret; a blank field carries the stored secret forward.
  if (!p.DingTalkSecret.empty()) {
    p.UpdateSecret = true;
  } else {
    p.DingTalkSecret = mapValString(settings, "dingtalk_secret");
  }
  // Ticking the clear box wins over a password typed in the same submission.
  if (ticked(r, "alert_detail_password_clear")) {
    p.ClearDetailPassword = true;
  } else {
    std::string pw(platform::TrimSpace(r.FormValue("alert_detail_password")));
    if (!pw.empty()) {
      p.AlertDetailPassword = std::move(pw);
      p.UpdateDetailPassword = true;
    }
  }
  return p;
}

std::optional<AlertSettingsError> validateUserAlertSettings(const userAlertSettingsPayload& p) {
  // Alert mail goes out with this address in its headers: no line breaks, a real address.
  std::string_view email = platform::TrimSpace(p.AlertEmail);
  // Checks run in order — email, detail password, then webhook — and the first failure is
  // returned. An empty email passes.
  if (p.BadAlertEmail || hasLineBreakOrNul(p.AlertEmail) ||
      (!email.empty() && !vorkel::account::ValidEmail(email))) {
    return AlertSettingsError::kEmailInvalid;
  }
  // Only a newly typed detail password is checked, and it must pass both the alert rule and the
  // account password rule.
  if (p.UpdateDetailPassword &&
      (!monitor::ValidateAlertDetailPasswordPlain(p.AlertDetailPassword).ok() ||
       !vorkel::account::ValidatePassword(p.AlertDetailPassword).ok())) {
    return AlertSettingsError::kDetailPasswordInvalid;
  }
  // Webhook and secret are checked only when the feature is on and the channel is enabled. For
  // example, an enabled channel with a blank field and nothing stored gives kWebhookRequired.
  if (dingTalkGloballyEnabled() && p.DingTalkEnabled == 1) {
    if (platform::TrimSpace(p.DingTalkWebhook).empty()) return AlertSettingsError::kWebhookRequired;
    if (!notify::ValidateDingTalkWebhook(p.DingTalkWebhook).ok()) {
      return AlertSettingsError::kWebhookInvalid;
    }
    if (!notify::ValidateDingTalkSecret(p.DingTalkSecret).ok()) {
      return AlertSettingsError::kSecretInvalid;
    }
  }
  return std::nullopt;
}

platform::Result<void> saveUserAlertSettings(db::Database& db, int64_t userID,
                                             const userAlertSettingsPayload& p) {
  std::optional<std::string> hash;
  // `hash` has three states: nullopt leaves alert_detail_password unchanged, "" clears it, and a
  // value replaces it.
  if (p.ClearDetailPassword) {
    hash = "";
  } else if (p.UpdateDetailPassword) {
    auto h = vorkel::account::HashPassword(p.AlertDetailPassword);
    if (!h.ok()) return h.error();
    hash = *h;
  }
  int64_t now = platform::AlertClock().NowUnix();
  std::string email(platform::TrimSpace(p.AlertEmail));
  // There are two statements so that alert_detail_password is named only when it changes.
  platform::Result<int64_t> updated =
      hash ? db.UpdatePrepared(
                 "UPDATE vk_users SET alert_email=?, alert_enabled=?, notify_on_recovery=?, "
                 "updated_at=?, alert_detail_password=? WHERE id=?",
                 {email, p.AlertEnabled, p.NotifyRecovery, now, *hash, userID})
           : db.UpdatePrepared(
                 "UPDATE vk_users SET alert_email=?, alert_enabled=?, notify_on_recovery=?, "
                 "updated_at=? WHERE id=?",
                 {email, p.AlertEnabled, p.NotifyRecovery, now, userID});
  if (!updated.ok()) return updated.error();
  // With the feature off, the user's channel row is left untouched.
  if (!dingTalkGloballyEnabled()) return {};
  bool enabled = p.DingTalkEnabled == 1;
  int64_t verified = 0;
  // The stored verification time is kept only when the channel stays enabled with the same
  // webhook. For example, stored webhook A verified at 500 keeps 500 when A is saved again, but
  // gets 0 when B is saved or the channel is disabled.
  if (enabled) {
    auto stored = notify::LoadUserNotifyChannel(&db, userID, notify::kNotifyChannelDingTalk);
    if (stored.ok() && stored->has_value()) {
      std::string webhook = notify::DingTalkConfigFromRecord(*stored).first;
      if (!webhook.empty() && webhook == platform::TrimSpace(p.DingTalkWebhook)) {
        verified = (*stored)->VerifiedAt;
      }
    }
  }
  // The channel row is written even when disabled, with the current webhook and secret and the
  // verification time chosen above.
  return notify::SaveUserNotifyChannel(
      &db, userID, notify::kNotifyChannelDingTalk, enabled,
      notify::BuildDingTalkChannelConfigMap(p.DingTalkWebhook, p.DingTalkSecret), verified);
}

std::string alertSettingsErrorMessage(AlertSettingsError error) {
  switch (error) {
    case AlertSettingsError::kWebhookRequired:
      return i18n::T("error_dingtalk_webhook_required");
    case AlertSettingsError::kWebhookInvalid:
      return i18n::T("error_dingtalk_webhook_invalid");
    case AlertSettingsError::kSecretInvalid:
      return i18n::T("error_dingtalk_secret_invalid");
    case AlertSettingsError::kDetailPasswordInvalid:
      return i18n::T("error_alert_detail_password_invalid");
    case AlertSettingsError::kEmailInvalid:
      return i18n::T("error_email_invalid");
  }
  // This line is reached only for a value outside the enumerators handled above.
  return i18n::T("error_generic");
}

void HandleUserAlertSettings(http::ResponseWriter& w, http::Request& r) {
  auto user = requireLogin(w, r);
  // requireLogin has already written the redirect.
  if (!user) return;
  auto db = db::GetDB();
  db::RowMap row = settingsRowOrEmpty(db.get(), user->ID);
  if (r.method == "POST") {
    if (!r.ParseForm().ok()) return http::WriteError(w, "bad request", 400);
    userAlertSettingsPayload p = parseUserAlertSettingsForm(r, row);
    if (auto err = validateUserAlertSettings(p)) {
      // A failed check re-renders the page with the stored row and the submitted form; nothing is
      // saved.
      return renderPage(w, r, row,
                        Map{{"Form", publicForm(p)}, {"Error", alertSettingsErrorMessage(*err)}});
    }
    // A missing database is found only after validation and gives 500, the same as a failed save.
    if (!db || !saveUserAlertSettings(*db, user->ID, p).ok()) {
      return http::WriteError(w, i18n::T("error_db"), 500);
    }
    // Redirecting after a save means a reload repeats the GET rather than the POST, and ok=1 shows
    // the success note.
    return http::Redirect(w, r, std::string(kPagePath) + "?ok=1", 302);
  }
  renderPage(w, r, row, Map{{"Ok", r.Query().Get("ok") == "1"}});
}

void HandleAPIAlertSettings(http::ResponseWriter& w, http::Request& r) {
  auto user = GetSessionUser(r);
  // The API answers unauthenticated calls with JSON instead of the login redirect.
  if (!user) return jsonPayloadUnauthorized(w, "");
  if (!r.ParseForm().ok()) return jsonMsg(w, 400, false, i18n::T("error_bad_request"));
  auto db = db::GetDB();
  db::RowMap row = settingsRowOrEmpty(db.get(), user->ID);
  userAlertSettingsPayload p = parseUserAlertSettingsForm(r, row);
  if (auto err = validateUserAlertSettings(p)) {
    return jsonMsg(w, 400, false, alertSettingsErrorMessage(*err));
  }
  if (!db || !saveUserAlertSettings(*db, user->ID, p).ok()) {
    return jsonMsg(w, 500, false, i18n::T("error_db"));
  }
  platform::json::Value data = platform::json::Value::Object();
  data.Set("message", platform::json::Value(i18n::T("save_ok")));
  jsonPayload(w, true, data);
}

void HandleAPIDingTalkTest(http::ResponseWriter& w, http::Request& r) {
  auto user = GetSessionUser(r);
  if (!user) return jsonPayloadUnauthorized(w, "");
  // With the feature off, the request is refused before any database read.
  if (!dingTalkGloballyEnabled()) return jsonMsg(w, 400, false, i18n::T("error_dingtalk_disabled"));
  auto db = db::GetDB();
  if (!db) return jsonMsg(w, 500, false, i18n::T("error_db"));
  auto row = loadUserAlertSettingsRow(*db, user->ID);
  if (!row.ok() || !row->has_value()) return jsonMsg(w, 500, false, i18n::T("error_db"));
  // Only what is stored: a webhook typed but not saved is never called.
  std::string webhook = mapValString(**row, "dingtalk_webhook");
  if (webhook.empty()) return jsonMsg(w, 400, false, i18n::T("error_dingtalk_webhook_required"));
  // The test uses the stored secret, and the user's name goes into the test message call.
  auto sent = notify::SendDingTalkTest(webhook, mapValString(**row, "dingtalk_secret"),
                                       user->Username);
  if (!sent.ok()) {
    return jsonMsg(w, 400, false,
                   i18n::T("error_dingtalk_test_failed") + ": " + sent.error().message());
  }
  // The channel is marked verified only after a successful send. The update's error is ignored,
  // and the response still reports `now`.
  int64_t now = platform::AlertClock().NowUnix();
  (void)db->UpdatePrepared(
      "UPDATE vk_notify_channels SET verified_at=?, updated_at=? WHERE user_id=? AND "
      "channel_type=?",
      {now, now, user->ID, std::string(notify::kNotifyChannelDingTalk)});
  platform::json::Value data = platform::json::Value::Object();
  data.Set("verified_at", platform::json::Value(now));
  jsonPayload(w, true, data);
}

void RegisterAlertSettingsRoutes(http::ServeMux& mux) {
  // The GET and POST of the page share one handler, which branches on the request method.
  HandleRoutes(mux, {
                        {"GET /user/settings/alerts", HandleUserAlertSettings},
                        {"POST /user/settings/alerts", HandleUserAlertSettings},
                        {"POST /api/user/settings/alerts", HandleAPIAlertSettings},
                        {"POST /api/user/dingtalk/test", HandleAPIDingTalkTest},
                    });
}

}  // namespace vorkel::web::settings
