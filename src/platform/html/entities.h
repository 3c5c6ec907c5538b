// Decoding of HTML character references as a browser decodes them, in text and in
// attribute values. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::platform::html {

// `s` with every character reference decoded: named references from the full HTML table
// (the legacy names also without ";", matched by their longest prefix), decimal and
// hexadecimal references (0x80..0x9F read as Windows-1252, 0, surrogates and values past
// U+10FFFF as U+FFFD). Anything that is no reference, such as "&" alone or "&nosuch;", stays
// as it is.
std::string UnescapeHTML(std::string_view s);

// UnescapeHTML as an attribute value is decoded: a legacy name without ";" stays as it is
// when a letter, a digit or "=" follows it ("?a=1&copy=2" keeps its text).
std::string UnescapeHTMLAttribute(std::string_view s);

}  // namespace vorkel::platform::html
