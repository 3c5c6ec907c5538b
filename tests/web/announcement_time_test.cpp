/*
 * Pins TZ to a fixed zone so formatAnnounceTime yields a known local time, checks that zero and
 * negative timestamps render as a dash, then restores the caller's TZ.
 */
#include "web/announcement_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace vorkel::web {
namespace {

TEST(AnnounceTime, Formats) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(formatAnnounceTime(1793491500), "2026-11-01 08:05");
  EXPECT_EQ(formatAnnounceTime(0), "—");
  EXPECT_EQ(formatAnnounceTime(-7), "—");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vorkel::web
