// Local accounts in vk_users: the rules a new user name and e-mail address must meet, and
// the reads and writes of sign-in, registration, the profile and the password change.
//
// Every function takes the database it runs on and performs one statement; none keeps
// state, so all are thread-safe. Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::db {
class Database;
}

namespace vorkel::account {

// 3 to 32 of A-Z, a-z, 0-9 and "_", the whole text.
bool ValidUsername(std::string_view name);
// "local@domain.tld" in the address pattern of registration and the mail test: letters,
// digits and "._%+-" before the "@", letters, digits, "." and "-" after it, and a final
// label of at least two letters.
bool ValidEmail(std::string_view address);

// The columns sign-in needs of an account.
struct LoginAccount {
  int64_t id = 0;
  std::string username;
  std::string password_hash;
  int64_t role = 0;
};

// The first active account (status 1) whose user name or e-mail address is `login`, or
// nullopt when none is.
platform::Result<std::optional<LoginAccount>> FindLoginAccount(db::Database& db,
                                                                std::string_view login);

// Whether an account holds this user name.
platform::Result<bool> UsernameTaken(db::Database& db, std::string_view username);
// Whether an account's lower-cased e-mail address is `email_lower`.
platform::Result<bool> EmailTaken(db::Database& db, std::string_view email_lower);

// A new local account: role 2, status 1, `client_ip` as registration and last address and
// `now` as all four times. Returns the new id.
struct NewLocalUser {
  std::string username;
  std::string email;  // Already lower-cased.
  std::string password_hash;
  std::string client_ip;
  int64_t now = 0;
};
platform::Result<int64_t> CreateLocalUser(db::Database& db, const NewLocalUser& user);

// What the profile page shows of an active account; nullopt when `user_id` names no active
// account.
struct Profile {
  std::string username;
  std::string email;  // "" when NULL.
  int64_t reg_time = 0;
};
platform::Result<std::optional<Profile>> GetActiveProfile(db::Database& db, int64_t user_id);

// The stored password hash of an active account; nullopt when there is none.
platform::Result<std::optional<std::string>> GetActivePasswordHash(db::Database& db,
                                                                   int64_t user_id);

// Stores a new password hash and `now` as updated_at.
platform::Result<void> SetPasswordHash(db::Database& db, int64_t user_id, std::string_view hash,
                                       int64_t now);

}  // namespace vorkel::account
