// Pieces shared by the share tokens and the monitor references; for those modules and their
// tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorkel::monitor::detail {

// app.item_url_secret of the effective configuration, trimmed; "" when blank or when no
// configuration is loaded (then every key use fails closed).
std::string ItemURLSecret();

// SHA-256 of `label` followed by `secret`: 32 bytes.
std::string DeriveKey(std::string_view label, std::string_view secret);

// A signed 64-bit decimal with an optional sign; 0 when `s` is not one (or overflows).
int64_t ParseInt64OrZero(std::string_view s);

}  // namespace vorkel::monitor::detail
