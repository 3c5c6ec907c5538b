// Password rules and one-way hashing: the rules every new password must meet, bcrypt
// hashing at cost 10, and the check at sign-in. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::account {

// Checks a new password; the first failing rule decides:
//   fewer than 6 characters (an invalid UTF-8 byte counts as one): "密码至少 6 位"
//   more than 72 bytes: "密码过长（不超过 72 字节）"
//   one of the built-in weak passwords once trimmed and lower-cased:
//     "密码过于简单，请换一个更安全的密码"
// The password is not trimmed for the length rules.
[[nodiscard]] platform::Result<void> ValidatePassword(std::string_view password);

// Validates `password` (the error of ValidatePassword on failure), then returns its bcrypt
// hash ("$2b$10$...", 60 characters) over the bytes as received. A password holding a NUL
// byte fails with "密码不能包含空字符" (bcrypt would silently stop there). Fails also when
// the random source or the hashing fails.
[[nodiscard]] platform::Result<std::string> HashPassword(std::string_view password);

// Whether `password` matches the stored bcrypt hash. False when either is empty, when the
// password holds a NUL byte, and when `hash` is not a 60-character "$2a$", "$2b$" or "$2y$"
// hash. Neither argument is trimmed. Never fails otherwise: a malformed hash is no match.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace vorkel::account
