#include "account/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "platform/base/text.h"

namespace vorkel::account {
namespace {

constexpr size_t kMinPasswordChars = 6;
// bcrypt reads at most 72 bytes of the password; longer ones would be cut silently.
constexpr size_t kMaxPasswordBytes = 72;
constexpr unsigned long kBcryptCost = 10;
constexpr size_t kBcryptHashLength = 60;

// Compared after trimming and lower-casing, so the entries shorter than six characters
// catch passwords padded with blanks.
const std::set<std::string, std::less<>>& WeakPasswords() {
  static const std::set<std::string, std::less<>> kWeak = {
      "123456",   "1234567",  "12345678",      "123456789", "1234567890", "111111",     "000000",
      "888888",   "password", "password1",     "passw0rd",  "qwerty",     "qwertyuiop", "qwerty123",
      "1qaz2wsx", "abcdef",   "abcdefg",       "abc123",    "abcd1234",   "a123456",    "admin",
      "admin123", "admin888", "administrator", "root",      "root123",    "welcome",    "iloveyou",
      "monkey",   "vorkel",   "zuvorkel",      "brisam",    "velkaroon",
  };
  return kWeak;
}

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptHashLength) return false;
  std::string_view prefix = hash.substr(0, 4);
  return prefix == "$2a$" || prefix == "$2b$" || prefix == "$2y$";
}

}  // namespace

platform::Result<void> ValidatePassword(std::string_view password) {
  if (platform::RuneCount(password) < kMinPasswordChars) {
    return platform::Error("密码至少 6 位");
  }
  if (password.size() > kMaxPasswordBytes) {
    return platform::Error("密码过长（不超过 72 字节）");
  }
  std::string folded = platform::ToLower(platform::TrimSpace(password));
  if (WeakPasswords().count(folded) > 0) {
    return platform::Error("密码过于简单，请换一个更安全的密码");
  }
  return platform::Ok();
}

platform::Result<std::string> HashPassword(std::string_view password) {
  if (auto valid = ValidatePassword(password); !valid) return valid.error();
  if (password.find('\0') != std::string_view::npos) {
    return platform::Error("密码不能包含空字符");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer makes libxcrypt draw the salt from the kernel's random source.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return platform::Errorf("bcrypt salt: %s", std::strerror(errno));
  }
  std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (hash == nullptr || !IsBcryptHash(hash)) {
    return platform::Errorf("bcrypt hash: %s", std::strerror(errno));
  }
  return std::string(hash);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.empty()) return false;
  // libxcrypt stops at a NUL byte and answers a non-bcrypt setting with another scheme.
  if (password.find('\0') != std::string_view::npos || !IsBcryptHash(hash)) return false;
  std::string phrase(password);
  std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (computed == nullptr || std::strlen(computed) != kBcryptHashLength) return false;
  return CRYPTO_memcmp(computed, hash.data(), kBcryptHashLength) == 0;
}

}  // namespace vorkel::account
