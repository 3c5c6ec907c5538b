// ZIP packages and xdb files for the IP-database upgrade tests, built at test time.
#pragma once

#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"
#include "support/xdb_builder.h"

namespace vorkel::hub::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool directory = false;
};

// The bytes of a ZIP holding `entries` in order; stored uncompressed unless `deflate`.
inline std::string MakeZip(const std::vector<ZipEntry>& entries, bool deflate = false) {
  std::string path = "/tmp/vorkel-zip-" + std::to_string(::getpid()) + "-" +
                     std::to_string(reinterpret_cast<uintptr_t>(&entries)) + ".zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (const ZipEntry& e : entries) {
    if (e.directory) {
      zip_dir_add(z, e.name.c_str(), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error("zip_file_add");
    zip_set_file_compression(z, idx, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  auto bytes = platform::fs::ReadFile(path);
  std::remove(path.c_str());
  return bytes.value();
}

inline uint32_t Le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
inline void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Rewrites the uncompressed size that the local header and the central directory declare
// for the (single) entry.
inline void DeclareSize(std::string& zip, uint32_t size) {
  for (size_t i = 0; i + 4 <= zip.size(); ++i) {
    uint32_t sig = Le32(zip, i);
    if (sig == 0x04034b50 && i + 26 <= zip.size()) PutLe32(zip, i + 22, size);
    if (sig == 0x02014b50 && i + 28 <= zip.size()) PutLe32(zip, i + 24, size);
  }
}

inline std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A v4 database answering `region` for 1.0.0.0-1.255.255.255.
inline std::string V4Xdb(const std::string& region) {
  return AsString(test_support::BuildXdb(4, {{"1.0.0.0", "1.255.255.255", region}}));
}
inline std::string V6Xdb(const std::string& region) {
  return AsString(test_support::BuildXdb(6, {{"2001:db8::", "2001:db8::ffff", region}}));
}

inline std::string Sha256Hex(const std::string& data) {
  return platform::crypto::HexEncode(platform::crypto::Sha256(data));
}

}  // namespace vorkel::hub::testing
