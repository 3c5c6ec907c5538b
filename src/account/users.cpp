/*
 * Runs the vk_users statements behind the account functions: each call binds its arguments to one
 * prepared statement on the given database and returns any database error as it came. A found row
 * becomes the result struct through Cell and IntCell, so a missing column reads as a null cell and
 * does not fail. Lookups that return an optional treat zero rows as success with nullopt. The two
 * patterns are compiled into function-local statics on first use.
 */
#include "account/users.h"

#include "account/row_cells.h"
#include "db/database.h"
#include "platform/regex/regex.h"

namespace vorkel::account {

namespace {

using platform::Result;

using detail::Cell;
using detail::IntCell;

}  // namespace

bool ValidUsername(std::string_view name) {
  // Compiled on the first call and shared after that. The anchors and FullMatch reject any extra
  // text, so "ab" (two characters) and "ab-c" fail while "a_b" passes.
  static const platform::regex::Regexp kPattern =
      platform::regex::Regexp::MustCompile("^[a-zA-Z0-9_]{3,32}$");
  return kPattern.FullMatch(name);
}

bool ValidEmail(std::string_view address) {
  static const platform::regex::Regexp kPattern = platform::regex::Regexp::MustCompile(
      "^[a-zA-Z0-9._%+\\-]+@[a-zA-Z0-9.\\-]+\\.[a-zA-Z]{2,}$");
  return kPattern.FullMatch(address);
}

Result<std::optional<LoginAccount>> FindLoginAccount(db::Database& db, std::string_view login) {
  // The same value is bound to both placeholders, so one input is tried as a user name and as an
  // address.
  auto row = db.GetRowPrepared(
      "SELECT id, username, password, status, role FROM vk_users "
      "WHERE status = 1 AND (username = ? OR email = ?)",
      {login, login});
  if (!row) return row.error();
  if (!row->has_value()) return std::optional<LoginAccount>();
  const db::RowMap& m = **row;
  LoginAccount account;
  account.id = IntCell(m, "id");
  account.username = Cell(m, "username").ToText();
  account.password_hash = Cell(m, "password").ToText();
  account.role = IntCell(m, "role");
  return std::optional<LoginAccount>(std::move(account));
}

Result<bool> UsernameTaken(db::Database& db, std::string_view username) {
  auto row = db.GetRowPrepared("SELECT id FROM vk_users WHERE username = ?", {username});
  if (!row) return row.error();
  return row->has_value();
}

Result<bool> EmailTaken(db::Database& db, std::string_view email_lower) {
  auto row = db.GetRowPrepared("SELECT id FROM vk_users WHERE LOWER(email) = ?", {email_lower});
  if (!row) return row.error();
  return row->has_value();
}

Result<int64_t> CreateLocalUser(db::Database& db, const NewLocalUser& user) {
  // Role 2 and status 1 are literals in the SQL. The nine bound values must follow the column
  // order, which is why client_ip appears twice and now four times.
  return db.InsertPrepared(
      "INSERT INTO vk_users (username, email, password, role, status, reg_ip, reg_time, "
      "last_ip, last_time, created_at, updated_at) VALUES (?, ?, ?, 2, 1, ?, ?, ?, ?, ?, ?)",
      {user.username, user.email, user.password_hash, user.client_ip, user.now, user.client_ip,
       user.now, user.now, user.now});
}

Result<std::optional<Profile>> GetActiveProfile(db::Database& db, int64_t user_id) {
  auto row = db.GetRowPrepared(
      "SELECT username, email, reg_time FROM vk_users WHERE id = ? AND status = 1", {user_id});
  if (!row) return row.error();
  if (!row->has_value()) return std::optional<Profile>();
  const db::RowMap& m = **row;
  Profile p;
  p.username = Cell(m, "username").ToText();
  p.email = Cell(m, "email").ToText();
  p.reg_time = IntCell(m, "reg_time");
  return std::optional<Profile>(std::move(p));
}

Result<std::optional<std::string>> GetActivePasswordHash(db::Database& db, int64_t user_id) {
  auto row =
      db.GetRowPrepared("SELECT password FROM vk_users WHERE id = ? AND status = 1", {user_id});
  if (!row) return row.error();
  if (!row->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(Cell(**row, "password").ToText());
}

Result<void> SetPasswordHash(db::Database& db, int64_t user_id, std::string_view hash,
                             int64_t now) {
  // The row count is dropped and no status is checked, so an id with no row still returns Ok.
  auto n = db.UpdatePrepared("UPDATE vk_users SET password = ?, updated_at = ? WHERE id = ?",
                             {hash, now, user_id});
  if (!n) return n.error();
  return platform::Ok();
}

}  // namespace vorkel::account
