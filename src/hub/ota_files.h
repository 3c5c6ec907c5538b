// Software package files in the project root: which names count as packages of this product
// (`<code>-X.Y.Z.zip` and, while downloading, `.zip.part`), joining such a name to the root
// without leaving it, listing the root newest version first, and testing a file's SHA-256.
// Everything here keeps no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace vorkel::hub {

// One row of the package list.
struct otaFileEntry {
  std::string Filename;
  std::string Version;  // parseOTAVersionFromName(Filename)
  std::string Edition = "free";
  int64_t SizeBytes = 0;
  int64_t ModifiedAt = 0;  // Unix seconds
  bool IsPartial = false;  // a ".zip.part" file
  std::string VerifyState;
  std::string ExpectedSHA;  // left out of the JSON when empty

  // {"filename", "version", "edition", "size_bytes", "modified_at", "is_partial",
  //  "verify_state"[, "expected_sha"]}
  platform::json::Value ToJSON() const;
};

// Backslashes read as "/", the text after the last "/", trimmed.
std::string filepathBaseSafe(std::string_view name);

// The whole name is `<code>-N.N.N.zip` (complete) or that followed by ".part" (partial), the
// code being config::OfficialProductCode() taken literally, letter case included.
bool IsCompleteOTAPackageName(std::string_view name);
bool IsPartialOTAPackageName(std::string_view name);

// The base name of `name` is non-empty, holds no "..", and is a complete or partial name.
bool otaAllowedBasename(std::string_view name);

// The process's working directory, where the package files live.
platform::Result<std::string> otaProgramRoot();

// `root` joined with the base name of `name` when that passes otaAllowedBasename and the
// result stays directly in `root`; else "invalid argument".
platform::Result<std::string> otaSafeJoin(std::string_view root, std::string_view name);

// The package files directly in `root`: higher version first; for one version the newer
// file first when both are of one kind, else the complete package before the partial one.
platform::Result<std::vector<otaFileEntry>> scanOTAFiles(const std::string& root);

// "3.41.9" of "vorkel-3.41.9.zip(.part)"; "" when the name is not of this product.
std::string parseOTAVersionFromName(std::string_view name);
// The numeric parts of "v1.2.3-beta" ({1, 2, 3}); a non-numeric or too large part is 0.
std::vector<int64_t> otaSemVerParts(std::string_view text);
// -1, 0 or 1; a missing part counts as 0.
int otaSemVerCompare(std::string_view a, std::string_view b);

struct OTAFileDigest {
  bool ok = false;
  std::string hex;  // lower-case digest; "" when the file could not be read
};
// Streams the file through SHA-256. ok: the digest equals `expected` ignoring letter case, or
// `expected` is empty; never ok when the file cannot be read.
OTAFileDigest verifyOTAFileSHA256(const std::string& path, std::string_view expected);

// Why DeleteOTAFile failed.
enum class OTADeleteFailure {
  kInvalidName,  // not a package file name inside the root: nothing was touched
  kRemove,       // the removal failed six times (a missing file included)
};
// Removes the package file `name` (reduced to its base name) from `root`, trying up to six
// times with pauses of 60 to 300 ms, since a reader on another thread may still hold it.
// Errors: "invalid argument", or the last removal error ("remove x: no such file or
// directory").
platform::Result<void> DeleteOTAFile(std::string_view root, std::string_view name,
                                     OTADeleteFailure* failure = nullptr);

}  // namespace vorkel::hub
