/*
 * Builds xdb IP-location file bytes in memory. Each range is parsed and split at vector-index cell
 * borders, and the segments are sorted and checked for overlap. Distinct region texts are appended
 * after the index. Then one fixed-size entry per segment is written, and each cell's slots record
 * the first and last entry that falls in it. The header is filled last, because it needs the first
 * entry's offset and the entry count.
 */
#include "support/xdb_builder.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace vorkel::test_support {
namespace {

// End of the vector index and start of the region texts. It is a 256-byte header followed by 65536
// cells, one per value of the first two address bytes, of 8 bytes each, matching XdbCellOffset.
constexpr int64_t kVectorEnd = 256 + 65536 * 8;

using Addr = std::array<uint8_t, 16>;

// For IPv4, inet_pton fills only the first 4 bytes and leaves the rest zero, so comparisons with n
// = 4 see just the address.
Addr ParseAddr(int family, const std::string& text) {
  Addr a{};
  const int af = family == 4 ? AF_INET : AF_INET6;
  if (inet_pton(af, text.c_str(), a.data()) != 1) {
    throw std::invalid_argument("xdb builder: bad address " + text);
  }
  return a;
}

int Compare(const Addr& a, const Addr& b, size_t n) { return std::memcmp(a.data(), b.data(), n); }

struct Segment {
  Addr start;
  Addr end;
  std::string region;
};

// Splits [start, end] at the borders of the cells its first two bytes select.
void SplitIntoCells(const Addr& start, const Addr& end, size_t n, const std::string& region,
                    std::vector<Segment>& out) {
  Addr cur = start;
  while (true) {
    Addr cell_hi = cur;
    std::fill(cell_hi.begin() + 2, cell_hi.begin() + static_cast<std::ptrdiff_t>(n), 0xff);
    const Addr seg_end = Compare(end, cell_hi, n) < 0 ? end : cell_hi;
    out.push_back({cur, seg_end, region});
    if (Compare(seg_end, end, n) == 0) return;
    uint16_t prefix = static_cast<uint16_t>(cur[0] << 8 | cur[1]);
    ++prefix;
    cur.fill(0);
    cur[0] = static_cast<uint8_t>(prefix >> 8);
    cur[1] = static_cast<uint8_t>(prefix & 0xff);
  }
}

void PutLE16(std::vector<uint8_t>& b, int64_t off, uint32_t v) {
  b[static_cast<size_t>(off)] = static_cast<uint8_t>(v);
  b[static_cast<size_t>(off) + 1] = static_cast<uint8_t>(v >> 8);
}

void PutBound(std::vector<uint8_t>& b, int64_t off, const Addr& a, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // IPv4 bounds are little-endian numbers; IPv6 bounds are stored in network order.
    b[static_cast<size_t>(off) + i] = n == 4 ? a[n - 1 - i] : a[i];
  }
}

}  // namespace

uint32_t GetLE32(const std::vector<uint8_t>& b, int64_t off) {
  const size_t o = static_cast<size_t>(off);
  return static_cast<uint32_t>(b.at(o)) | static_cast<uint32_t>(b.at(o + 1)) << 8 |
         static_cast<uint32_t>(b.at(o + 2)) << 16 | static_cast<uint32_t>(b.at(o + 3)) << 24;
}

void PutLE32(std::vector<uint8_t>& b, int64_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    b.at(static_cast<size_t>(off) + i) = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> BuildXdb(int family, const std::vector<XdbRange>& ranges,
                              const XdbOptions& options) {
  if (family != 4 && family != 6) throw std::invalid_argument("xdb builder: family 4 or 6");
  const size_t n = family == 4 ? 4 : 16;
  const int64_t entry_size = family == 4 ? 14 : 38;

  std::vector<Segment> segments;
  for (const XdbRange& r : ranges) {
    const Addr s = ParseAddr(family, r.start);
    const Addr e = ParseAddr(family, r.end);
    if (Compare(s, e, n) > 0) throw std::invalid_argument("xdb builder: start after end");
    SplitIntoCells(s, e, n, r.region, segments);
  }
  std::sort(segments.begin(), segments.end(),
            [n](const Segment& a, const Segment& b) { return Compare(a.start, b.start, n) < 0; });
  for (size_t i = 1; i < segments.size(); ++i) {
    if (Compare(segments[i - 1].end, segments[i].start, n) >= 0) {
      throw std::invalid_argument("xdb builder: overlapping ranges");
    }
  }

  // Zero-filled, so a cell slot still holding 0 means no entry has reached that cell yet.
  std::vector<uint8_t> out(static_cast<size_t>(kVectorEnd), 0);
  std::map<std::string, uint32_t> region_at;
  for (const Segment& s : segments) {
    // Region texts are laid out in sorted segment order, each text once. An empty region gets no
    // bytes and region offset 0.
    if (s.region.empty() || region_at.count(s.region) != 0) continue;
    region_at[s.region] = static_cast<uint32_t>(out.size());
    out.insert(out.end(), s.region.begin(), s.region.end());
  }

  const int64_t first_entry = static_cast<int64_t>(out.size());
  // Entry layout: start bound and end bound (n bytes each), a 2-byte region length, then a 4-byte
  // region offset. That makes 14 bytes for IPv4 and 38 for IPv6.
  out.resize(out.size() + segments.size() * static_cast<size_t>(entry_size), 0);
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const int64_t off = first_entry + static_cast<int64_t>(i) * entry_size;
    PutBound(out, off, s.start, n);
    PutBound(out, off + static_cast<int64_t>(n), s.end, n);
    PutLE16(out, off + 2 * static_cast<int64_t>(n), static_cast<uint32_t>(s.region.size()));
    PutLE32(out, off + 2 * static_cast<int64_t>(n) + 2, s.region.empty() ? 0 : region_at[s.region]);
    const int64_t cell = XdbCellOffset(s.start[0], s.start[1]);
    // Segments are sorted, so the first entry of a cell sets its first slot and each later one
    // overwrites the second slot. This leaves the offsets of the cell's first and last entry.
    // Entry offsets lie past kVectorEnd, so they are never 0.
    if (GetLE32(out, cell) == 0) PutLE32(out, cell, static_cast<uint32_t>(off));
    PutLE32(out, cell + 4, static_cast<uint32_t>(off));
  }

  PutLE16(out, 0, static_cast<uint32_t>(options.structure_version));
  PutLE16(out, 2, 1);
  PutLE32(out, 4, 1700000000);
  PutLE32(out, 8, static_cast<uint32_t>(first_entry));
  // Offset of the last entry, derived from the entry count.
  PutLE32(out, 12,
          static_cast<uint32_t>(first_entry +
                                (static_cast<int64_t>(segments.size()) - 1) * entry_size));
  // ip_version and runtime_ptr_bytes are taken from options as given, so tests can write headers
  // that disagree with the data.
  PutLE16(out, 16, static_cast<uint32_t>(options.ip_version < 0 ? family : options.ip_version));
  PutLE16(out, 18, static_cast<uint32_t>(options.runtime_ptr_bytes));
  return out;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked only after the write, so a file that could not be opened also ends up
  // here and throws.
  if (!f) throw std::runtime_error("xdb builder: cannot write " + path);
}

XdbTempDir::XdbTempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's writable
  // buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorkel-xdb-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

XdbTempDir::~XdbTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // Best effort: a leftover temp dir harms nothing.
}

}  // namespace vorkel::test_support
