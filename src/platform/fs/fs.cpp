/*
 * Reads and writes whole files through POSIX descriptors, creates and removes directories, queries
 * file status, and handles slash-separated paths purely as text. Failures become Go-style errors
 * from PathError, with the errno message lower-cased by ErrnoText. WriteFileAtomic stages data in
 * a uniquely named sibling file through WriteAll and renames it into place, and MkdirAll climbs
 * the path with Dir. Join and Dir both pass their results through Clean.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace vorkel::platform::fs {
namespace {

// Go spells system errors in lower case: "no such file or directory".
std::string ErrnoText(int err) {
  std::string msg = std::strerror(err);
  // Only the first letter is lowered, and only when the second is not also a capital, so a message
  // opening with an acronym keeps it: "No such file or directory" becomes "no such file or
  // directory".
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      (msg.size() < 2 || !(msg[1] >= 'A' && msg[1] <= 'Z'))) {
    msg[0] = static_cast<char>(msg[0] + 32);
  }
  return msg;
}

// Go's PathError text: "<op> <path>: <error>".
Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

// write may take fewer bytes than asked, so the loop skips what was taken and repeats until
// nothing is left; an interrupted call retries, and any other error stops at once, leaving the
// bytes already written in the file.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string RandomSuffix() {
  // Each thread seeds its own generator once, so no state is shared between threads; the suffix is
  // a decimal number below one billion.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng() % 1000000000);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  int fd = -1;
  // With O_EXCL, open fails with EEXIST when the name is taken, so a collision just draws a new
  // suffix, and any other open error ends the call. After 100 collisions the last name is reported
  // as existing.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return PathError("open", tmp, errno);
  }
  if (fd < 0) return PathError("open", tmp, EEXIST);
  Result<void> r = WriteAll(fd, data, tmp);
  if (r.ok() && ::fsync(fd) != 0) r = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && r.ok()) r = PathError("close", tmp, errno);
  if (r.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    r = Errorf("rename %s %s: %s", tmp, path, ErrnoText(errno));
  }
  if (!r.ok()) ::unlink(tmp.c_str());
  return r;
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  Result<void> r = WriteAll(fd, data, path);
  if (::close(fd) != 0 && r.ok()) r = PathError("close", path, errno);
  return r;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Recursion climbs through Dir until it reaches ".", "/" or a fixed point, then creates on the
  // way back: "a/b/c" creates "a", then "a/b", then "a/b/c".
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    Result<void> r = MkdirAll(parent, mode);
    if (!r.ok()) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Lost a race with another creator, or "x/." style paths: fine when it is a directory.
    if (IsDir(path)) return Ok();
    return PathError("mkdir", path, err);
  }
  return Ok();
}

Result<void> RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  // unlink on a directory fails with EISDIR on some systems and EPERM on others, so both fall back
  // to rmdir; a non-empty directory then fails with rmdir's error.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return Ok();
  }
  return PathError("remove", path, errno);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<FileTime> ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec),
                  static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Splitting on every slash gives empty elements for doubled or trailing slashes, and these are
  // skipped. Example: "a//b/./../c/" collects "a" and "b", pops "b" at "..", then adds "c", giving
  // "a/c".
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) { return Join(a, b, ""); }

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string joined;
  for (std::string_view e : {a, b, c}) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // Example: Join("a", "", "../b") joins to "a/../b" and cleans to "b"; a later absolute element
  // gets no special treatment, so Join("a", "/b") gives "a/b".
  return joined.empty() ? "" : Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeping the final slash lets Clean turn "/x" into "/" rather than "": "a/b/c" becomes "a/b",
  // and "x" becomes ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace vorkel::platform::fs
