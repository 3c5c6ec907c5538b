/*
 * Checks, hashes and verifies account passwords with bcrypt through libxcrypt. ValidatePassword
 * enforces a minimum in characters, a maximum in bytes and a list of common passwords.
 * HashPassword runs that check, makes a cost-10 "$2b$" salt and hashes. VerifyPassword rehashes
 * the candidate with the stored hash as the setting and compares the results in constant time. The
 * text helpers decode UTF-8 so that the minimum counts characters rather than bytes.
 */
#include "utils/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

namespace vorkel::utils {
namespace {

// Stand-in for the platform text helpers until they land: Go's UTF-8 decoding rules,
// Unicode white space, ASCII lower-casing.
namespace text {

// Decodes the first code point of `s`, which must not be empty, and stores its byte length in
// *size. An invalid lead byte, a truncated or malformed sequence, an overlong form, a surrogate or
// a value above U+10FFFF all give U+FFFD with size 1, so a caller stepping by *size always
// advances. Example: bytes E4 B8 AD give lead bits 0x4, then 0x138, then 0x4E2D, with size 3.
char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *size = 1;
  if (b0 < 0x80) return b0;
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < n) return 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *size = n;
  return r;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns the span from the first non-space code point to the end of the last one, or an empty
// view when there is none; a byte that does not decode counts as non-space.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    if (!IsSpace(DecodeRune(s.substr(i), &n))) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  // Each invalid byte counts as one character, since DecodeRune reports size 1 for it.
  for (size_t i = 0, n = 0; i < s.size(); i += n, ++count) DecodeRune(s.substr(i), &n);
  return count;
}

}  // namespace text

constexpr size_t kMinPasswordChars = 6;
// bcrypt reads at most 72 bytes of the password; longer ones would be cut silently.
constexpr size_t kMaxPasswordBytes = 72;
constexpr unsigned long kBcryptCost = 10;
constexpr size_t kBcryptHashLength = 60;

// Compared after trimming and lower-casing, so the entries shorter than six characters
// catch passwords padded with blanks.
const std::set<std::string, std::less<>>& WeakPasswords() {
  static const std::set<std::string, std::less<>> kWeak = {
      "123456",    "1234567",    "12345678",  "123456789", "1234567890", "111111",
      "000000",    "888888",     "password",  "password1", "passw0rd",   "qwerty",
      "qwertyuiop", "qwerty123", "1qaz2wsx",  "abcdef",    "abcdefg",    "abc123",
      "abcd1234",  "a123456",    "admin",     "admin123",  "admin888",   "administrator",
      "root",      "root123",    "welcome",   "iloveyou",  "monkey",     "vorkel",
      "zuvorkel",  "brisam",     "velkaroon",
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
  // The minimum is counted in code points and the maximum in bytes. Six CJK characters take 18
  // bytes and pass both checks, while 25 of them take 75 bytes and are refused.
  if (text::RuneCount(password) < kMinPasswordChars) {
    return platform::Error("密码至少 6 位");
  }
  if (password.size() > kMaxPasswordBytes) {
    return platform::Error("密码过长（不超过 72 字节）");
  }
  // Example: "  Admin  " has nine characters and passes the length check, but folds to "admin" and
  // is refused.
  std::string folded = text::ToLower(text::TrimSpace(password));
  if (WeakPasswords().count(folded) > 0) {
    return platform::Error("密码过于简单，请换一个更安全的密码");
  }
  return platform::Ok();
}

platform::Result<std::string> HashPassword(std::string_view password) {
  if (auto valid = ValidatePassword(password); !valid) return valid.error();
  // crypt_rn reads a C string, so any bytes after a NUL would be ignored.
  if (password.find('\0') != std::string_view::npos) {
    return platform::Error("密码不能包含空字符");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer makes libxcrypt draw the salt from the kernel's random source.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return platform::Errorf("bcrypt salt: %s", std::strerror(errno));
  }
  std::string phrase(password);
  // crypt_data is a large scratch area, so it is placed on the heap rather than the stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // The shape check stops anything that is not a 60-character "$2" string from being returned as a
  // hash.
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
  // The length check comes first so that CRYPTO_memcmp never reads past the end of `computed`;
  // `hash` is already known to be 60 bytes from IsBcryptHash.
  if (computed == nullptr || std::strlen(computed) != kBcryptHashLength) return false;
  return CRYPTO_memcmp(computed, hash.data(), kBcryptHashLength) == 0;
}

}  // namespace vorkel::utils
