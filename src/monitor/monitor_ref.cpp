/*
 * Turns monitor ids into opaque references and back. The id is packed big-endian after a two-byte
 * marker into a 16-byte block, encrypted with AES in ECB mode under a key derived from the item
 * URL secret, and base64-encoded in the URL-safe form without padding. Decoding reverses each step
 * and rejects a text whose decrypted block lacks the marker or holds an id of 0 or less.
 * ParseMonitorPathSegment tries a reference first and falls back to a plain decimal id, flagged
 * for redirect.
 */
#include "monitor/monitor_ref.h"

#include "monitor/share_internal.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"

namespace vorkel::monitor {
namespace {

namespace crypto = platform::crypto;
using platform::Error;
using platform::Result;

// Both are part of the stored format: bookmarked reference paths stop resolving when
// either changes.
constexpr std::string_view kMonitorRefLabel = "vorkel.monitor.ref:v01";
static_assert(kMonitorRefLabel.size() == 22);
constexpr unsigned char kRefMarker[2] = {0x56, 0x4d};

Result<std::string> RefKey() {
  std::string secret = detail::ItemURLSecret();
  if (secret.empty()) return Error("missing app.item_url_secret");
  // Only the first 16 bytes of the derived key are used, which makes the cipher AES-128. The
  // secret is read on every call, so a changed secret takes effect at once.
  return detail::DeriveKey(kMonitorRefLabel, secret).substr(0, 16);
}

bool DigitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<std::string> EncodeMonitorRef(int64_t monitor_id) {
  if (monitor_id <= 0) return Error("invalid id");
  auto key = RefKey();
  if (!key.ok()) return key.error();
  // Bytes 10 to 15 stay zero. A single block under ECB is deterministic, so equal ids give equal
  // references.
  std::string block(16, '\0');
  block[0] = static_cast<char>(kRefMarker[0]);
  block[1] = static_cast<char>(kRefMarker[1]);
  uint64_t id = static_cast<uint64_t>(monitor_id);
  // The most significant byte goes first. For example, id 1 fills positions 2 to 8 with zero and
  // position 9 with 1.
  for (int i = 0; i < 8; ++i) block[2 + i] = static_cast<char>((id >> (56 - 8 * i)) & 0xff);
  auto sealed = crypto::AesEncryptECB(*key, block);
  if (!sealed.ok()) return sealed.error();
  // 16 bytes encode to exactly 22 characters when no padding is added.
  return crypto::Base64Encode(crypto::Base64::kURLRaw, *sealed);
}

std::string MonitorRefFromID(int64_t monitor_id) {
  auto ref = EncodeMonitorRef(monitor_id);
  return ref.ok() ? *ref : std::string();
}

Result<int64_t> DecodeMonitorRef(std::string_view ref) {
  ref = platform::TrimSpace(ref);
  if (ref.empty()) return Error("empty ref");
  auto raw = crypto::Base64Decode(crypto::Base64::kURLRaw, ref);
  if (!raw.ok()) return raw.error();
  // The length is checked before decrypting, because the block must be exactly one cipher block.
  if (raw->size() != 16) return Error("bad ref length");
  auto key = RefKey();
  if (!key.ok()) return key.error();
  auto block = crypto::AesDecryptECB(*key, *raw);
  if (!block.ok()) return block.error();
  const std::string& b = *block;
  // A text made under another secret, or made up, decrypts to unrelated bytes, and this marker
  // check almost always rejects it.
  if (static_cast<unsigned char>(b[0]) != kRefMarker[0] ||
      static_cast<unsigned char>(b[1]) != kRefMarker[1]) {
    return Error("bad ref magic");
  }
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<unsigned char>(b[2 + i]);
  int64_t signed_id = static_cast<int64_t>(id);
  // An id with the top bit set becomes negative here and is refused.
  if (signed_id <= 0) return Error("bad id");
  return signed_id;
}

std::string MonitorUserPath(int64_t monitor_id) {
  std::string ref = MonitorRefFromID(monitor_id);
  if (ref.empty()) return "#";
  return "/user/monitors/" + ref;
}

MonitorPathSegment ParseMonitorPathSegment(std::string_view segment) {
  segment = platform::TrimSpace(segment);
  if (segment.empty()) return {};
  // A text that decodes as a reference wins over reading it as digits.
  if (auto id = DecodeMonitorRef(segment); id.ok() && *id > 0) return {*id, false};
  if (DigitsOnly(segment)) {
    int64_t id = detail::ParseInt64OrZero(segment);
    if (id > 0) return {id, true};
  }
  return {};
}

}  // namespace vorkel::monitor
