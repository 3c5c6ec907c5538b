// Provider identities linked to accounts (vk_oauth_identities) and the account reads and
// writes of sign-in through a provider.
//
// A row ties one (provider, subject) to one account; the unique key on (provider, subject)
// makes a second insert of the same identity fail. Rows are never updated.
//
// Every function takes the database it runs on and keeps no state, so all are thread-safe.
// Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::db {
class Database;
}

namespace vorkel::account {

// An account as sign-in needs it.
struct OAuthAccount {
  int64_t id = 0;
  std::string username;
  int64_t role = 0;
};

// The active account (status 1) linked to `provider` under one of `subjects`, tried in
// order; nullopt when none is.
platform::Result<std::optional<OAuthAccount>> FindOAuthAccount(
    db::Database& db, std::string_view provider, const std::vector<std::string>& subjects);

// The account id holding `provider` under one of `subjects` (whatever its status), tried in
// order; nullopt when no row does.
platform::Result<std::optional<int64_t>> FindIdentityOwner(
    db::Database& db, std::string_view provider, const std::vector<std::string>& subjects);

// Whether `user_id` has an identity of `provider`.
platform::Result<bool> HasIdentity(db::Database& db, int64_t user_id, std::string_view provider);

// Links (provider, subject) to `user_id`, written at `now`. Fails on the unique key when the
// identity is linked already.
platform::Result<void> InsertIdentity(db::Database& db, std::string_view provider,
                                      std::string_view subject, int64_t user_id, int64_t now);

// How many identities `user_id` has, of every provider.
platform::Result<int64_t> CountIdentities(db::Database& db, int64_t user_id);

// Removes the identity of `provider` from `user_id`; the number of rows removed.
platform::Result<int64_t> DeleteIdentity(db::Database& db, int64_t user_id,
                                         std::string_view provider);

// The first active account whose trimmed, lower-cased e-mail is `email_lower`.
platform::Result<std::optional<OAuthAccount>> FindActiveAccountByEmail(
    db::Database& db, std::string_view email_lower);

// A new account for a provider identity: role 2, status 1, `client_ip` as registration and
// last address, `now` as all four times.
struct NewOAuthUser {
  std::string username;
  std::optional<std::string> email;  // NULL when absent
  std::string password_hash;
  std::string client_ip;
  int64_t now = 0;
};

// Writes the account and its identity row in one transaction, so that either both exist
// afterwards or neither does. Returns the new id. Errors: the pool's or the server's, "sql db
// nil" without a pool, "lastInsertId" when the server reports no id.
platform::Result<int64_t> CreateOAuthAccount(db::Database& db, const NewOAuthUser& user,
                                             std::string_view provider, std::string_view subject);

}  // namespace vorkel::account
