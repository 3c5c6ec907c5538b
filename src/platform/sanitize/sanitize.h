// The plain-text sanitiser for short user input (monitor names, alert e-mail addresses).
// Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::platform::sanitize {

// Turns `text` into plain text: trims white space, removes every script element with its
// content ("<script ...>" up to the first "</script>", any letter case, across lines), then
// every tag ("<" up to the next ">"), and trims again. A "<" with no ">" after it stays, and
// no character entity is decoded. Invalid UTF-8 bytes become U+FFFD first, so the result
// is always valid UTF-8.
std::string SanitizePlainText(std::string_view text);

}  // namespace vorkel::platform::sanitize
