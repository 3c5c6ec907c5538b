/*
 * Reads xdb IP-location files and answers "which region holds this address". File wraps one
 * read-only POSIX descriptor. The loaders pull the header, the vector index or the whole file
 * through it, and Verify and VersionFromHeader check what the header declares. Search(text) goes
 * through ParseIP into Search(bytes). That picks a vector-index cell from the first two address
 * bytes, binary-searches the segment entries the cell spans, and reads the region text they point
 * to. Each of these reads goes through Searcher::read, which copies from the in-memory content
 * when it is loaded and otherwise seeks and reads the shared handle, so handle reads must not
 * interleave.
 */
#include "ipgeo/xdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vorkel::ipgeo {

using platform::Errorf;
using platform::Ok;
using platform::Wrap;

namespace {

// The system's reason text for `err`, lower-cased first letter as our messages read.
std::string ReasonText(int err) {
  char buf[256];
  // Assigning the result to a std::string relies on the GNU strerror_r, which returns a pointer
  // either into buf or to a static message.
  std::string s = strerror_r(err, buf, sizeof buf);
  // Only an ASCII capital is lowered, so "Permission denied" becomes "permission denied".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Example: bytes {0x34, 0x12} give 0x1234.
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t LE32(const uint8_t* p) {
  // Each byte is widened to uint32_t before shifting, so p[3] << 24 is never done on a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Error IncompleteRead(size_t want) {
  return Errorf("incomplete read: readed bytes should be %d", want);
}

// Fills `buf` from the current position. A read that yields nothing at all is the read's
// own end-of-file error; a short fill is an incomplete read.
Result<void> ReadFull(File& file, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = file.Read(buf.subspan(got));
    if (!n) {
      // Once some bytes have arrived, a later error or EOF is reported as an incomplete read
      // rather than as the underlying error.
      if (got > 0) break;
      return n.error();
    }
    got += *n;
  }
  if (got < buf.size()) return IncompleteRead(buf.size());
  return Ok();
}

}  // namespace

int Version::IPCompare(std::span<const uint8_t> ip, std::span<const uint8_t> stored) const {
  const size_t n = static_cast<size_t>(Bytes);
  for (size_t i = 0; i < n; ++i) {
    // IPv4 bounds are stored as little-endian numbers: read them back to front.
    const uint8_t b = Id == IPv4.Id ? stored[n - 1 - i] : stored[i];
    if (ip[i] < b) return -1;
    if (ip[i] > b) return 1;
  }
  return 0;
}

Result<File> File::Open(const std::string& path) {
  // c_str() would silently cut the path at an embedded NUL, so such a path is refused instead.
  if (path.find('\0') != std::string::npos) {
    return Errorf("open %s: invalid argument", path);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ReasonText(errno));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without the self-check, Close() would drop the descriptor and then take back the -1 just
  // written.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes repeated Close calls harmless and marks the file closed for Seek, Read
  // and Size.
  fd_ = -1;
}

Result<void> File::Seek(int64_t offset) {
  if (fd_ < 0) return Errorf("seek %s: file already closed", path_);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Errorf("seek %s: %s", path_, ReasonText(errno));
  }
  return Ok();
}

Result<size_t> File::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return Errorf("read %s: file already closed", path_);
  // An empty buffer returns 0 before calling read, because read's 0 would otherwise be taken as
  // end of file.
  if (buf.empty()) return size_t{0};
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errorf("read %s: %s", path_, ReasonText(errno));
  // ReadFull passes this "EOF" error through unchanged when nothing at all was read.
  if (n == 0) return Error("EOF");
  return static_cast<size_t>(n);
}

