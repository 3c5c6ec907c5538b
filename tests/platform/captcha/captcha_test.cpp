/*
 * Tests the digit captcha: the Store that issues challenge ids, holds their digits and lets each
 * be tried once, its expiry with a batched clean-up driven by an injected seconds clock, its use
 * from many threads, and the PNG and WAV renderings of a digit string. The PNG is decoded with
 * libpng's simplified API to check its size and its share of dark and light pixels. The WAV header
 * is read field by field and its length checked against the loaded digit clips. The bad-clip test
 * works on a copy of the clip folder in a temp directory, so the source clips are not changed.
 */
#include "platform/captcha/captcha.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorkel::platform::captcha {
namespace {

// Built from the VORKEL_SOURCE_DIR macro, so the path does not depend on the working directory.
const std::string kClipsDir = VORKEL_SOURCE_DIR "/data/captcha";

// Also true for an empty view, since no character fails the search.
bool AllDigits(std::string_view s) {
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

TEST(CaptchaStore, NewChallengeHasOpaqueIDAndFiveDigits) {
  Store store;
  std::set<std::string> ids;
  // Twenty ids of the fixed length using only letters and digits, all distinct, each with
  // kDigitCount digits.
  for (int i = 0; i < 20; ++i) {
    auto id = store.New();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), kIDLength);
    EXPECT_EQ(id->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    auto digits = store.Digits(*id);
    ASSERT_TRUE(digits);
    EXPECT_EQ(digits->size(), kDigitCount);
    EXPECT_TRUE(AllDigits(*digits)) << *digits;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(CaptchaStore, EachChallengeAllowsOneTry) {
  Store store;
  auto right = store.New();
  auto wrong = store.New();
  ASSERT_TRUE(right.ok() && wrong.ok());
  std::string digits = *store.Digits(*right);
  EXPECT_TRUE(store.Verify(*right, digits));
  // A correct answer consumes the challenge, so its digits are gone afterwards.
  EXPECT_FALSE(store.Verify(*right, digits)) << "a second use of one id must fail";
  EXPECT_FALSE(store.Digits(*right));

  std::string other = *store.Digits(*wrong);
  // Pick a guess that surely differs from the real digits.
  EXPECT_FALSE(store.Verify(*wrong, other == "00000" ? "11111" : "00000"));
  EXPECT_FALSE(store.Verify(*wrong, other)) << "a wrong try consumes the challenge too";

  EXPECT_FALSE(store.Verify("unknown", "12345"));
  EXPECT_FALSE(store.Verify("", ""));
}

TEST(CaptchaStore, ReloadKeepsTheIDAndOnlyKnownIDs) {
  Store store;
  auto id = store.New();
  ASSERT_TRUE(id.ok());
  // Ten reloads give at least two different draws unless the random source is broken.
  std::set<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store.Reload(*id));
    seen.insert(*store.Digits(*id));
  }
  EXPECT_GT(seen.size(), 1u);
  EXPECT_TRUE(store.Verify(*id, *store.Digits(*id)));
  // Reload works only while the id exists; after the verify above it is refused, like an unknown
  // id.
  EXPECT_FALSE(store.Reload(*id));
  EXPECT_FALSE(store.Reload("nope"));
}

TEST(CaptchaStore, ExpiredChallengesGoAtTheBatchedCleanUp) {
  int64_t now = 1000;
  Store store([&now] { return now; });
  auto old_id = store.New();
  auto kept_for_verify = store.New();
  ASSERT_TRUE(old_id.ok() && kept_for_verify.ok());
  // One second past the expiry age; the next test shows that exactly kExpirySeconds old still
  // survives, so only strictly older challenges are removed.
  now += kExpirySeconds + 1;
  // Until the clean-up runs, an expired challenge still verifies.
  EXPECT_TRUE(store.Verify(*kept_for_verify, *store.Digits(*kept_for_verify)));
  auto fresh = store.New();
  ASSERT_TRUE(fresh.ok());
  // Three made so far; the clean-up runs when the 101st since the last one is made.
  for (int made = 3; made < kCollectEvery; ++made) ASSERT_TRUE(store.New().ok());
  EXPECT_TRUE(store.Digits(*old_id)) << "no clean-up before more than 100 new challenges";
  ASSERT_TRUE(store.New().ok());
  EXPECT_FALSE(store.Digits(*old_id));
  EXPECT_FALSE(store.Verify(*old_id, "00000"));
  // fresh was made after the clock moved, so it is still young when the clean-up runs.
  EXPECT_TRUE(store.Digits(*fresh)) << "a challenge younger than 10 minutes stays";
  // 101 made: one verified, one expired and removed.
  EXPECT_EQ(store.SizeForTest(), 99u);
}

TEST(CaptchaStore, ChallengeExactlyTenMinutesOldSurvivesTheCleanUp) {
  int64_t now = 1000;
  Store store([&now] { return now; });
  auto id = store.New();
  ASSERT_TRUE(id.ok());
  now += kExpirySeconds;
  // One challenge plus kCollectEvery more reaches the clean-up, which keeps this one at exactly
  // the expiry age.
  for (int i = 0; i < kCollectEvery; ++i) ASSERT_TRUE(store.New().ok());
  EXPECT_TRUE(store.Digits(*id));
}

TEST(CaptchaStore, ManyThreadsMakeAndVerify) {
  Store store;
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  // Eight threads each make, read and verify 200 challenges; all 1600 must succeed, so no
  // challenge is lost or consumed twice under contention.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto id = store.New();
        if (!id.ok()) continue;
        auto digits = store.Digits(*id);
        if (digits && store.Verify(*id, *digits)) ++verified;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), 8 * 200);
}

