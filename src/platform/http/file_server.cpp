/*
 * Serves regular files from disk over HTTP. FileServer and ServeFile both go through ServePath,
 * which opens the file once and checks that it is a regular file; with a root, it also checks that
 * the resolved location lies under that root. It then hands the open descriptor to ServeOpenFile.
 * ServeOpenFile applies the date preconditions, picks a content type, parses any Range header into
 * ByteRanges, and builds a 200, single-range 206 or multipart 206 body read with pread.
 * StripPrefix rewrites the request path around a nested handler.
 */
#include "platform/http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/fs/fs.h"

namespace vorkel::platform::http {
namespace {

// One requested span, already clipped to the file; `length` is at least 1 for every range
// ParseRange emits.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  // The inclusive form used in Content-Range: start 20 and length 80 of a 100-byte file give
  // "bytes 20-99/100".
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts only unsigned decimal digits. The 18-digit cap keeps v * 10 from overflowing int64_t, so
// longer numbers are refused rather than wrapped.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

enum class RangeStatus { kOk, kInvalid, kNoOverlap };

// Reads a Range header ("bytes=0-9,20-"). An empty header gives no ranges.
RangeStatus ParseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (s.empty()) return RangeStatus::kOk;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeStatus::kInvalid;
  s.remove_prefix(kPrefix.size());
  // A range lying wholly past the end is dropped, not fatal; the result becomes kNoOverlap only
  // when no range at all survives.
  bool no_overlap = false;
  // Each comma-separated entry is trimmed and empty entries are skipped, so "bytes=0-9,,20-" reads
  // as two ranges. For size 100, "0-9" gives start 0 length 10 and "20-" gives start 20 length 80.
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeStatus::kInvalid;
      std::string_view first = TrimSpace(ra.substr(0, dash));
      std::string_view last = TrimSpace(ra.substr(dash + 1));
      ByteRange r;
      int64_t v = 0;
      if (first.empty()) {
        // A suffix range: the last n bytes; none of them (n = 0, or an empty file) selects
        // nothing.
        if (!ParseInt(last, v)) return RangeStatus::kInvalid;
        // A suffix longer than the file is clamped and serves all of it: "-500" on 100 bytes gives
        // start 0 length 100, while "-30" gives start 70 length 30.
        if (v > size) v = size;
        if (v == 0) {
          no_overlap = true;
        } else {
          r.start = size - v;
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        if (!ParseInt(first, v)) return RangeStatus::kInvalid;
        if (v >= size) {
          no_overlap = true;
        } else {
          r.start = v;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            // A last position before the first is malformed, not merely unsatisfiable. An end past
            // the file is clipped, so "90-200" on 100 bytes gives start 90 length 10.
            if (!ParseInt(last, v) || r.start > v) return RangeStatus::kInvalid;
            if (v >= size) v = size - 1;
            r.length = v - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeStatus::kNoOverlap;
  return RangeStatus::kOk;
}

// 30 random bytes written as 60 lowercase hex digits, so the boundary is unlikely to appear inside
// the file content of the multipart body.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xff;
    b.push_back(kHex[v >> 4]);
    b.push_back(kHex[v & 15]);
  }
  return b;
}

// Owns the descriptor: it is closed once in the destructor, and copying is forbidden so it cannot
// be closed twice.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads `length` bytes at `offset`; false on a read error or a file that shrank.
  bool ReadAt(int64_t offset, int64_t length, std::string& out) const {
    // Bytes are appended after whatever `out` already holds, which lets the multipart builder read
    // each range straight into the body it is assembling.
    size_t base = out.size();
    out.resize(base + static_cast<size_t>(length));
    int64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd_, out.data() + base + done, static_cast<size_t>(length - done),
                          offset + done);
      // pread does not move the file offset, so several reads of one File need no seek. EINTR
      // retries, and a zero return means the file ended before `length` bytes.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += n;
    }
    return true;
  }

 private:
  int fd_;
};

// Maps an errno from open or fstat to the response: a missing entry or a non-directory on the path
// gives 404, permission gives 403, anything else gives 500.
void WriteOpenError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    WriteError(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    WriteError(w, "403 Forbidden", 403);
  } else {
    WriteError(w, "500 Internal Server Error", 500);
  }
}

