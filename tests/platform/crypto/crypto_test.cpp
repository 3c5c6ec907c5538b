/*
 * Checks the crypto helpers against known answers and their own error texts: SHA-256, HMAC-SHA256,
 * AES in ECB mode, Base64 in standard and URL alphabets with and without padding, constant-time
 * comparison, hex encoding and the random sources. Failures come back as Result errors whose
 * messages are compared exactly, so changing an error text means changing these tests.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorkel::platform::crypto {
namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored, and a pair with no
// leading hex digit makes std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Crypto, Sha256KnownVectors) {
  // The empty input, a one-block message, and a 56-byte message whose padding and 8-byte length do
  // not fit in one 64-byte block, forcing a second block.
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.mac);
  }
  // An empty key is accepted and still yields a full 32-byte tag.
  EXPECT_EQ(HmacSha256("", "x").size(), 32u);
}

TEST(Crypto, AesEcbKnownVectorsAndRoundTrip) {
  // FIPS-197 appendix C.1 and SP 800-38A F.1.1 (two blocks, each encrypted on its own).
  auto c1 = AesEncryptECB(Unhex("000102030405060708090a0b0c0d0e0f"),
                          Unhex("00112233445566778899aabbccddeeff"));
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ(HexEncode(*c1), "69c4e0d86a7b0430d8cdb78070b4c55a");

  const std::string key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string plain =
      Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // ECB encrypts each 16-byte block on its own, so the 32-byte output is two single-block answers
  // side by side; decrypting returns the plaintext.
  auto c2 = AesEncryptECB(key, plain);
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(HexEncode(*c2), "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf");
  auto back = AesDecryptECB(key, *c2);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
}

TEST(Crypto, AesRefusesBadSizes) {
  // The key must be a valid AES size and the error names the size given; input must be whole
  // 16-byte blocks, so 17 bytes fail.
  auto short_key = AesEncryptECB("12345", std::string(16, 'a'));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().message(), "crypto/aes: invalid key size 5");
  auto partial = AesDecryptECB(std::string(16, 'k'), std::string(17, 'a'));
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message(), "crypto/aes: input not full blocks");
}

TEST(Crypto, Base64Rfc4648AndForms) {
  struct Case {
    std::string in, std_padded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(Base64::kStd, c.in), c.std_padded);
    // The raw form is the padded form with its trailing = signs removed.
    std::string raw = c.std_padded.substr(0, c.std_padded.find('='));
    EXPECT_EQ(Base64Encode(Base64::kStdRaw, c.in), raw);
    // These letters-only vectors read the same in both alphabets, so each padded text also decodes
    // in URL form.
    for (auto [form, text] : {std::pair{Base64::kStd, c.std_padded},
                              {Base64::kStdRaw, raw},
                              {Base64::kURL, c.std_padded},
                              {Base64::kURLRaw, raw}}) {
      auto decoded = Base64Decode(form, text);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(*decoded, c.in);
    }
  }
  // Bytes chosen to hit indices 62 and 63, where the alphabets differ: + and / in standard, - and
  // _ in URL.
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(Base64Encode(Base64::kStd, bytes), "+//+");
  EXPECT_EQ(Base64Encode(Base64::kURL, bytes), "-__-");
  // Two bytes leave one = of padding, which the raw form drops.
  EXPECT_EQ(Base64Encode(Base64::kURL, "\xfb\xff"), "-_8=");
  EXPECT_EQ(Base64Encode(Base64::kURLRaw, "\xfb\xff"), "-_8");
  EXPECT_EQ(Base64Decode(Base64::kURLRaw, "-_8").value_or("?"), "\xfb\xff");
}

TEST(Crypto, Base64DecodeIsStrict) {
  struct Case {
    Base64 form;
    std::string text, error;
  } cases[] = {
      {Base64::kURLRaw, "Zm8=", "illegal base64 data at input byte 3"},   // raw refuses padding
      {Base64::kURL, "Zm8", "illegal base64 data at input byte 0"},       // missing padding
      {Base64::kURLRaw, "Zm9vY", "illegal base64 data at input byte 4"},  // one char left over
      {Base64::kURLRaw, "+/8", "illegal base64 data at input byte 0"},    // wrong alphabet
      {Base64::kStd, "-_8=", "illegal base64 data at input byte 0"},
      {Base64::kStd, "Zm9v\nYmFy", "illegal base64 data at input byte 4"},  // no line breaks
      {Base64::kStd, "Zg=", "illegal base64 data at input byte 3"},
      {Base64::kStd, "Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {Base64::kStd, "Z===", "illegal base64 data at input byte 1"},
  };
  // The message carries the offset where decoding gave up: for Zm9v\nYmFy that is the newline at
  // 4, and for Zg==Zg== the data after the padding, also at 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64Decode(c.form, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Crypto, ConstantTimeEqualAndHex) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abcdef0123456789", "abcdef0123456789"));
  EXPECT_FALSE(ConstantTimeEqual("abcdef0123456789", "abcdef012345678a"));
  // Inputs of different lengths are unequal.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
}

TEST(Crypto, RandomSources) {
  // 16 random bytes give 32 lowercase hex digits; 32 bytes give 43 unpadded URL-safe Base64
  // characters, since 256 bits over 6 per character rounds up to 43.
  auto hex = RandomHex(16);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto token = RandomToken(32);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  std::set<std::string> seen;
  // Fifty 16-byte draws must all differ; a failed draw becomes an empty string, so two failures
  // would shrink the set.
  for (int i = 0; i < 50; ++i) seen.insert(RandomBytes(16).value_or(""));
  EXPECT_EQ(seen.size(), 50u);
  std::set<int64_t> values;
  // 400 draws below 5 should hit every value, and each draw also checks the half-open range 0 to
  // 4.
  for (int i = 0; i < 400; ++i) {
    auto v = RandomInt63n(5);
    ASSERT_TRUE(v.ok());
    ASSERT_GE(*v, 0);
    ASSERT_LT(*v, 5);
    values.insert(*v);
  }
  EXPECT_EQ(values.size(), 5u);
}

}  // namespace
}  // namespace vorkel::platform::crypto
