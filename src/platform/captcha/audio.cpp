// The spoken captcha: recorded digit clips joined with varied pauses and volume over low
// noise, written as a 16-bit PCM WAV file.
#include "platform/captcha/captcha.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/crypto/crypto.h"

namespace vorkel::platform::captcha {

namespace {

// Reads an unsigned 32-bit little-endian value from the four bytes at `at`, which the caller must
// have checked exist. Each byte passes through uint8_t first, so a negative char cannot
// sign-extend into the upper bits.
uint32_t Le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// The 16-bit form of Le32. In the data loop, 2 * i + 1 stays inside the body because the sample
// count is the body size divided by 2.
uint16_t Le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               static_cast<uint8_t>(s[at + 1]) << 8);
}

// Appends `v` low byte first, as RIFF requires; for example, 36 becomes the bytes 24 00 00 00.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

// One decoded clip. ParseWAV only returns it with a positive rate and at least one sample.
struct Clip {
  int rate = 0;
  std::vector<int16_t> samples;
};

// A RIFF/WAVE file of 16-bit PCM mono: its rate and samples. Chunks other than "fmt " and
// "data" are skipped.
Result<Clip> ParseWAV(std::string_view file) {
  // A RIFF file opens with 12 bytes: "RIFF", a 4-byte size that is not checked here, and "WAVE".
  // Chunks follow from offset 12.
  if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") {
    return Error("not a WAV file");
  }
  Clip clip;
  bool have_format = false;
  bool have_data = false;
  size_t at = 12;
  // Each chunk has a 4-byte id, a 4-byte size and then its body. Fewer than 8 trailing bytes
  // cannot hold a header and are ignored.
  while (at + 8 <= file.size()) {
    std::string_view id = file.substr(at, 4);
    uint64_t size = Le32(file, at + 4);
    at += 8;
    // The size is compared with the bytes left rather than with at + size, so a huge declared size
    // cannot wrap around.
    if (size > file.size() - at) return Error("chunk runs past the end of the file");
    std::string_view body = file.substr(at, size);
    if (id == "fmt ") {
      // Field offsets in the format body are: 0 for the format tag, 2 for the channel count, 4 for
      // the sample rate and 14 for the bits per sample.
      if (body.size() < 16) return Error("format chunk too short");
      if (Le16(body, 0) != 1) return Error("not PCM");
      if (Le16(body, 2) != 1) return Error("not mono");
      if (Le16(body, 14) != 16) return Error("not 16-bit");
      clip.rate = static_cast<int>(Le32(body, 4));
      have_format = true;
    } else if (id == "data") {
      // An odd last byte is dropped. If a second "data" or "fmt " chunk appears, it replaces what
      // the earlier one set.
      clip.samples.resize(body.size() / 2);
      for (size_t i = 0; i < clip.samples.size(); ++i) {
        clip.samples[i] = static_cast<int16_t>(Le16(body, 2 * i));
      }
      have_data = true;
    }
    // Chunk bodies are padded to an even length. A chunk of size 7 therefore advances 8 bytes past
    // its header.
    at += size + (size & 1);
  }
  // The two required chunks may come in either order.
  if (!have_format || !have_data) return Error("missing format or data chunk");
  if (clip.rate <= 0) return Error("no sample rate");
  if (clip.samples.empty()) return Error("no samples");
  return clip;
}

}  // namespace

Result<DigitClips> LoadDigitClips(const std::string& dir) {
  DigitClips clips;
  for (int d = 0; d < 10; ++d) {
    std::string path = dir + "/" + std::to_string(d) + ".wav";
    std::ifstream in(path, std::ios::binary);
    if (!in) return Errorf("captcha clip %s: cannot open", path);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto clip = ParseWAV(file);
    if (!clip) return Errorf("captcha clip %s: %s", path, clip.error().message());
    // Clip 0 sets the rate, and every later clip must match it, because RenderWAV writes a single
    // rate.
    if (d > 0 && clip->rate != clips.sample_rate) {
      return Errorf("captcha clip %s: rate %d differs from %d", path, clip->rate,
                    clips.sample_rate);
    }
    clips.sample_rate = clip->rate;
    clips.samples[d] = std::move(clip->samples);
  }
  return clips;
}

Result<std::string> RenderWAV(std::string_view digits, const DigitClips& clips) {
  for (char c : digits) {
    if (c < '0' || c > '9') return Errorf("captcha: %q is not a digit", std::string(1, c));
  }
  if (clips.sample_rate <= 0) return Error("captcha: digit clips have no sample rate");
  // A fresh seed comes from the cryptographic source on every call, so two renders of the same
  // digits differ in gain, pauses and noise.
  auto seed_bytes = crypto::RandomBytes(sizeof(uint64_t));
  if (!seed_bytes) return seed_bytes.error();
  uint64_t seed = 0;
  std::memcpy(&seed, seed_bytes->data(), sizeof(seed));
  std::mt19937_64 rng(seed);
  auto uniform = [&rng](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  const int rate = clips.sample_rate;
  // Converts milliseconds to a sample count, truncated toward zero; at 8000 Hz, 300 ms gives 2400
  // samples.
  auto silence_ms = [rate](double ms) { return static_cast<size_t>(rate * ms / 1000); };

  // Samples are mixed as doubles so that gain and noise can be applied before one final clamp. The
  // mix starts with 300 ms of silence.
  std::vector<double> mix(silence_ms(300), 0.0);
  for (char c : digits) {
    const std::vector<int16_t>& clip = clips.samples[c - '0'];
    double gain = uniform(0.75, 1.0);
    for (int16_t s : clip) mix.push_back(s * gain);
    // Each clip is followed by a pause drawn between 280 and 480 ms.
    mix.resize(mix.size() + silence_ms(uniform(280, 480)), 0.0);
  }
  mix.resize(mix.size() + silence_ms(150), 0.0);

  std::string pcm;
  pcm.reserve(mix.size() * 2);
  for (double s : mix) {
    // Noise falls on every sample, the silences included, so the gaps are never clean.
    double noisy = s + uniform(-350, 350);
    // The value is clamped to the int16 range before narrowing. The cast through int16_t to
    // uint16_t keeps the two's-complement bit pattern that Put16 writes.
    Put16(pcm, static_cast<uint16_t>(static_cast<int16_t>(std::clamp(noisy, -32768.0, 32767.0))));
  }

  // Builds the canonical 44-byte header: the RIFF header, a 16-byte "fmt " chunk, then the "data"
  // header and the samples.
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus the
  // data.
  Put32(out, static_cast<uint32_t>(36 + pcm.size()));
  out += "WAVEfmt ";
  Put32(out, 16);
  Put16(out, 1);  // PCM
  Put16(out, 1);  // mono
  Put32(out, static_cast<uint32_t>(rate));
  // The byte rate is the rate times 2 bytes per mono 16-bit sample. The two fields that follow are
  // the block align (2) and the bits per sample (16).
  Put32(out, static_cast<uint32_t>(rate * 2));
  Put16(out, 2);
  Put16(out, 16);
  out += "data";
  Put32(out, static_cast<uint32_t>(pcm.size()));
  out += pcm;
  return out;
}

}  // namespace vorkel::platform::captcha
