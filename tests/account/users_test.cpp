/*
 * Checks the user-name and e-mail rules, and the user store against a test database that holds
 * only vk_users. CreateLocalUser writes role 2 and status 1. It copies the one IP into reg_ip and
 * last_ip and the one time into all four time columns, and leaves login_token null.
 * FindLoginAccount, GetActiveProfile and GetActivePasswordHash only see rows with status 1; for
 * other rows they return an empty optional rather than an error. EmailTaken compares addresses
 * regardless of case.
 */
#include "account/users.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_db.h"

namespace vorkel::account {
namespace {

// A valid name is 3 to 32 ASCII letters, digits or underscores. The trailing-newline case shows
// the whole text must match, not just a prefix.
TEST(AccountRules, UserNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"abc", true},
      {"A_b_9", true},
      {std::string(32, 'x'), true},
      {"ab", false},
      {std::string(33, 'x'), false},
      {"a-b", false},
      {"a b", false},
      {"a.b", false},
      {"abc\n", false},
      {"名字abc", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUsername(c.name), c.valid);
  }
}

TEST(AccountRules, EmailAddresses) {
  struct Case {
    std::string address;
    bool valid;
  };
  const Case cases[] = {
      {"a@b.co", true},
      {"first.last+tag@mail.example.org", true},
      {"x_y%z@sub-domain.example.com", true},
      {"a@b.c", false},
      {"a@b", false},
      {"@b.co", false},
      {"a b@c.de", false},
      {"a@b.co\n", false},
      {"a@b.c0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ValidEmail(c.address), c.valid);
  }
}

class UserStoreTest : public testing::DatabaseTest {
 protected:
  std::vector<std::string> SchemaTables() const override { return {"vk_users"}; }

  // Every account gets the same hash, IP and time, 1700000000. On failure the EXPECT records it
  // and Create returns id 0, so later lookups simply find nothing.
  int64_t Create(const std::string& name, const std::string& email) {
    NewLocalUser u{name, email, "$2b$10$hash", "203.0.113.9", 1700000000};
    auto id = CreateLocalUser(db(), u);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }
};

// One creation time fills reg_time, last_time, created_at and updated_at.
TEST_F(UserStoreTest, CreatedAccountHasRoleTwoStatusOneAndItsTimes) {
  int64_t id = Create("alice", "alice@example.com");
  auto row = db().GetRowPrepared(
      "SELECT role, status, reg_ip, last_ip, reg_time, last_time, created_at, updated_at, "
      "login_token FROM vk_users WHERE id = ?",
      {id});
  ASSERT_TRUE(row.ok() && row->has_value());
  const db::RowMap& m = **row;
  EXPECT_EQ(m.at("role").int64(), 2);
  EXPECT_EQ(m.at("status").int64(), 1);
  EXPECT_EQ(m.at("reg_ip").text(), "203.0.113.9");
  EXPECT_EQ(m.at("last_ip").text(), "203.0.113.9");
  for (const char* col : {"reg_time", "last_time", "created_at", "updated_at"}) {
    EXPECT_EQ(m.at(col).int64(), 1700000000) << col;
  }
  EXPECT_TRUE(m.at("login_token").is_null());
}

// Both the user name and the address lead to the same row. After status is set to 0, all three
// active-only lookups return ok with an empty optional.
TEST_F(UserStoreTest, LoginFindsActiveAccountsByNameOrEmail) {
  int64_t id = Create("alice", "alice@example.com");
  for (const char* login : {"alice", "alice@example.com"}) {
    SCOPED_TRACE(login);
    auto found = FindLoginAccount(db(), login);
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->id, id);
    EXPECT_EQ((*found)->username, "alice");
    EXPECT_EQ((*found)->password_hash, "$2b$10$hash");
    EXPECT_EQ((*found)->role, 2);
  }
  auto none = FindLoginAccount(db(), "bob");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(db().UpdatePrepared("UPDATE vk_users SET status = 0 WHERE id = ?", {id}).ok());
  auto inactive = FindLoginAccount(db(), "alice");
  ASSERT_TRUE(inactive.ok());
  EXPECT_FALSE(inactive->has_value());
  auto profile = GetActiveProfile(db(), id);
  ASSERT_TRUE(profile.ok());
  EXPECT_FALSE(profile->has_value());
  auto hash = GetActivePasswordHash(db(), id);
  ASSERT_TRUE(hash.ok());
  EXPECT_FALSE(hash->has_value());
}

// carol is inserted with raw SQL, bypassing CreateLocalUser, so that a stored upper-case address
// exists. EmailTaken still matches its lower-case form.
TEST_F(UserStoreTest, TakenNamesAndAddresses) {
  Create("alice", "alice@example.com");
  // An address stored in capitals by an older writer is still taken.
  ASSERT_TRUE(db().InsertPrepared("INSERT INTO vk_users (username, email) VALUES (?, ?)",
                                  {"carol", "Carol@Example.COM"})
                  .ok());
  EXPECT_TRUE(*UsernameTaken(db(), "alice"));
  EXPECT_FALSE(*UsernameTaken(db(), "bob"));
  EXPECT_TRUE(*EmailTaken(db(), "alice@example.com"));
  EXPECT_TRUE(*EmailTaken(db(), "carol@example.com"));
  EXPECT_FALSE(*EmailTaken(db(), "bob@example.com"));
}

TEST_F(UserStoreTest, ProfileAndPasswordHash) {
  int64_t id = Create("alice", "alice@example.com");
  auto profile = GetActiveProfile(db(), id);
  ASSERT_TRUE(profile.ok() && profile->has_value());
  EXPECT_EQ((*profile)->username, "alice");
  EXPECT_EQ((*profile)->email, "alice@example.com");
  EXPECT_EQ((*profile)->reg_time, 1700000000);

  // SetPasswordHash also stamps updated_at with the time it is given, here 1700000500.
  ASSERT_TRUE(SetPasswordHash(db(), id, "$2b$10$other", 1700000500).ok());
  auto hash = GetActivePasswordHash(db(), id);
  ASSERT_TRUE(hash.ok() && hash->has_value());
  EXPECT_EQ(**hash, "$2b$10$other");
  auto updated = db().GetOnePrepared("SELECT updated_at FROM vk_users WHERE id = ?", {id});
  EXPECT_EQ(updated->int64(), 1700000500);
}

// Raw SQL stores a NULL email with status 1, so the row is active. The profile must read that NULL
// as an empty string.
TEST_F(UserStoreTest, NullEmailReadsAsEmpty) {
  auto id = db().InsertPrepared(
      "INSERT INTO vk_users (username, email, status) VALUES ('oauth_user', NULL, 1)");
  ASSERT_TRUE(id.ok());
  auto profile = GetActiveProfile(db(), *id);
  ASSERT_TRUE(profile.ok() && profile->has_value());
  EXPECT_EQ((*profile)->email, "");
}

}  // namespace
}  // namespace vorkel::account
