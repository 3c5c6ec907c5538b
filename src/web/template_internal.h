// Internals of the template set, shared with its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tmpl/tmpl.h"

namespace vorkel::web::detail {

// The template files in parse order: template/default/<dir>/<file>, under ProjectRoot()
// when one is set.
std::vector<std::string> templatePaths();

// The 26 template functions, built fresh on every call.
platform::tmpl::FuncMap BuildTemplateFuncMap();

// Any value as a 64-bit integer: null 0, integers as they are, doubles truncated toward
// zero, text read as a leading decimal integer (0 when there is none or it overflows), any
// other value through its text form.
int64_t coerceUnix(const platform::tmpl::Value& value);

// The page texts that come from the build settings alone, kept per thread while the
// settings stay.
struct ProductTexts {
  std::string Version, ProductName, ProductCode, BrandTeam, BrandURL, ProductDetailURL,
      BrandHost, GeneratorMeta, CopyrightMeta;
};
const ProductTexts& productTexts();

// Drops what the last page value of the calling thread held, once nothing refers to it,
// so no page's data outlives its rendering.
void releasePageValue();

// Forgets the current template set. Tests only.
void ResetTemplatesForTest();

}  // namespace vorkel::web::detail
