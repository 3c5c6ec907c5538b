// Display labels of monitors, shared by the pages, the monitor API and the alert texts.
// Pure functions (ErrorTypeLabel reads the loaded locales); thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::monitor {

// "2 小时", "90 分钟" or "45 秒": the largest whole unit, the same in every locale.
std::string FormatInterval(int64_t seconds);

// "正常" for 1, "异常" for 2, "未知" for any other state.
std::string StateLabel(int64_t state);

// The badge class of a state: "success", "danger", else "secondary".
std::string StateBadgeClass(int64_t state);

// The locale text of "err_type_" + the trimmed type; without one the type as given, or "-"
// when it is empty.
std::string ErrorTypeLabel(std::string_view error_type);

// The interval choices of the monitor form: those of 60, 300, 600, 900, 1800 and 3600 that
// are at least `minimum` (60 when 0 or less), or only `minimum` when none is.
std::vector<int64_t> IntervalChoices(int64_t minimum);

}  // namespace vorkel::monitor