Result<int64_t> File::Size() const {
  if (fd_ < 0) return Errorf("stat %s: file already closed", path_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errorf("stat %s: %s", path_, ReasonText(errno));
  return static_cast<int64_t>(st.st_size);
}

Result<Header> NewHeader(std::span<const uint8_t> buf) {
  // The seven fields sit at offsets 0, 2, 4, 8, 12, 16 and 18, so 20 bytes cover them; the rest of
  // the 256-byte header is not parsed.
  if (buf.size() < 20) return Error("invalid input buffer");
  const uint8_t* p = buf.data();
  Header h;
  h.Version = LE16(p);
  h.IndexPolicy = LE16(p + 2);
  h.CreatedAt = LE32(p + 4);
  h.StartIndexPtr = LE32(p + 8);
  h.EndIndexPtr = LE32(p + 12);
  h.IPVersion = LE16(p + 16);
  h.RuntimePtrBytes = LE16(p + 18);
  return h;
}

Result<Header> LoadHeader(File& file) {
  if (auto r = file.Seek(0); !r) return Wrap("seek to the header: %w", r.error());
  std::vector<uint8_t> buf(kHeaderInfoLength);
  if (auto r = ReadFull(file, buf); !r) return r.error();
  return NewHeader(buf);
}

Result<Bytes> LoadVectorIndex(File& file) {
  if (auto r = file.Seek(kHeaderInfoLength); !r) {
    return Wrap("seek to vector index: %w", r.error());
  }
  // Shared ownership lets several searchers use one loaded index without copying it.
  auto buf = std::make_shared<std::vector<uint8_t>>(kVectorIndexLength);
  if (auto r = ReadFull(file, *buf); !r) return r.error();
  return Bytes(std::move(buf));
}

Result<Bytes> LoadContent(File& file) {
  auto size = file.Size();
  if (!size) return Wrap("stat: %w", size.error());
  if (auto r = file.Seek(0); !r) return Wrap("seek to get xdb file length: %w", r.error());
  // The buffer is sized from the stat taken before the read, and ReadFull must fill it exactly.
  auto buf = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(*size));
  if (auto r = ReadFull(file, *buf); !r) return r.error();
  return Bytes(std::move(buf));
}

Result<void> Verify(File& file) {
  auto header = LoadHeader(file);
  if (!header) return Wrap("loading header: %w", header.error());
  if (header->Version != 2 && header->Version != 3) {
    return Errorf("invalid version: %d", header->Version);
  }
  // Version 2 files always use 4-byte pointers; version 3 takes the width from the header.
  const int width = header->Version == 2 ? 4 : header->RuntimePtrBytes;
  auto size = file.Size();
  if (!size) return Wrap("file stat: %w", size.error());
  // Example: width 4 gives a maximum of 2^32 − 1 = 4294967295 bytes, the largest offset a 4-byte
  // pointer can hold.
  const int64_t max_size = width >= 8 ? -1 : (int64_t{1} << (8 * width)) - 1;
  if (*size > max_size) {
    return Errorf("xdb file exceeds the maximum supported bytes: %d", max_size);
  }
  return Ok();
}

Result<Version> VersionFromHeader(const Header& header) {
  // Version 2 is always IPv4; version 3 chooses the family by the header's IPVersion field.
  if (header.Version == 2) return IPv4;
  if (header.Version != 3) return Errorf("invalid version `%d`", header.Version);
  if (header.IPVersion == 4) return IPv4;
  if (header.IPVersion == 6) return IPv6;
  return Errorf("invalid version `%d`", header.IPVersion);
}

Result<std::vector<uint8_t>> ParseIP(std::string_view text) {
  const std::string s(text);
  if (s.find('\0') == std::string::npos) {
    uint8_t v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) return std::vector<uint8_t>(v4, v4 + 4);
    uint8_t v6[16];
    if (inet_pton(AF_INET6, s.c_str(), v6) == 1) {
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) {
        return std::vector<uint8_t>(v6 + 12, v6 + 16);
      }
      return std::vector<uint8_t>(v6, v6 + 16);
    }
  }
  return Errorf("invalid ip address: %s", text);
}

Searcher::Searcher(const Version& version, File handle, Bytes vector_index, Bytes content)
    : version_(version),
      handle_(std::move(handle)),
      vectorIndex_(std::move(vector_index)),
      contentBuff_(std::move(content)) {}

void Searcher::Close() { handle_.Close(); }

Result<void> Searcher::read(int64_t offset, std::span<uint8_t> buf) {
  if (contentBuff_) {
    const auto size = static_cast<int64_t>(contentBuff_->size());
    // Example: content of 100 bytes, offset 95, buffer of 8: avail is 5, 5 bytes are copied, and
    // the call still fails as incomplete.
    const size_t avail = offset < 0 || offset >= size ? 0 : static_cast<size_t>(size - offset);
    const size_t n = std::min(avail, buf.size());
    if (n > 0) std::memcpy(buf.data(), contentBuff_->data() + offset, n);
    if (n < buf.size()) return IncompleteRead(buf.size());
    return Ok();
  }
  if (auto r = handle_.Seek(offset); !r) return Wrap("seek to %d: %w", offset, r.error());
  auto n = handle_.Read(buf);
  if (!n) return Wrap("handle read: %w", n.error());
  // The handle path makes a single Read call, so any short count becomes an incomplete-read error.
  if (*n < buf.size()) return IncompleteRead(buf.size());
  return Ok();
}

