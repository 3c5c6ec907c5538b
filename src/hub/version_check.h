// The admin console's version check and notices relay. The hub is asked at most once per
// local calendar day (unless the check is forced); its last answer is kept on disk and served
// for the rest of the day, marked as suppressed while the administrator has dismissed that
// version or snoozed the prompt.
//
// Files, all relative to the working directory (the project root): "cache/install_ping.json",
// "cache/install_ping_version_body.json" and "cache/version_dismiss.json". Each is replaced
// through a temporary file of its own and a rename, so readers always see a whole file.
// Thread-safe; every hub call happens on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vorkel::hub {

// "cache/install_ping.json".
struct installPingState {
  int64_t last_ok_unix = 0;  // last HTTP-200 answer of the version endpoint; 0 = never
  int64_t last_fail_unix = 0;
  int64_t fail_count = 0;
  std::string product;  // left out when empty
  std::string version;  // left out when empty
};

// "cache/version_dismiss.json".
struct versionDismissState {
  std::string dismissed_version;
  int64_t close_until = 0;  // end of the snooze, Unix seconds; 0 = none
  int64_t updated_at = 0;
};

// The version body cache keeps at most this many bytes; a longer body is not cached.
inline constexpr size_t kVersionBodyCacheCap = 65536;

// Records a successful hub contact now (alert clock).
void MarkInstallPingSuccess();
// The hub answered on today's local date.
bool InstallPingDoneToday();
installPingState LoadInstallPingState();

// Keeps a version body for the rest of the day. Empty bodies and bodies over the cap are not
// kept. Failures are ignored.
void CacheVersionCheckBody(std::string_view body);
// The kept body; none when missing, empty or not JSON (so a damaged file counts as a miss).
std::optional<std::string> LoadCachedVersionCheckBody();

versionDismissState loadVersionDismissState();
platform::Result<void> saveVersionDismissState(std::string_view dismissed_version,
                                               int64_t close_until);
// Adds "suppress_prompt": true to a version offer's `data` object while a snooze runs or when
// its trimmed "latest" equals the dismissed version.
void applyVersionDismissSuppress(platform::json::Value* data);
// type "version" (any case) dismisses `version` (when not blank); any other type snoozes
// the prompt for 24 hours. Returns the save's error.
platform::Result<void> persistVersionDismiss(std::string_view type, std::string_view version);

// The answer of the version check for the console, always sent with status 200.
struct VersionCheckAnswer {
  // The hub's version body with the suppression applied; none: send the fallback
  // (VersionCheckFallbackData in an OK envelope with an empty message).
  std::optional<std::string> body;
};
// `fresh` skips today's cached answer. Logs failures with the "[adminVersionCheck]" tag.
VersionCheckAnswer CheckVersion(bool fresh, bool debug);
// {"current": version, "has_update": false, "latest": ""}
platform::json::Value VersionCheckFallbackData();
// The body to send for a version body: re-encoded with the suppression when it is an object
// whose "data" is an object, else unchanged.
std::string VersionCheckBodyForConsole(std::string_view body);

// The hub's notices document, relayed unread; errors carry the console's texts ("Failed to
// fetch notices.", "Failed to read notices.", "Notices API unavailable."), answered with 502.
platform::Result<std::string> FetchNotices(bool debug);

}  // namespace vorkel::hub
