// Shared helpers of the template engine tests.
#pragma once

#include <string>
#include <string_view>

#include "platform/tmpl/tmpl.h"

namespace vorkel::platform::tmpl {

// Parses `src` as the file "t.html", builds the set and executes the template "t.html".
// Returns the output, or the error message prefixed with "ERR: ".
inline std::string RunTemplate(std::string_view src, const Value& data = Value(),
                               FuncMap funcs = {}) {
  SetBuilder b(std::move(funcs));
  if (auto r = b.Parse("t.html", src); !r.ok()) return "ERR: " + r.error().message();
  auto set = b.Build();
  if (!set.ok()) return "ERR: " + set.error().message();
  auto out = (*set)->Execute("t.html", data);
  if (!out.ok()) return "ERR: " + out.error().message();
  return *out;
}

}  // namespace vorkel::platform::tmpl
