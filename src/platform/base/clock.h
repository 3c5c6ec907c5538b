// Wall-clock time behind an interface, so code that keeps daily limits, windows and expiry
// times can be driven by a test clock, and local date texts of Unix seconds.
#pragma once

#include <cstdint>
#include <string>

namespace vorkel::platform {

// Wall-clock time. Implementations must be thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in milliseconds.
  virtual int64_t NowMillis() const = 0;
  // Unix time in whole seconds (rounded down).
  int64_t NowUnix() const;
};

// The clock of daily limits, aggregation windows, token expiry and log times: the system
// clock unless a test set another. Thread-safe.
const Clock& AlertClock();
// Replaces the alert clock (nullptr restores the system clock). The clock must outlive its
// use; tests only.
void SetAlertClockForTest(const Clock* clock);

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" of Unix second `unix` in the local time zone.
std::string LocalDate(int64_t unix);
std::string LocalDateTime(int64_t unix);

}  // namespace vorkel::platform
