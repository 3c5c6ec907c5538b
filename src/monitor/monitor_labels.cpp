/*
 * Maps monitor values to display text: intervals to their largest whole Chinese unit, the state
 * codes 1 and 2 to labels and badge classes, error types to locale text, and a minimum interval to
 * the choices the form offers.
 */
#include "monitor/monitor_labels.h"

#include "i18n/i18n.h"
#include "platform/base/format.h"
#include "platform/base/text.h"

namespace vorkel::monitor {

std::string FormatInterval(int64_t seconds) {
  // 5400 fails the hour test but divides by 60, giving "90 分钟". Zero and negative values fall
  // through to seconds.
  if (seconds >= 3600 && seconds % 3600 == 0) return platform::Sprintf("%d 小时", seconds / 3600);
  if (seconds >= 60 && seconds % 60 == 0) return platform::Sprintf("%d 分钟", seconds / 60);
  return platform::Sprintf("%d 秒", seconds);
}

std::string StateLabel(int64_t state) {
  if (state == 1) return "正常";
  if (state == 2) return "异常";
  return "未知";
}

std::string StateBadgeClass(int64_t state) {
  if (state == 1) return "success";
  if (state == 2) return "danger";
  return "secondary";
}

std::string ErrorTypeLabel(std::string_view error_type) {
  const std::string key = "err_type_" + std::string(platform::TrimSpace(error_type));
  std::string text = i18n::T(key);
  // A result equal to the key is taken to mean there is no translation.
  if (text != key) return text;
  if (!error_type.empty()) return std::string(error_type);
  return "-";
}

std::vector<int64_t> IntervalChoices(int64_t minimum) {
  if (minimum <= 0) minimum = 60;
  std::vector<int64_t> out;
  for (int64_t v : {60, 300, 600, 900, 1800, 3600}) {
    if (v >= minimum) out.push_back(v);
  }
  // For example, a minimum of 700 gives 900, 1800 and 3600, while 5000 is above every choice and
  // gives only 5000.
  if (out.empty()) out.push_back(minimum);
  return out;
}

}  // namespace vorkel::monitor
