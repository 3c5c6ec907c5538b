// Reading cells of a database row, for the account files.
#pragma once

#include <cstdint>

#include "db/database.h"

namespace vorkel::account::detail {

// The cell, or a null value when the row has no such column.
inline const db::Value& Cell(const db::RowMap& row, const char* column) {
  static const db::Value kNull;
  auto it = row.find(column);
  return it == row.end() ? kNull : it->second;
}

// Integer columns arrive as int64; a text cell (an unusual column type) is read as decimal.
inline int64_t IntCell(const db::RowMap& row, const char* column) {
  const db::Value& v = Cell(row, column);
  if (v.kind() == db::Value::Kind::kInt64) return v.int64();
  return db::schemaCount(v);
}

}  // namespace vorkel::account::detail
