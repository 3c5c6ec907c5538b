// File helpers of the config module: whole-file reads and the write-then-rename of the
// configuration and runtime settings files. Messages follow the system's "op path: reason".
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "config/config_internal.h"
#include "platform/fs/fs.h"

namespace vorkel::config::detail {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return platform::Errorf("%s %s: %s", op, path, strerror(err));
}

Result<void> WriteAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return platform::Ok();
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) { return platform::fs::ReadFile(path); }

Result<void> MkdirAll(const std::string& dir) { return platform::fs::MkdirAll(dir, 0755); }
std::string CleanPath(std::string_view path) { return platform::fs::Clean(path); }
std::string JoinPath(std::string_view a, std::string_view b) { return platform::fs::Join(a, b); }
bool FileExists(const std::string& path) { return platform::fs::Exists(path); }

Result<void> WriteFileViaTmp(const std::string& path, std::string_view bytes,
                             bool remove_tmp_on_rename_failure) {
  const std::string tmp = path + ".tmp";
  // The temporary file is created fresh, never reused: a leftover with a wider mode must not
  // carry these secrets into place. A directory in its place makes the create fail below.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return PathError("remove", tmp, errno);
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp, errno);
  Result<void> written = WriteAll(fd, tmp, bytes);
  if (written.ok() && ::fsync(fd) != 0) written = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && written.ok()) written = PathError("close", tmp, errno);
  if (!written.ok()) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = platform::Errorf("rename %s %s: %s", tmp, path, strerror(errno));
    if (remove_tmp_on_rename_failure) ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself must reach the disk before a caller goes on to remove what this file
  // now holds elsewhere (the settings moved out of config.json). Best effort: a directory
  // that cannot be synced changes nothing for a process that is merely killed.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return platform::Ok();
}

}  // namespace vorkel::config::detail
