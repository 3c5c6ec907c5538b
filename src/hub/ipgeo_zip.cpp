// Unpacking the IP-database package and checking the xdb file it held, before either may
// replace the database in service.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "hub/ipgeo_upgrade.h"
#include "ipgeo/xdb.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"

namespace vorkel::hub {
namespace {

using platform::Error;
using platform::Result;

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which suits a read-only open.
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string ZipOpenError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// Copies the open entry into `fd`, at most the cap; the reader checks the CRC at the end.
Result<void> CopyEntry(zip_file_t* entry, int fd, const zip_stat_t& st) {
  // 64 KiB per read; the cap is checked after each read, so at most one buffer past the cap is
  // read before stopping.
  std::vector<char> buf(64 << 10);
  int64_t copied = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
    if (n < 0) return Error(zip_file_strerror(entry));
    if (n == 0) break;
    copied += n;
    // Whatever the header declares, the bytes decide.
    if (copied > kIpgeoXdbCap) return Error("xdb 过大");
    for (const char* p = buf.data(); n > 0;) {
      ssize_t w = ::write(fd, p, static_cast<size_t>(n));
      // On EINTR nothing was written, so the same bytes are retried.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return platform::Errorf("write: %s", std::strerror(errno));
      p += w;
      n -= w;
    }
  }
  // Compared only when the archive supplied a size.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && static_cast<uint64_t>(copied) != st.size) {
    return Error("Wrong size");  // a short or long entry whose CRC happened to pass
  }
  return platform::Ok();
}

}  // namespace

Result<void> extractIpgeoZipSingleXdb(const std::string& zip_path, const std::string& target,
                                      const std::string& name) {
  int code = 0;
  // The unique_ptr discards the archive on every return below.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &code));
  if (archive == nullptr) return platform::Errorf("打开 zip 失败: %s", ZipOpenError(code));
  if (zip_get_num_entries(archive.get(), 0) != 1) return Error("zip 内须恰好一个文件");
  const char* raw = zip_get_name(archive.get(), 0, ZIP_FL_ENC_RAW);
  // Backslashes are turned into slashes, so "dir\ip2region_v4.xdb" has the base name
  // "ip2region_v4.xdb".
  std::string entry_name = platform::ReplaceAll(raw == nullptr ? "" : raw, "\\", "/");
  size_t slash = entry_name.rfind('/');
  std::string base = slash == std::string::npos ? entry_name : entry_name.substr(slash + 1);
  if (base != name) return platform::Errorf("zip 内文件名须为 %s", name);
  // ".." anywhere in the entry name is refused, even inside the base name.
  if (platform::Contains(entry_name, "..")) return Error("非法路径");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), 0, 0, &st) != 0) return Error(zip_strerror(archive.get()));
  // A declared size over the cap fails before any byte is read; CopyEntry enforces the cap on the
  // bytes actually read.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > static_cast<uint64_t>(kIpgeoXdbCap)) {
    return Error("xdb 过大");
  }
  zip_file_t* entry = zip_fopen_index(archive.get(), 0, 0);
  if (entry == nullptr) return Error(zip_strerror(archive.get()));
  // The entry is written to "<target>.tmp" and renamed only when complete, so the target never
  // holds a partial file.
  const std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = platform::Errorf("open %s: %s", tmp, std::strerror(errno));
    zip_fclose(entry);
    return e;
  }
  Result<void> copied = CopyEntry(entry, fd, st);
  zip_fclose(entry);
  // A close failure replaces only a successful copy, so an earlier copy error is the one reported.
  if (::close(fd) != 0 && copied) {
    copied = platform::Errorf("close %s: %s", tmp, std::strerror(errno));
  }
  if (!copied) {
    (void)platform::fs::RemoveIfExists(tmp);
    return copied.error();
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = platform::Errorf("rename %s %s: %s", tmp, target, std::strerror(errno));
    (void)platform::fs::RemoveIfExists(tmp);
    return e;
  }
  return platform::Ok();
}

Result<void> verifyIpgeoXdb(const std::string& path, std::string_view kind) {
  auto check = [&]() -> Result<void> {
    auto file = ipgeo::File::Open(path);
    if (!file) return file.error();
    if (auto r = ipgeo::Verify(*file); !r) return r.error();
    auto header = ipgeo::LoadHeader(*file);
    if (!header) return header.error();
    auto version = ipgeo::VersionFromHeader(*header);
    if (!version) return version.error();
    const int want = kind == "v6" ? 6 : 4;
    if (version->Id != want) {
      return platform::Errorf("the file holds %s, not %s", version->Name, kind);
    }
    auto size = file->Size();
    if (!size) return size.error();
    // Index pointers must start past the header and the vector index, and the last segment index
    // must end within the file. For a file of size S, end may be at most S minus SegmentIndexSize.
    const int64_t first = ipgeo::kHeaderInfoLength + ipgeo::kVectorIndexLength;
    const int64_t start = header->StartIndexPtr, end = header->EndIndexPtr;
    if (start < first || end < start || end + version->SegmentIndexSize > *size) {
      return Error("index pointers outside the file");
    }
    auto content = ipgeo::LoadContent(*file);
    if (!content) return content.error();
    auto searcher = ipgeo::NewWithBuffer(*version, *content);
    if (!searcher) return searcher.error();
    // One lookup of an address in the file's family proves the searcher works; only its failure
    // matters, not the region it returns.
    auto found = (*searcher)->Search(want == 6 ? "2001:db8::1" : "1.0.0.1");
    if (!found) return found.error();
    return platform::Ok();
  };
  if (auto r = check(); !r) return platform::Errorf("IP 库文件无效: %v", r.error());
  return platform::Ok();
}

}  // namespace vorkel::hub
