/*
 * Backs Clock with std::chrono's system clock, keeps a process-wide atomic pointer that tests can
 * swap for another Clock, and turns Unix seconds into local date texts through the reentrant
 * localtime_r. AlertClock loads the pointer on every call, so a swap applies to the next caller.
 */
#include "platform/base/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>

#include "platform/base/format.h"

namespace vorkel::platform {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t NowMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

const SystemClock kSystemClock;
std::atomic<const Clock*> alert_clock{nullptr};

struct tm LocalTm(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

int64_t Clock::NowUnix() const {
  int64_t ms = NowMillis();
  // Rounds toward minus infinity: -1500 ms gives -((1500 + 999) / 1000) = -2, where plain division
  // would give -1.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

const Clock& AlertClock() {
  const Clock* c = alert_clock.load();
  return c != nullptr ? *c : kSystemClock;
}

void SetAlertClockForTest(const Clock* clock) { alert_clock.store(clock); }

std::string LocalDate(int64_t unix) {
  struct tm tm = LocalTm(unix);
  return Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string LocalDateTime(int64_t unix) {
  struct tm tm = LocalTm(unix);
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace vorkel::platform
