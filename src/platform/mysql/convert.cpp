/*
 * Maps Connector/C column types to the ColumnClass that decides how a value is converted, parses
 * the text form of dates and times into DateTime fields, and classifies and formats error numbers.
 * The connection code classifies each column of a text-protocol row and calls the error helpers
 * after each failed call.
 */
#include <mysql.h>

#include "platform/mysql/convert_internal.h"

namespace vorkel::platform::mysql::detail {

namespace {
// Character set number 63 tells binary strings and BLOBs apart from text with the same column
// type.
constexpr unsigned int kBinaryCharset = 63;

// Reads up to `width` digits at `pos`; stops at the first non-digit.
int Digits(std::string_view s, size_t* pos, size_t width) {
  int n = 0;
  size_t end = *pos + width;
  while (*pos < s.size() && *pos < end && s[*pos] >= '0' && s[*pos] <= '9') {
    n = n * 10 + (s[*pos] - '0');
    ++*pos;
  }
  return n;
}
}  // namespace

// Signed integers and YEAR fit int64. Only unsigned BIGINT can exceed it, so only that one needs
// kUint64.
ColumnClass ClassifyColumn(int type, bool is_unsigned, unsigned int charsetnr) {
  switch (static_cast<enum_field_types>(type)) {
    case MYSQL_TYPE_NULL:
      return ColumnClass::kNull;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      return ColumnClass::kInt;
    case MYSQL_TYPE_LONGLONG:
      return is_unsigned ? ColumnClass::kUint64 : ColumnClass::kInt;
    case MYSQL_TYPE_FLOAT:
      return ColumnClass::kFloat32;
    case MYSQL_TYPE_DOUBLE:
      return ColumnClass::kFloat64;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return ColumnClass::kDateTime;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return ColumnClass::kBytes;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return charsetnr == kBinaryCharset ? ColumnClass::kBytes : ColumnClass::kText;
    default:
      return ColumnClass::kText;  // DECIMAL, TIME, ENUM, SET, JSON...
  }
}

// Each separator is optional and a field that finds no digits stays 0, so "2024-05" gives month 5
// with the day and time at 0.
DateTime ParseDateTimeText(std::string_view s) {
  DateTime d;
  size_t pos = 0;
  d.year = Digits(s, &pos, 4);
  if (pos < s.size() && s[pos] == '-') ++pos;
  d.month = Digits(s, &pos, 2);
  if (pos < s.size() && s[pos] == '-') ++pos;
  d.day = Digits(s, &pos, 2);
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) ++pos;
  d.hour = Digits(s, &pos, 2);
  if (pos < s.size() && s[pos] == ':') ++pos;
  d.minute = Digits(s, &pos, 2);
  if (pos < s.size() && s[pos] == ':') ++pos;
  d.second = Digits(s, &pos, 2);
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int frac = Digits(s, &pos, 6);
    // The fraction is scaled to microseconds: ".5" reads 5 from one digit and becomes 500000, and
    // ".123" becomes 123000.
    for (size_t n = pos - start; n < 6; ++n) frac *= 10;
    d.microsecond = frac;
  }
  return d;
}

bool IsClientErrorCode(unsigned int code) { return code >= 2000 && code <= 2999; }

// A missing SQLSTATE is shown as HY000, and a missing message as empty.
Error FormatServerError(unsigned int code, const char* sqlstate, const char* message) {
  return Errorf("Error %d (%s): %s", code, sqlstate != nullptr ? sqlstate : "HY000",
                message != nullptr ? message : "");
}

}  // namespace vorkel::platform::mysql::detail
