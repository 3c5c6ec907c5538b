// Files and lexical paths. Errors read like Go's: "open cache/x.json: no such file or
// directory". Path helpers follow Go's path/filepath on Unix and never touch the disk.
// All functions are thread-safe; concurrent writers of one target must serialise
// themselves (the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::platform::fs {

// The whole file.
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` atomically: writes a fresh temporary file beside it (created
// exclusively with `mode`, less the umask), syncs it, then renames it over `path`. On any
// failure the temporary file is removed and `path` is left as it was.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Rewrites `path` in place (created with `mode` less the umask when missing, else
// truncated), as Go's os.WriteFile.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and any missing parents with `mode` (less the umask). Succeeds when it
// already is a directory.
Result<void> MkdirAll(const std::string& path, mode_t mode = 0755);

// Removes a file or an empty directory; a missing path is not an error.
Result<void> RemoveIfExists(const std::string& path);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);

struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};
// Modification time of `path` (following links).
Result<FileTime> ModTime(const std::string& path);

// Lexical path rules (Go): Clean drops duplicate and trailing slashes, "." elements and
// "dir/.." pairs, drops ".." at the root, and gives "." for an empty result.
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
// All but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view path);
// The last element after removing trailing slashes ("." for "", "/" for all slashes).
std::string Base(std::string_view path);
// The suffix from the final "." of the last element ("" when none).
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);

}  // namespace vorkel::platform::fs
