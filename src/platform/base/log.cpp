/*
 * Stamps each line with the local time, ensures one trailing newline, then writes it under a
 * mutex, either to a test sink or to stderr with a flush.
 */
#include "platform/base/log.h"

#include <time.h>

#include <cstdio>
#include <mutex>

namespace vorkel::platform {
namespace {

// Guards the sink; held while a line is written so lines never interleave.
std::mutex log_mu;
std::function<void(std::string_view)> log_sink;

}  // namespace

void LogLine(std::string_view line) {
  time_t now = time(nullptr);
  struct tm tm_local;
  localtime_r(&now, &tm_local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm_local);
  std::string out = stamp;
  out.append(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  // Formatting happens before locking, so the lock is held only for the write.
  std::scoped_lock lock(log_mu);
  if (log_sink) {
    log_sink(out);
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::scoped_lock lock(log_mu);
  log_sink = std::move(sink);
}

}  // namespace vorkel::platform