enum class Cond { kNone, kTrue, kFalse };

// kFalse means the file changed after the given date (mtime 200, header 100), which ServeOpenFile
// answers with 412. An unparsable date is ignored.
Cond CheckIfUnmodifiedSince(const Request& r, int64_t mtime) {
  std::string v = r.header.Get("If-Unmodified-Since");
  if (v.empty()) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse means not modified: mtime 100 and If-Modified-Since 100 give kFalse and a 304. Only GET
// and HEAD take part.
Cond CheckIfModifiedSince(const Request& r, int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  // A validator of the entity tag kind takes precedence, and files carry none.
  if (r.header.Has("If-None-Match")) return Cond::kNone;
  std::string v = r.header.Get("If-Modified-Since");
  if (v.empty()) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// A Range request is honoured only while If-Range names the current modification time.
bool RangeStillValid(const Request& r, int64_t mtime) {
  // Without If-Range the range always applies. A date that does not parse, or that differs from
  // mtime by even a second, makes the whole file be served instead.
  std::string v = r.header.Get("If-Range");
  if (v.empty()) return true;
  auto t = ParseHTTPDate(v);
  return t && *t == mtime;
}

void ServeOpenFile(ResponseWriter& w, const Request& r, std::string_view name, const File& file,
                   int64_t size, int64_t mtime) {
  Header& h = w.header();
  // Set before the precondition checks so that 304 and 412 responses carry it too.
  if (mtime > 0) h.Set("Last-Modified", FormatHTTPDate(mtime));
  if (CheckIfUnmodifiedSince(r, mtime) == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  if (CheckIfModifiedSince(r, mtime) == Cond::kFalse) {
    // A 304 carries no body, so body-describing headers a caller may have set are removed.
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    w.WriteHeader(304);
    return;
  }
  std::string ctype;
  // A Content-Type already set by the caller wins. Otherwise the extension decides, and failing
  // that the first 512 bytes of content do.
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      std::string head;
      if (!file.ReadAt(0, std::min<int64_t>(size, 512), head)) {
        WriteError(w, "500 Internal Server Error", 500);
        return;
      }
      ctype = DetectContentType(head);
    }
    h.Set("Content-Type", ctype);
  } else {
    ctype = h.Get("Content-Type");
  }

  std::vector<ByteRange> ranges;
  std::string range_header = r.header.Get("Range");
  // A failed If-Range clears the header, which ParseRange then reads as no ranges, giving a plain
  // 200.
  if (!range_header.empty() && !RangeStillValid(r, mtime)) range_header.clear();
  switch (ParseRange(range_header, size, ranges)) {
    case RangeStatus::kOk:
      break;
    case RangeStatus::kNoOverlap:
      if (size == 0) {
        // Some clients send a Range with every request; an empty file is simply served.
        ranges.clear();
        break;
      }
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeStatus::kInvalid:
      WriteError(w, "invalid range", 416);
      return;
  }
  // total also counts overlapping ranges, so "0-99,0-99" on a 100-byte file sums to 200 and the
  // file is served whole.
  int64_t total = 0;
  for (const ByteRange& ra : ranges) total += ra.length;
  // More bytes asked than the file holds: a broken or hostile client, serve it whole.
  if (total > size) ranges.clear();

  int status = 200;
  std::string body;
  const bool want_body = r.method != "HEAD";
  int64_t send_size = size;
  bool ok = true;
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(size));
    if (want_body) ok = file.ReadAt(ranges[0].start, ranges[0].length, body);
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = RandomBoundary();
    // The multipart body is built even for HEAD, reading the file, because Content-Length must
    // equal its exact size.
    std::string multipart;
    for (size_t i = 0; i < ranges.size() && ok; ++i) {
      // Each part after the first begins with CRLF before the boundary, and the closing delimiter
      // ends with "--".
      multipart += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      multipart += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      multipart += "Content-Type: " + ctype + "\r\n\r\n";
      ok = file.ReadAt(ranges[i].start, ranges[i].length, multipart);
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    send_size = static_cast<int64_t>(multipart.size());
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    if (want_body) body = std::move(multipart);
  } else if (want_body) {
    ok = file.ReadAt(0, size, body);
  }
  // A failed or short read answers 500. A Content-Range set for a 206 is removed first so that it
  // does not describe the error body.
  if (!ok) {
    h.Del("Content-Range");
    WriteError(w, "500 Internal Server Error", 500);
    return;
  }
  h.Set("Accept-Ranges", "bytes");
  // When the caller has set an encoding, the length on the wire is not known here, so
  // Content-Length is left out.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(status);
  if (want_body) w.Write(body);
}

