// Writes small xdb IP-location files from a list of ranges, so tests never need a real
// database. Ranges that span several vector-index cells are split at the cell borders the
// way a real writer does; equal region texts are stored once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorkel::test_support {

struct XdbRange {
  std::string start;   // inclusive, textual address of the file's family
  std::string end;     // inclusive
  std::string region;  // stored as is; "" gives an entry with region length 0
};

struct XdbOptions {
  int structure_version = 3;  // header `Version`; 2 is the old IPv4-only layout
  int ip_version = -1;        // header `IPVersion`; -1 means the file's family
  int runtime_ptr_bytes = 4;  // header `RuntimePtrBytes`
};

// The bytes of an xdb file for `family` (4 or 6). Ranges may come in any order but must not
// overlap; a bad address or an overlap throws std::invalid_argument.
std::vector<uint8_t> BuildXdb(int family, const std::vector<XdbRange>& ranges,
                              const XdbOptions& options = {});

// Writes `bytes` to `path` (created or truncated); throws std::runtime_error on failure.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Offset of vector-index cell `a.b` (the address's first two bytes) in the file.
inline int64_t XdbCellOffset(int a, int b) { return 256 + 8 * (a * 256 + b); }

// Reads or writes a little-endian 32-bit number inside `bytes`.
uint32_t GetLE32(const std::vector<uint8_t>& bytes, int64_t offset);
void PutLE32(std::vector<uint8_t>& bytes, int64_t offset, uint32_t value);

// A fresh directory under the system's temporary directory, removed with its contents on
// destruction.
class XdbTempDir {
 public:
  XdbTempDir();
  ~XdbTempDir();
  XdbTempDir(const XdbTempDir&) = delete;
  XdbTempDir& operator=(const XdbTempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with `name`.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vorkel::test_support
