// Hashes, MACs, the AES block cipher, cryptographic randomness and the text encodings that
// signed tokens and references are written in. All functions keep no state and may be called
// from any thread. Byte strings are carried in std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::platform::crypto {

// SHA-256 of `data`: 32 raw bytes.
std::string Sha256(std::string_view data);

// SHA-256 of the file at `path`, streamed in small blocks: 32 raw bytes. Fails with the
// open or read error ("open x: no such file or directory").
Result<std::string> Sha256File(const std::string& path);

// HMAC-SHA256 of `data` under `key` (any length): 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of `bytes` (two characters per byte).
std::string HexEncode(std::string_view bytes);

// True when `a` and `b` are equal. The time taken depends only on the lengths, never on where
// the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// AES-128 in ECB mode without padding: each 16-byte block of `input` is encrypted on its own
// under the 16-byte `key`. Fails with "crypto/aes: invalid key size 5" for a key of another
// length and with "crypto/aes: input not full blocks" when the input length is not a multiple
// of 16; a failure of the cipher library is passed on with its text.
Result<std::string> AesEncryptECB(std::string_view key, std::string_view input);
// The inverse of AesEncryptECB, with the same failures.
Result<std::string> AesDecryptECB(std::string_view key, std::string_view input);

// `n` bytes from the operating system's cryptographic random source. Fails only when that
// source fails ("crypto/rand: ..." with the library's text).
Result<std::string> RandomBytes(size_t n);
// Lower-case hexadecimal of `n` random bytes (2n characters).
Result<std::string> RandomHex(size_t n);
// URL-safe base64 without padding of `n` random bytes: safe in paths, queries and cookies.
Result<std::string> RandomToken(size_t n);
// A uniform random integer in [0, n). REQUIRES: n > 0.
Result<int64_t> RandomInt63n(int64_t n);

// The four base64 forms of RFC 4648: standard or URL-safe alphabet, with "=" padding or
// without (raw).
enum class Base64 { kStd, kStdRaw, kURL, kURLRaw };

std::string Base64Encode(Base64 form, std::string_view data);

// Strict decoding: every character must belong to the form's alphabet (line breaks included
// are refused); padded forms need exactly the right padding, raw forms refuse any "=".
// Failure: "illegal base64 data at input byte N" with the offset of the offending character.
Result<std::string> Base64Decode(Base64 form, std::string_view text);

// The text of a failed certificate check, from OpenSSL's verify result, in the words the
// system's TLS failures use ("x509: certificate signed by unknown authority", ...).
std::string X509VerifyText(long verify_result, const std::string& host);

}  // namespace vorkel::platform::crypto
