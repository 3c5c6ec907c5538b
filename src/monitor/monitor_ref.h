// Monitor references: the opaque 22-character texts that stand for monitor ids in the
// signed-in user's page paths ("/user/monitors/<ref>"). A reference is the id in one
// AES-128 block under a key derived from app.item_url_secret, in URL-safe base64 without
// padding; the same id under the same secret always gives the same reference. While the
// secret is blank, encoding and decoding fail. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::monitor {

// The reference of `monitor_id`. Errors: "invalid id" for an id of 0 or less,
// "missing app.item_url_secret" while the secret is blank, or the cipher's own error.
platform::Result<std::string> EncodeMonitorRef(int64_t monitor_id);
// EncodeMonitorRef, or "" on error.
std::string MonitorRefFromID(int64_t monitor_id);
// The id behind a reference (trimmed). Errors: "empty ref", the base64 decoder's error,
// "bad ref length", "bad ref magic", "bad id", "missing app.item_url_secret".
platform::Result<int64_t> DecodeMonitorRef(std::string_view ref);
// "/user/monitors/<ref>", or "#" when the id cannot be encoded.
std::string MonitorUserPath(int64_t monitor_id);

struct MonitorPathSegment {
  int64_t id = 0;
  bool legacy_numeric = false;  // the segment was a plain decimal id, to be redirected
};
// A path segment after "/user/monitors/": a reference gives (id, false), a plain run of
// ASCII digits above 0 gives (id, true), anything else (0, false).
MonitorPathSegment ParseMonitorPathSegment(std::string_view segment);

}  // namespace vorkel::monitor
