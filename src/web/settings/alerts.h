// The signed-in user's alert settings: the page with its form (GET, POST
// /user/settings/alerts), the same save as JSON (POST /api/user/settings/alerts) and the
// DingTalk test message on the stored robot (POST /api/user/dingtalk/test).
//
// Neither the page nor any answer carries the DingTalk secret, the full webhook, the detail
// password's hash or a typed password: the page shows only whether each is set. The DingTalk
// fields and the detail password exist only while DingTalk is switched on. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"
#include "platform/base/error.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web::settings {

void RegisterAlertSettingsRoutes(platform::http::ServeMux& mux);

void HandleUserAlertSettings(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleAPIAlertSettings(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleAPIDingTalkTest(platform::http::ResponseWriter& w, platform::http::Request& r);

// The effective dingtalk.enabled; false without a configuration.
bool dingTalkGloballyEnabled();

// The user's id, alert columns, email and detail-password hash, with the DingTalk channel's
// keys merged in when there is one; none when the row is missing.
platform::Result<std::optional<db::RowMap>> loadUserAlertSettingsRow(db::Database& db,
                                                                     int64_t userID);

struct userAlertSettingsPayload {
  std::string AlertEmail;
  int64_t AlertEnabled = 0;
  int64_t NotifyRecovery = 0;
  int64_t DingTalkEnabled = 0;
  std::string DingTalkWebhook;
  std::string DingTalkSecret;
  bool UpdateSecret = false;
  std::string AlertDetailPassword;
  bool ClearDetailPassword = false;
  bool UpdateDetailPassword = false;
  bool BadAlertEmail = false;  // the typed address held CR, LF or NUL
};

enum class AlertSettingsError {
  kWebhookRequired,
  kWebhookInvalid,
  kSecretInvalid,
  kDetailPasswordInvalid,
  kEmailInvalid,
};

// REQUIRES: r.ParseForm() succeeded.
userAlertSettingsPayload parseUserAlertSettingsForm(platform::http::Request& r,
                                                    const db::RowMap& settings);
std::optional<AlertSettingsError> validateUserAlertSettings(const userAlertSettingsPayload& p);
platform::Result<void> saveUserAlertSettings(db::Database& db, int64_t userID,
                                             const userAlertSettingsPayload& p);
std::string alertSettingsErrorMessage(AlertSettingsError error);

}  // namespace vorkel::web::settings