struct DecodedPNG {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes to 8-bit RGB; on failure it returns zero width and height, which the size assertions
// then catch.
DecodedPNG Decode(const std::string& data) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  DecodedPNG out;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return out;
  image.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE depends on the format set just above, so the format must be set first.
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return out;
  }
  out.width = image.width;
  out.height = image.height;
  return out;
}

TEST(CaptchaImage, ValidPNGWithInkOnALightGround) {
  auto png = RenderPNG("40719");
  ASSERT_TRUE(png.ok()) << png.error().message();
  DecodedPNG img = Decode(*png);
  ASSERT_EQ(img.width, static_cast<png_uint_32>(kImageWidth));
  ASSERT_EQ(img.height, static_cast<png_uint_32>(kImageHeight));
  size_t dark = 0, light = 0;
  for (size_t i = 0; i < img.rgb.size(); i += 3) {
    // Plain mean of the three channels: below 130 counts as ink, above 200 as ground, and mid
    // tones count as neither.
    int lum = (img.rgb[i] + img.rgb[i + 1] + img.rgb[i + 2]) / 3;
    if (lum < 130) ++dark;
    if (lum > 200) ++light;
  }
  size_t pixels = img.rgb.size() / 3;
  // Five thick digits cover a good part of the picture; the ground stays the most of it.
  EXPECT_GT(dark, pixels / 20);
  EXPECT_GT(light, pixels / 2);
  // Two drawings of the same digits differ: no fixed picture per digit string.
  EXPECT_NE(*png, *RenderPNG("40719"));
}

TEST(CaptchaImage, RefusesWhatIsNotADigit) {
  auto png = RenderPNG("12a45");
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().message(), "captcha: \"a\" is not a digit");
}

// Reads a 4-byte header field at a byte offset; callers check the length first.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(CaptchaAudio, WAVSpeaksEachClipOnce) {
  auto clips = LoadDigitClips(kClipsDir);
  ASSERT_TRUE(clips.ok()) << clips.error().message();
  ASSERT_GT(clips->sample_rate, 0);
  auto wav = RenderWAV("90210", *clips);
  ASSERT_TRUE(wav.ok()) << wav.error().message();
  const std::string& w = *wav;
  // 44 bytes is the canonical header: RIFF size at 4, sample rate at 24, data chunk size at 40.
  ASSERT_GE(w.size(), 44u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(Le32(w, 4), w.size() - 8);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(w, 24), static_cast<uint32_t>(clips->sample_rate));
  EXPECT_EQ(w.substr(36, 4), "data");
  uint32_t data_bytes = Le32(w, 40);
  EXPECT_EQ(data_bytes, w.size() - 44);
  size_t speech = 0;
  // Each digit character indexes its clip by value, so this sums the speech samples of 9, 0, 2, 1
  // and 0.
  for (char c : std::string("90210")) speech += clips->samples[c - '0'].size();
  // The loader accepts only 16-bit mono clips, so two bytes make one sample.
  size_t samples = data_bytes / 2;
  // Speech plus a lead-in, five pauses of 280 to 480 ms and a tail.
  const double rate = clips->sample_rate;
  // At a rate of 16000 samples a second the allowed silence runs from 1.85 s to 2.85 s, that is
  // 29600 to 45600 samples, with 10 samples of slack for rounding.
  EXPECT_GE(samples, speech + static_cast<size_t>(rate * (0.3 + 5 * 0.28 + 0.15)) - 10);
  EXPECT_LE(samples, speech + static_cast<size_t>(rate * (0.3 + 5 * 0.48 + 0.15)) + 10);
}

TEST(CaptchaAudio, BadClipsAreNamed) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vorkel-clips-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int d = 0; d < 10; ++d) {
    std::filesystem::copy_file(kClipsDir + "/" + std::to_string(d) + ".wav",
                               dir / (std::to_string(d) + ".wav"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::string good;
  {
    std::ifstream in(dir / "3.wav", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // In the canonical header byte 22 holds the channel count and byte 34 the bits per sample;
  // cutting at 36 drops the data chunk.
  auto stereo = good;
  stereo[22] = 2;
  auto eight_bit = good;
  eight_bit[34] = 8;
  auto no_data = good.substr(0, 36);
  struct Case {
    const char* name;
    std::string content;
    std::string reason;
  };
  const Case cases[] = {
      {"not RIFF", "hello world, this is not audio", "not a WAV file"},
      {"stereo", stereo, "not mono"},
      {"8-bit", eight_bit, "not 16-bit"},
      {"no data chunk", no_data, "missing format or data chunk"},
  };
  std::string path = (dir / "3.wav").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites 3.wav in place, and the error must name that exact file and the reason.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto clips = LoadDigitClips(dir.string());
    ASSERT_FALSE(clips.ok());
    EXPECT_EQ(clips.error().message(), "captcha clip " + path + ": " + c.reason);
  }
  std::filesystem::remove(path);
  // With 3.wav removed, the loader reports that it cannot be opened.
  auto missing = LoadDigitClips(dir.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "captcha clip " + path + ": cannot open");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorkel::platform::captcha
