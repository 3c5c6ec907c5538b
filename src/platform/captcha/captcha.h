// Five-digit captchas: an in-memory store of challenges (an opaque id and its digits), the
// PNG image of a challenge drawn from our own glyphs, and its spoken digits as a WAV file put
// together from ten recorded digit clips.
//
// A challenge allows one try: verifying consumes it whether the digits match or not. It
// expires 10 minutes after it was made; expired challenges are removed by a clean-up that
// runs each time more than 100 challenges have been made since the previous one, and until
// then an expired challenge still verifies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::platform::captcha {

inline constexpr size_t kDigitCount = 5;
inline constexpr size_t kIDLength = 20;
inline constexpr int kImageWidth = 220;
inline constexpr int kImageHeight = 72;
inline constexpr int64_t kExpirySeconds = 600;
inline constexpr int kCollectEvery = 100;

// Thread-safe: every member may be called from many threads at once.
class Store {
 public:
  // `now` gives Unix seconds; nullptr uses the system clock.
  explicit Store(std::function<int64_t()> now = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new challenge with random digits; returns its id (kIDLength letters and digits).
  // Fails only when the random source fails.
  Result<std::string> New();
  // Draws new digits for an existing challenge (its age is kept). False for an unknown id.
  bool Reload(std::string_view id);
  // The digits of a challenge, for drawing and speaking them; nullopt for an unknown id.
  // Does not consume the challenge.
  std::optional<std::string> Digits(std::string_view id) const;
  // True when `id` is known and `digits` are its digits. The challenge is removed either way.
  bool Verify(std::string_view id, std::string_view digits);

  size_t SizeForTest() const;

 private:
  struct Challenge {
    std::string digits;
    int64_t created_at = 0;
  };
  // REQUIRES: mu_ held.
  void CollectLocked(int64_t now);
  int64_t Now() const;

  const std::function<int64_t()> now_;  // Constant after construction.
  // Guards the members below.
  mutable std::mutex mu_;
  std::map<std::string, Challenge, std::less<>> challenges_;
  int made_since_collect_ = 0;
};

// The process-wide store that the login and registration forms use.
Store& DefaultStore();

// Random digits ('0' to '9'), `n` of them, from the cryptographic random source.
Result<std::string> RandomDigits(size_t n);

// The PNG image (kImageWidth x kImageHeight, 8-bit RGB) of `digits`, each drawn with its
// own size, slant and offset on a wavy line, under noise. Fails for a character that is not
// a digit, or when the random source or the encoder fails.
Result<std::string> RenderPNG(std::string_view digits);

// Ten spoken digits as 16-bit mono samples, all at one sample rate.
struct DigitClips {
  int sample_rate = 0;
  std::array<std::vector<int16_t>, 10> samples;
};

// Reads "0.wav" ... "9.wav" from `dir`: 16-bit PCM mono, one sample rate for all. Errors
// name the file: "captcha clip <path>: <reason>".
Result<DigitClips> LoadDigitClips(const std::string& dir);

// A WAV file (16-bit PCM mono at the clips' rate) speaking `digits`: a short lead-in, each
// clip at a slightly varied volume with a varied pause after it, over low noise. Fails for a
// character that is not a digit, for clips with no rate, or when the random source fails.
Result<std::string> RenderWAV(std::string_view digits, const DigitClips& clips);

}  // namespace vorkel::platform::captcha
