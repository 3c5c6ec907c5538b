// Shared by the account handlers and their tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "web/account/account.h"

namespace vorkel::web::account {

// The hooks SetOAuthHooks installed (all empty by default).
std::shared_ptr<const OAuthHooks> CurrentOAuthHooks();

// Unix seconds of the account flows.
int64_t Now();

// Whether local sign-in / local registration are on (both on unless an OAuth2 provider is
// ready and switches them off).
bool LocalLoginEnabled();
bool LocalRegisterEnabled();

// The message of a registration flag, "" for flags without one.
std::string registerErrMsg(std::string_view flag);

// The JSON body of POST /api/user/password.
struct passwordPayload {
  std::string old_password;
  std::string new_password;
  std::string new_password2;
};

// At most 4096 bytes of the body decoded as JSON (unknown keys ignored, keys matched in any
// letter case). An empty body takes the three values from the parsed form, which then holds
// only the query. A decode error or a value of the wrong type is returned.
platform::Result<passwordPayload> parsePasswordPayload(platform::http::Request& r);

// A new challenge of the default captcha store for a form, "" when the random source fails
// (the form then shows no captcha and its post fails the check).
std::string NewCaptchaID();

}  // namespace vorkel::web::account
