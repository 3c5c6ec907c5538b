// The process log: one line per event on stderr, prefixed with the local time as
// "2006/01/02 15:04:05 ". Thread-safe: lines from different threads never interleave.
// Never pass a password, token, secret or full share link to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace vorkel::platform {

// Writes `line` (a trailing newline is added when missing).
void LogLine(std::string_view line);

// Formats with Sprintf rules and writes the line.
template <typename... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}

// Replaces where lines go (nullptr restores stderr); for tests. Returns nothing.
void SetLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace vorkel::platform
