// The page template set: the 40 files under template/default parsed into one set with the
// template functions, reloaded whole, and Render, which completes a page record with its
// defaults and executes one named template of the set.
//
// Thread-safe: the current set sits behind the template-set lock (reader-writer) and is
// replaced whole; a parsed set is immutable, so any number of renders execute it at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "web/template_data.h"

namespace vorkel::web {

// Builds the function map, then, under the template-set lock held for writing, parses the
// template files (under ProjectRoot() when set, else relative to the working directory)
// into a new set and makes it the current one. Fails with the engine's error naming the
// file or template; the current set (or none) stays in use then.
[[nodiscard]] platform::Result<void> ReloadTemplates();

// Executes the template `name` on `data` and returns the page. Reloads templates and
// locales first while app.debug is on (their errors ignored: the previous set stays), and
// loads the set when none was ever loaded (returning that load's error). Fills Year while
// 0, always sets Version, fills the product texts and the meta texts when empty, and
// SiteName, when empty and a configuration is loaded, with app.name as stored. Fails for
// an undefined name and any execution error; no partial output is returned.
platform::Result<std::string> Render(std::string_view name, web::TemplateData data);

}  // namespace vorkel::web
