// The named character reference table behind UnescapeHTML; for the module and its tests.
#pragma once

#include <cstddef>

namespace vorkel::platform::html::detail {

struct HTMLEntity {
  const char* name;  // Without the leading "&"; with the ";" unless a legacy form.
  char32_t first;
  char32_t second;  // 0 for a reference to one character.
};

extern const HTMLEntity kHTMLEntities[];
extern const size_t kHTMLEntityCount;

// The entry named exactly `name`, or nullptr.
const HTMLEntity* FindHTMLEntity(const char* name, size_t len);

}  // namespace vorkel::platform::html::detail
