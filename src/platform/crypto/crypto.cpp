/*
 * Wraps OpenSSL and POSIX calls for SHA-256 of memory or a file, HMAC-SHA-256, AES-128 block
 * encryption, random bytes, hex and base64 coding, and X.509 verify messages. Library failures
 * become Error values carrying OpenSSL's error text. The random helpers all draw through
 * RandomBytes. Base64 has four forms, standard or URL alphabet, each padded or raw, and IsURL and
 * IsPadded pick the alphabet and the padding rule.
 */
#include "platform/crypto/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <memory>

namespace vorkel::platform::crypto {
namespace {

// Takes the oldest queued error code and clears the rest of this thread's queue, so stale codes do
// not leak into a later message.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 form) { return form == Base64::kURL || form == Base64::kURLRaw; }
bool IsPadded(Base64 form) { return form == Base64::kStd || form == Base64::kURL; }

// Maps a character to its 6-bit value, or -1 when it is outside the alphabet.
std::array<int8_t, 256> DecodeMap(const char* alphabet) {
  std::array<int8_t, 256> map;
  map.fill(-1);
  for (int i = 0; i < 64; ++i)
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return map;
}

Error IllegalAt(size_t offset) {
  return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(offset));
}

// Requires a 16-byte key and whole 16-byte blocks. With padding off, the output length equals the
// input length. The buffer has 16 spare bytes for the final call and is trimmed to len + tail.
Result<std::string> AesECB(std::string_view key, std::string_view input, bool encrypt) {
  if (key.size() != 16) {
    return Errorf("crypto/aes: invalid key size %d", static_cast<int64_t>(key.size()));
  }
  if (input.size() % 16 != 0) return Error("crypto/aes: input not full blocks");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return Errorf("crypto/aes: %s", OpenSSLErrorText());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Errorf("crypto/aes: %s", OpenSSLErrorText());
  }
  std::string out(input.size() + 16, '\0');
  int len = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + len, &tail) != 1) {
    return Errorf("crypto/aes: %s", OpenSSLErrorText());
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<std::string> Sha256File(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    close(fd);
    return Errorf("sha256: %s", OpenSSLErrorText());
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried. On a real error, errno is saved before close can
    // change it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Errorf("read %s: %s", path, std::strerror(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  close(fd);
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), nullptr);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Sized for the largest digest and trimmed to the length HMAC reports, which is 32 bytes for
  // SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Writes the high nibble first; 0xA5 becomes "a5".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Equal sizes are required first, so only the length can show in timing. Empty inputs return
  // early, before CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> AesEncryptECB(std::string_view key, std::string_view input) {
  return AesECB(key, input, true);
}

Result<std::string> AesDecryptECB(std::string_view key, std::string_view input) {
  return AesECB(key, input, false);
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Errorf("crypto/rand: %s", OpenSSLErrorText());
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes.error();
  return HexEncode(*bytes);
}

Result<std::string> RandomToken(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes.error();
  return Base64Encode(Base64::kURLRaw, *bytes);
}

Result<int64_t> RandomInt63n(int64_t n) {
  assert(n > 0);
  const uint64_t bound = static_cast<uint64_t>(n);
  // Values at or above `limit` would make the low residues more likely; draw again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    auto bytes = RandomBytes(8);
    if (!bytes) return bytes.error();
    uint64_t v = 0;
    for (unsigned char c : *bytes) v = (v << 8) | c;
    if (v < limit) return static_cast<int64_t>(v % bound);
  }
}

std::string Base64Encode(Base64 form, std::string_view data) {
  const char* alphabet = IsURL(form) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Reserves room for the padded length; for example, 5 bytes give 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes are packed into 24 bits and cut into four 6-bit alphabet indices.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One leftover byte gives two characters plus "=="; two give three characters plus "=". For
  // example, "M" encodes as "TQ==".
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
  if (IsPadded(form)) out.append(rest == 1 ? "==" : "=");
  return out;
}

Result<std::string> Base64Decode(Base64 form, std::string_view text) {
  static const std::array<int8_t, 256> kStdMap = DecodeMap(kStdAlphabet);
  static const std::array<int8_t, 256> kURLMap = DecodeMap(kURLAlphabet);
  const std::array<int8_t, 256>& map = IsURL(form) ? kURLMap : kStdMap;
  const bool padded = IsPadded(form);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  size_t si = 0;
  while (si < text.size()) {
    uint32_t quantum[4] = {0, 0, 0, 0};
    int got = 0;
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == text.size()) {
        // Input that ends inside a quantum is an error after a single character, or in padded
        // forms. Raw forms accept a final 2 or 3 characters. The error offset is the start of the
        // quantum.
        if (j == 1 || padded) return IllegalAt(si - static_cast<size_t>(j));
        last = true;
        break;
      }
      const unsigned char c = static_cast<unsigned char>(text[si++]);
      if (map[c] >= 0) {
        quantum[j] = static_cast<uint32_t>(map[c]);
        got = j + 1;
        continue;
      }
      // '=' is accepted only in padded forms, and only as the third or fourth character of a
      // quantum.
      if (c != '=' || !padded || j < 2) return IllegalAt(si - 1);
      if (j == 2) {
        // "==" closes a quantum of two characters; the first "=" is consumed already.
        if (si == text.size()) return IllegalAt(text.size());
        if (text[si] != '=') return IllegalAt(si - 1);
        ++si;
      }
      if (si < text.size()) return IllegalAt(si);  // data after the padding
      last = true;
      break;
    }
    // A quantum of `got` characters yields got − 1 bytes: 2 give 1, 3 give 2 and 4 give 3.
    const uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out.push_back(static_cast<char>(v >> 16 & 0xff));
    if (got >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (got == 4) out.push_back(static_cast<char>(v & 0xff));
    if (last) break;
  }
  return out;
}

// Turns a verify result into a message; `host` appears only in the name-mismatch text.
std::string X509VerifyText(long result, const std::string& host) {
  switch (result) {
    // libcurl checks the name itself after a chain that verified; a wrong name leaves the
    // result it starts with, which is "unspecified".
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: certificate is not valid for " + host;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      // Any other code uses OpenSSL's own description after the "x509: " prefix.
      return std::string("x509: ") + X509_verify_cert_error_string(result);
  }
}

}  // namespace vorkel::platform::crypto