// Whether the opened file lies under `root_real` (a resolved path) once every symbolic
// link on its way is followed: a link under the root must not serve what lies outside it.
bool OpenedUnder(int fd, const std::string& root_real) {
  // The kernel's link for the descriptor names the path the open actually reached after following
  // symbolic links, so the check covers the opened file rather than the requested name.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string_view at(buf, static_cast<size_t>(n));
  // A prefix compare plus a separator check: root "/srv/www" accepts "/srv/www/a" and "/srv/www",
  // but not "/srv/wwwx".
  if (root_real == "/") return true;
  return at.substr(0, root_real.size()) == root_real &&
         (at.size() == root_real.size() || at[root_real.size()] == '/');
}

// `root` non-empty: the file must resolve to a place below it.
void ServePath(ResponseWriter& w, const Request& r, const std::string& file_path,
               std::string_view name, const std::string& root = "") {
  // A NUL byte would cut the path short at c_str() and open a different file than the one named.
  if (file_path.find('\0') != std::string::npos) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  // O_NONBLOCK: opening a FIFO placed under the root must not hang the worker.
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    WriteOpenError(w, errno);
    return;
  }
  File file(fd);
  if (!root.empty()) {
    // The root is resolved on every request, so a link in the root path itself is followed before
    // comparing.
    char* resolved = ::realpath(root.c_str(), nullptr);
    const bool inside = resolved != nullptr && OpenedUnder(fd, resolved);
    std::free(resolved);
    if (!inside) {
      WriteError(w, "404 page not found", 404);
      return;
    }
  }
  // fstat on the open descriptor describes the same file that was checked and that will be read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    WriteOpenError(w, errno);
    return;
  }
  // Directories, devices, FIFOs and sockets all answer 404.
  if (!S_ISREG(st.st_mode)) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  ServeOpenFile(w, r, name, file, static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec));
}

}  // namespace

// Only a dot after the last slash counts: "dir.d/file" has no extension, and "a/B.CSS" gives
// ".css" after lower-casing.
std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/x-wav"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // The whole suffix from the last dot must match a table entry exactly, so ".tar.gz" is read as
  // ".gz", and ".htaccess" finds nothing.
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "";
}

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    // The cleaned rooted path is appended to the root and is also passed as the name whose
    // extension decides the content type.
    std::string clean = fs::Clean("/" + r.path);
    // With no root, the current directory is served, and "." is passed as the root for the
    // containment check.
    std::string full = root.empty() ? "." + clean : root + clean;
    ServePath(w, r, full, clean, root.empty() ? "." : root);
  };
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& file_path) {
  ServePath(w, r, file_path, file_path);
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view path = r.path;
    std::string_view raw = r.raw_path;
    // When raw_path is set it must also carry the prefix, so the inner handler sees both forms
    // consistently stripped.
    bool path_ok = path.substr(0, prefix.size()) == prefix;
    bool raw_ok = raw.empty() || raw.substr(0, prefix.size()) == prefix;
    if (!path_ok || !raw_ok) {
      NotFound(w, r);
      return;
    }
    // Swapped in place and restored: a copy of the request would copy its body.
    std::string inner_path(path.substr(prefix.size()));
    std::string inner_raw = raw.empty() ? "" : std::string(raw.substr(prefix.size()));
    // After next returns, the second pair of swaps puts the original path and raw path back.
    std::swap(r.path, inner_path);
    std::swap(r.raw_path, inner_raw);
    next(w, r);
    std::swap(r.path, inner_path);
    std::swap(r.raw_path, inner_raw);
  };
}

}  // namespace vorkel::platform::http
