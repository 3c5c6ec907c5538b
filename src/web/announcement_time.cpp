/*
 * Formats an announcement moment: zero or negative seconds, or a moment localtime_r cannot
 * convert, give "—", and any other moment prints in local time to the minute.
 */
#include "web/announcement_time.h"

#include <ctime>

#include "platform/base/format.h"

namespace vorkel::web {

std::string formatAnnounceTime(int64_t unix_seconds) {
  if (unix_seconds <= 0) return "—";
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return "—";
  return platform::Sprintf("%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                           local.tm_mday, local.tm_hour, local.tm_min);
}

}  // namespace vorkel::web
