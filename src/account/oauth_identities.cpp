/*
 * Links external OAuth identities, each a provider and subject pair, to local users in
 * vk_oauth_identities through prepared statements on db::Database. Lookups given several subjects
 * try them in order and stop at the first match, returning an empty optional when none matches and
 * the database error when a query fails. Account lookups only return users with status 1, built by
 * AccountOf from id, username and role. CreateOAuthAccount writes the user row and its identity in
 * one transaction on a pooled connection.
 */
#include "account/oauth_identities.h"

#include "account/row_cells.h"
#include "db/database.h"
#include "platform/mysql/pool.h"

namespace vorkel::account {

namespace {

using platform::Result;

using detail::Cell;
using detail::IntCell;

// Both account queries select exactly these three columns.
OAuthAccount AccountOf(const db::RowMap& row) {
  OAuthAccount a;
  a.id = IntCell(row, "id");
  a.username = Cell(row, "username").ToText();
  a.role = IntCell(row, "role");
  return a;
}

}  // namespace

// Runs one query per subject. With subjects {"a", "b"}, an identity "a" owned by an inactive user
// is filtered out by the join, so "b" is tried next. An empty list returns an empty optional
// without querying.
Result<std::optional<OAuthAccount>> FindOAuthAccount(db::Database& db, std::string_view provider,
                                                     const std::vector<std::string>& subjects) {
  for (const std::string& subject : subjects) {
    auto row = db.GetRowPrepared(
        "SELECT u.id, u.username, u.role FROM vk_oauth_identities i INNER JOIN vk_users u "
        "ON u.id = i.user_id WHERE i.provider = ? AND i.subject = ? AND u.status = 1",
        {provider, subject});
    if (!row) return row.error();
    if (row->has_value()) return std::optional<OAuthAccount>(AccountOf(**row));
  }
  return std::optional<OAuthAccount>();
}

// Unlike FindOAuthAccount, there is no status filter, so the owner is found even when the user is
// inactive.
Result<std::optional<int64_t>> FindIdentityOwner(db::Database& db, std::string_view provider,
                                                 const std::vector<std::string>& subjects) {
  for (const std::string& subject : subjects) {
    auto row = db.GetRowPrepared(
        "SELECT user_id FROM vk_oauth_identities WHERE provider = ? AND subject = ?",
        {provider, subject});
    if (!row) return row.error();
    if (row->has_value()) return std::optional<int64_t>(IntCell(**row, "user_id"));
  }
  return std::optional<int64_t>();
}

Result<bool> HasIdentity(db::Database& db, int64_t user_id, std::string_view provider) {
  auto row = db.GetRowPrepared(
      "SELECT id FROM vk_oauth_identities WHERE user_id = ? AND provider = ?", {user_id, provider});
  if (!row) return row.error();
  return row->has_value();
}

Result<void> InsertIdentity(db::Database& db, std::string_view provider, std::string_view subject,
                            int64_t user_id, int64_t now) {
  auto id = db.InsertPrepared(
      "INSERT INTO vk_oauth_identities (provider, subject, user_id, created_at) "
      "VALUES (?, ?, ?, ?)",
      {provider, subject, user_id, now});
  if (!id) return id.error();
  return platform::Ok();
}

// COUNT yields a row even when nothing matches; the zero fallback only covers a missing row.
Result<int64_t> CountIdentities(db::Database& db, int64_t user_id) {
  auto row = db.GetRowPrepared("SELECT COUNT(*) AS c FROM vk_oauth_identities WHERE user_id = ?",
                               {user_id});
  if (!row) return row.error();
  if (!row->has_value()) return int64_t{0};
  return IntCell(**row, "c");
}

// Removes every identity of this provider for the user, whatever its subject.
Result<int64_t> DeleteIdentity(db::Database& db, int64_t user_id, std::string_view provider) {
  return db.DeletePrepared("DELETE FROM vk_oauth_identities WHERE user_id = ? AND provider = ?",
                           {user_id, provider});
}

// The caller must pass an already lowercased email, because only the column side is lowered and
// trimmed. Users with a NULL email never match, and LIMIT 1 keeps a single row if several share
// the address.
Result<std::optional<OAuthAccount>> FindActiveAccountByEmail(db::Database& db,
                                                             std::string_view email_lower) {
  auto row = db.GetRowPrepared(
      "SELECT id, username, role FROM vk_users WHERE status = 1 AND email IS NOT NULL "
      "AND LOWER(TRIM(email)) = ? LIMIT 1",
      {email_lower});
  if (!row) return row.error();
  if (!row->has_value()) return std::optional<OAuthAccount>();
  return std::optional<OAuthAccount>(AccountOf(**row));
}

Result<int64_t> CreateOAuthAccount(db::Database& db, const NewOAuthUser& user,
                                   std::string_view provider, std::string_view subject) {
  auto pool = db.GetDB();
  if (!pool) return platform::Error("sql db nil");
  // An unfinished Tx rolls back when it goes out of scope, so every early return below
  // leaves no account without its identity.
  auto tx = pool->Begin();
  if (!tx) return tx.error();
  // A missing email is stored as NULL, so the account never matches FindActiveAccountByEmail.
  db::Value email = user.email ? db::Value(*user.email) : db::Value();
  auto inserted = tx->Exec(
      "INSERT INTO vk_users (username, email, password, role, status, reg_ip, reg_time, "
      "last_ip, last_time, created_at, updated_at) VALUES (?, ?, ?, 2, 1, ?, ?, ?, ?, ?, ?)",
      {user.username, email, user.password_hash, user.client_ip, user.now, user.client_ip, user.now,
       user.now, user.now});
  if (!inserted) return inserted.error();
  const int64_t id = inserted->last_insert_id;
  // A non-positive id returns early, so the transaction rolls back and no identity is linked.
  if (id <= 0) return platform::Error("lastInsertId");
  auto linked = tx->Exec(
      "INSERT INTO vk_oauth_identities (provider, subject, user_id, created_at) "
      "VALUES (?, ?, ?, ?)",
      {provider, subject, id, user.now});
  if (!linked) return linked.error();
  // A failed commit is reported as the error, and no id is returned.
  if (auto done = tx->Commit(); !done) return done.error();
  return id;
}

}  // namespace vorkel::account
