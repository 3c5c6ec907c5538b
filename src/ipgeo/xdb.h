// Reader of the xdb IP-location file format: header checks, the vector index, and the
// binary search that finds the region text of one address.
//
// File layout (little-endian): a 256-byte header, a 65,536-cell vector index (8 bytes per
// cell: first and last segment-index entry of the addresses with those two leading bytes),
// then segment-index entries and region texts wherever the cells point.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::ipgeo {

using platform::Error;
using platform::Result;

inline constexpr int64_t kHeaderInfoLength = 256;
inline constexpr int64_t kVectorIndexRows = 256;
inline constexpr int64_t kVectorIndexCols = 256;
inline constexpr int64_t kVectorIndexSize = 8;
inline constexpr int64_t kVectorIndexLength =
    kVectorIndexRows * kVectorIndexCols * kVectorIndexSize;

// One IP family as the file format sees it.
struct Version {
  int Id = 0;
  std::string_view Name;
  int Bytes = 0;             // address length
  int SegmentIndexSize = 0;  // size of one segment-index entry

  // Compares `ip` (network order, Bytes long) with a bound as stored in an entry: -1, 0, 1.
  int IPCompare(std::span<const uint8_t> ip, std::span<const uint8_t> stored) const;
};

inline constexpr Version IPv4{4, "IPv4", 4, 14};
inline constexpr Version IPv6{6, "IPv6", 16, 38};

struct Header {
  uint16_t Version = 0;
  uint16_t IndexPolicy = 0;
  uint32_t CreatedAt = 0;
  uint32_t StartIndexPtr = 0;
  uint32_t EndIndexPtr = 0;
  int IPVersion = 0;
  int RuntimePtrBytes = 0;
};

// An open read-only file. Owns its descriptor; movable, not copyable. Not thread-safe:
// positioning and reading share the descriptor's offset.
class File {
 public:
  // Fails with "open <path>: <reason>".
  static Result<File> Open(const std::string& path);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Positions at `offset` from the start.
  Result<void> Seek(int64_t offset);
  // One read into `buf`: the number of bytes read; "EOF" when nothing is left.
  Result<size_t> Read(std::span<uint8_t> buf);
  // The size from the file system.
  Result<int64_t> Size() const;
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

// Parses the first 20 bytes of a header; fewer give "invalid input buffer".
Result<Header> NewHeader(std::span<const uint8_t> buf);
// Reads exactly the 256 header bytes from offset 0 and parses them.
Result<Header> LoadHeader(File& file);
// Reads the 524,288 vector-index bytes from offset 256.
Result<Bytes> LoadVectorIndex(File& file);
// Reads the whole file.
Result<Bytes> LoadContent(File& file);
// Checks the structure version and that the file fits the pointer width of its header.
Result<void> Verify(File& file);
// The family of the file: "invalid version `%d`" for an unknown one.
Result<Version> VersionFromHeader(const Header& header);
// 4 bytes for IPv4 and IPv4-mapped IPv6 text, 16 for other IPv6; "invalid ip address: %s".
Result<std::vector<uint8_t>> ParseIP(std::string_view text);

// Finds region texts in one file. A searcher with a file handle serves one task at a time;
// a memory searcher (content loaded, no handle) may serve any number at once.
class Searcher {
 public:
  Searcher(const Version& version, File handle, Bytes vector_index, Bytes content);
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // The region text of the address, empty when no range covers it. Every read is
  // bounds-checked: a corrupt offset gives an error, never a read outside the data.
  Result<std::string> Search(std::string_view ip);
  Result<std::string> Search(std::span<const uint8_t> ip);

  // Closes the file handle, if any. Idempotent.
  void Close();
  bool HasHandleForTest() const { return handle_.is_open(); }

 private:
  Result<void> read(int64_t offset, std::span<uint8_t> buf);

  const Version version_;
  File handle_;
  const Bytes vectorIndex_;
  const Bytes contentBuff_;
};

// With `content`, a memory searcher; otherwise opens `path` read-only (an open failure is
// returned unchanged) and keeps `vector_index`, which may be null.
Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version, const std::string& path,
                                              Bytes vector_index, Bytes content);
Result<std::unique_ptr<Searcher>> NewWithBuffer(const Version& version, Bytes content);

}  // namespace vorkel::ipgeo