Result<std::string> Searcher::Search(std::string_view ip) {
  auto bytes = ParseIP(ip);
  if (!bytes) return Wrap("parse ip %s: %w", ip, bytes.error());
  return Search(std::span<const uint8_t>(*bytes));
}

Result<std::string> Searcher::Search(std::span<const uint8_t> ip) {
  // A 4-byte address given to an IPv6 searcher, or the reverse, fails here.
  if (ip.size() != static_cast<size_t>(version_.Bytes)) {
    return Errorf("invalid ip address(%s expected)", version_.Name);
  }
  // Example: 1.2.x.x gives cell 1 * 256 + 2 = 258, at byte 2064 of the index or byte 2320 of the
  // file.
  const int64_t cell = int64_t{ip[0]} * kVectorIndexCols + ip[1];
  uint8_t cell_buf[8];
  // A preloaded index is used only when it has the full 524,288 bytes; otherwise the cell is read
  // at its file offset.
  if (vectorIndex_ && static_cast<int64_t>(vectorIndex_->size()) == kVectorIndexLength) {
    std::memcpy(cell_buf, vectorIndex_->data() + cell * kVectorIndexSize, sizeof cell_buf);
  } else {
    const int64_t offset = kHeaderInfoLength + cell * kVectorIndexSize;
    if (auto r = read(offset, cell_buf); !r) {
      return Wrap("read vector index block at %d: %w", offset, r.error());
    }
  }
  const uint32_t first = LE32(cell_buf);
  const uint32_t last = LE32(cell_buf + 4);
  // A zero pointer marks a prefix with no ranges, which is a miss rather than an error.
  if (first == 0 || last == 0) return std::string();

  // Signed bounds: an address below the cell's first entry drives high below zero, which
  // ends the loop instead of wrapping around to entries of other cells.
  const int64_t size = version_.SegmentIndexSize;
  int64_t low = 0;
  // last is inclusive. Example: first 1000, last 1028 and 14-byte entries give high 2, covering
  // the entries at 1000, 1014 and 1028.
  int64_t high = (int64_t{last} - int64_t{first}) / size;
  std::vector<uint8_t> entry(static_cast<size_t>(size));
  const size_t n = static_cast<size_t>(version_.Bytes);
  uint16_t region_len = 0;
  uint32_t region_ptr = 0;
  while (low <= high) {
    const int64_t middle = (low + high) / 2;
    const int64_t offset = int64_t{first} + middle * size;
    if (auto r = read(offset, entry); !r) {
      return Wrap("read segment index at %d: %w", offset, r.error());
    }
    const std::span<const uint8_t> e(entry);
    // Entry layout: start bound (n bytes), end bound (n bytes), 2-byte region length, 4-byte
    // region pointer; 4+4+2+4 = 14 for IPv4 and 16+16+2+4 = 38 for IPv6.
    if (version_.IPCompare(ip, e.subspan(0, n)) < 0) {
      high = middle - 1;
    } else if (version_.IPCompare(ip, e.subspan(n, n)) > 0) {
      low = middle + 1;
    } else {
      region_len = LE16(entry.data() + 2 * n);
      region_ptr = LE32(entry.data() + 2 * n + 2);
      break;
    }
  }
  // Both a failed search and a matched entry with zero length give an empty result.
  if (region_len == 0) return std::string();
  std::string region(region_len, '\0');
  // The region bytes are read straight into the string's own storage.
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(region.data()), region.size());
  if (auto r = read(region_ptr, out); !r) {
    return Wrap("read region at %d: %w", int64_t{region_ptr}, r.error());
  }
  return region;
}

Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version, const std::string& path,
                                              Bytes vector_index, Bytes content) {
  if (content) {
    // With content present no file is opened, path is ignored and vector_index is dropped; cells
    // are then copied out of the content by read().
    return std::make_unique<Searcher>(version, File(), nullptr, std::move(content));
  }
  auto file = File::Open(path);
  if (!file) return file.error();
  return std::make_unique<Searcher>(version, std::move(*file), std::move(vector_index), nullptr);
}

Result<std::unique_ptr<Searcher>> NewWithBuffer(const Version& version, Bytes content) {
  // The empty path is never opened when content is given, because NewSearcher takes the memory
  // branch.
  return NewSearcher(version, std::string(), nullptr, std::move(content));
}

}  // namespace vorkel::ipgeo
