// How result columns map to Value kinds, shared by both protocols; for the pool only.
#pragma once

#include <string_view>

#include "platform/base/error.h"
#include "platform/mysql/value.h"

namespace vorkel::platform::mysql::detail {

enum class ColumnClass { kNull, kInt, kUint64, kFloat32, kFloat64, kDateTime, kBytes, kText };

// `type` is the column's enum_field_types, `charsetnr` its character set number (63 is
// binary).
ColumnClass ClassifyColumn(int type, bool is_unsigned, unsigned int charsetnr);

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or with ".ffffff"; fields that do not parse stay 0.
DateTime ParseDateTimeText(std::string_view s);

// Connector/C's own error numbers (2000-2999): the connection, not the statement, failed.
bool IsClientErrorCode(unsigned int code);

Error FormatServerError(unsigned int code, const char* sqlstate, const char* message);

}  // namespace vorkel::platform::mysql::detail
