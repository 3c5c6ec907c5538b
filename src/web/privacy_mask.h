// Privacy masks: partly hidden forms of e-mail addresses, user names, URLs and IP
// addresses, and the markup that shows the masked value with the full one beside it.
// Lengths count characters, not bytes. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/tmpl/tmpl.h"

namespace vorkel::web {

std::string MaskText(std::string_view text);
std::string MaskUsername(std::string_view text);
std::string MaskEmail(std::string_view text);
std::string MaskIP(std::string_view text);
// Scheme, masked host and port; "/***" stands for any path, query or fragment.
std::string MaskDisplayURL(std::string_view text);

// A span (classes "vk-privacy vk-privacy--<kind>") holding the masked value and the full
// text, each HTML-escaped; kind "ip", "url", "email", "username", anything else masks as
// text. A blank text gives "".
std::string PrivacyHTML(std::string_view kind, std::string_view text);

// The text a template value stands for: "" for null, text and safe HTML as they are, any
// other value in its default text form, trimmed.
std::string privacyString(const platform::tmpl::Value& value);

}  // namespace vorkel::web
