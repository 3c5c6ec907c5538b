// The project root: the directory holding config.json, beside which the templates, the
// favicon and the mail log live. Recorded once at start-up; safe to read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorkel::config {

// Records the project root (start-up passes the absolute, cleaned directory of the
// configuration file, before changing into it).
void SetProjectRoot(std::string_view directory);

// The recorded directory, or "" until SetProjectRoot has been called.
std::string ProjectRoot();

}  // namespace vorkel::config
