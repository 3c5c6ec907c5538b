/*
 * Checks the password rules, hashing and verification against fixed tables. The tables show
 * ValidatePassword applying its rules in a set order: at least six characters, where each invalid
 * UTF-8 byte counts as one; then at most 72 bytes; then a weak-password list. The weak list is
 * matched after trimming white space, including the ideographic space, and regardless of letter
 * case. HashPassword applies the same rules, also refuses NUL bytes, and hashes the exact,
 * untrimmed text as bcrypt at cost 10. VerifyPassword accepts the 2a, 2b and 2y bcrypt forms and
 * returns false for any other scheme or malformed hash.
 */
#include "account/password.h"

#include <gtest/gtest.h>

#include <string>

namespace vorkel::account {
namespace {

// Builds the long inputs by repetition. For example, Repeat("a1", 36) gives exactly 72 bytes, the
// largest length the rules accept.
std::string Repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// The order of the cases pins the order of the rules. "admin" has five characters, so it gets the
// short-password message, not the weak one. "  admin  " has nine characters, so it passes the
// length rule and then matches the weak list once trimmed. Eighty blanks make 80 bytes, so the
// byte cap rejects them before the weak list is tried.
TEST(ValidatePassword, RulesInOrder) {
  const std::string kShort = "密码至少 6 位";
  const std::string kLong = "密码过长（不超过 72 字节）";
  const std::string kWeak = "密码过于简单，请换一个更安全的密码";
  struct Case {
    std::string password;
    std::string want;  // "" for accepted
  } cases[] = {
      {"", kShort},
      {"xk3#q", kShort},
      {"admin", kShort},                 // weak too, but length is checked first
      {"\xff\xfe\xfd\xfc\xfb", kShort},  // each invalid byte is one character
      {"\xff\xfe\xfd\xfc\xfb\xfa", ""},
      {"密码安全吗好", ""},  // six characters, 18 bytes
      {"xk3#q9", ""},
      {Repeat("a1", 36), ""},  // 72 bytes
      {Repeat("a1", 36) + "b", kLong},
      {Repeat("\xe5\xaf\x86", 24), ""},  // 24 three-byte characters: 72 bytes
      {Repeat("\xe5\xaf\x86", 25), kLong},
      {Repeat(" ", 80), kLong},
      {"123456", kWeak},
      {"PassWord", kWeak},
      {"QWERTY123", kWeak},
      {"  admin  ", kWeak},  // the blanks bring it past the length rule
      {"\troot\n ", kWeak},
      {"\xe3\x80\x80vorkel\xe3\x80\x80", kWeak},  // ideographic spaces are white space
      {"password12", ""},
      {"admin 123", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto result = ValidatePassword(c.password);
    // An empty want means the password must be accepted. If it is not, the refusal message is
    // printed.
    if (c.want.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message();
    } else {
      // ASSERT, so that error() is never read from a result that succeeded.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
}

// Leading and trailing blanks are part of the hashed text, and letter case matters. Only the exact
// input verifies. A bcrypt string is 60 characters, and "$2b$10$" names the variant and the cost.
TEST(HashPassword, HashesUntrimmedTextAtCost10) {
  auto hash = HashPassword(" s3cret-Pw ");
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_TRUE(VerifyPassword(*hash, " s3cret-Pw "));
  EXPECT_FALSE(VerifyPassword(*hash, "s3cret-Pw"));
  EXPECT_FALSE(VerifyPassword(*hash, " s3cret-pw "));

  auto again = HashPassword(" s3cret-Pw ");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *hash);  // fresh salt each time
}

// HashPassword runs validation first, so a weak password fails with the validation message. The
// NUL case is built with an explicit length of 12, so the literal keeps the bytes after the NUL.
TEST(HashPassword, RefusesWhatValidationRefusesAndNulBytes) {
  auto weak = HashPassword("Password1");
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error().message(), "密码过于简单，请换一个更安全的密码");

  auto nul = HashPassword(std::string("abcdef\0ghijk", 12));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "密码不能包含空字符");
}

// Fixed vectors at cost 05 from other bcrypt implementations. The 2a, 2b and 2y prefixes over the
// same salt and digest all verify. Any hash that is not well-formed bcrypt is a non-match, not an
// error.
TEST(VerifyPassword, ChecksHashesFromOtherImplementations) {
  const std::string kLongPassword =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "chars after 72 are ignored";
  struct Case {
    std::string hash, password;
    bool want;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*", true},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      // bcrypt reads only the first 72 bytes.
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", kLongPassword, true},
      {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", kLongPassword.substr(0, 72),
       true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*", false},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "u*u", false},
      // A NUL would end the text libxcrypt hashes and match the shorter password.
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", std::string("U*U\0tail", 8),
       false},
      // Other schemes and mangled hashes are no match.
      {"$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", false},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe", "U*U", false},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeWW", "U*U", false},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe!", "U*U", false},
      {"abiQ6Ep3EYTHc", "x", false},  // a DES hash
      {"$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z.", "U*U", false},
      {"", "", false},
      {"", "U*U", false},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "", false},
  };
  // The trace shows the hash and the password together, so a failing row can be found in the
  // table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash + " / " + c.password);
    EXPECT_EQ(VerifyPassword(c.hash, c.password), c.want);
  }
}

}  // namespace
}  // namespace vorkel::account
