/*
 * Recognises package file names of the form `<code>-N.N.N.zip` and `<code>-N.N.N.zip.part` with a
 * small hand-written matcher. Caller-supplied names are cut to a base name before being joined
 * under the root. The same matchers feed both the allow-list behind otaSafeJoin and the filter in
 * scanOTAFiles, so a name that fails them is neither listed nor joinable. The numeric version
 * compare sets the listing order. Digests are streamed through SHA-256, and a single package file
 * is removed with timed retries.
 */
#include "hub/ota_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "config/official_hub.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/fs.h"

namespace vorkel::hub {
namespace {

using platform::Error;
using platform::Result;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes one run of digits followed by `sep`; false when either is missing.
bool EatNumber(std::string_view* s, std::string_view sep) {
  // n counts the leading digits; an empty run is refused, so ".1" does not match a number.
  size_t n = 0;
  while (n < s->size() && IsDigit((*s)[n])) ++n;
  // n never exceeds the size, so substr cannot throw; a separator missing at the end gives a
  // shorter view that compares unequal.
  if (n == 0 || s->substr(n, sep.size()) != sep) return false;
  s->remove_prefix(n + sep.size());
  return true;
}

// `rest` is "N.N.N" + suffix exactly.
bool MatchVersionAndSuffix(std::string_view rest, std::string_view suffix) {
  // Two dotted numbers are eaten first: for "1.20.3.zip" rest becomes "3.zip". The last number is
  // checked without a separator because the suffix follows it directly.
  if (!EatNumber(&rest, ".") || !EatNumber(&rest, ".")) return false;
  size_t n = 0;
  while (n < rest.size() && IsDigit(rest[n])) ++n;
  // The last run must be non-empty and the remainder must equal the suffix exactly, so
  // "1.2.3.zip.part" fails the ".zip" match and "1.2.3-rc.zip" fails both.
  return n > 0 && rest.substr(n) == suffix;
}

bool MatchPackage(std::string_view name, std::string_view suffix) {
  // The prefix is rebuilt from the configured code on each call and compared case-sensitively.
  const std::string prefix = config::OfficialProductCode() + "-";
  if (!platform::HasPrefix(name, prefix)) return false;
  return MatchVersionAndSuffix(name.substr(prefix.size()), suffix);
}

std::string_view StripSuffix(std::string_view s, std::string_view suffix) {
  // Only one trailing copy of the suffix is removed; a name without it comes back unchanged.
  if (platform::HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

// ExpectedSHA is the only optional key; every other field is written even when empty or zero.
platform::json::Value otaFileEntry::ToJSON() const {
  platform::json::Value v = platform::json::Value::Object();
  v.Set("filename", Filename)
      .Set("version", Version)
      .Set("edition", Edition)
      .Set("size_bytes", SizeBytes)
      .Set("modified_at", ModifiedAt)
      .Set("is_partial", IsPartial)
      .Set("verify_state", VerifyState);
  if (!ExpectedSHA.empty()) v.Set("expected_sha", ExpectedSHA);
  return v;
}

std::string filepathBaseSafe(std::string_view name) {
  // Backslashes become slashes first, so "a\\b.zip" also reduces to "b.zip". Trimming runs after
  // the cut, so spaces around the base name are dropped.
  std::string s = platform::ReplaceAll(name, "\\", "/");
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  return std::string(platform::TrimSpace(s));
}

bool IsCompleteOTAPackageName(std::string_view name) { return MatchPackage(name, ".zip"); }
bool IsPartialOTAPackageName(std::string_view name) { return MatchPackage(name, ".zip.part"); }

bool otaAllowedBasename(std::string_view name) {
  std::string base = filepathBaseSafe(name);
  // An empty base, as from input ending in a slash, is refused before the name patterns are tried.
  if (base.empty() || platform::Contains(base, "..")) return false;
  return IsCompleteOTAPackageName(base) || IsPartialOTAPackageName(base);
}

Result<std::string> otaProgramRoot() {
  char buf[PATH_MAX];
  // getcwd fails when the path does not fit in PATH_MAX or the directory is gone; the errno text
  // is carried in the error.
  if (getcwd(buf, sizeof buf) == nullptr) {
    return platform::Errorf("getwd: %s", std::strerror(errno));
  }
  return std::string(buf);
}

Result<std::string> otaSafeJoin(std::string_view root, std::string_view name) {
  if (!otaAllowedBasename(name)) return Error("invalid argument");
  std::string path = platform::fs::Join(root, filepathBaseSafe(name));
  // A second check after the allow-list: the parent of the joined path must equal the cleaned
  // root, so the result lies directly in root.
  if (platform::fs::Dir(path) != platform::fs::Clean(root)) return Error("invalid argument");
  return path;
}

Result<std::vector<otaFileEntry>> scanOTAFiles(const std::string& root) {
  // All names are read and the directory is closed before any stat, so the handle is not held
  // during per-file work.
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return platform::Errorf("open %s: %s", root, std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) names.emplace_back(e->d_name);
  closedir(dir);
  // Sorting by name gives a fixed starting order, which the stable sort below keeps for entries
  // that compare equal.
  std::sort(names.begin(), names.end());

  std::vector<otaFileEntry> out;
  for (const std::string& name : names) {
    bool partial = IsPartialOTAPackageName(name);
    if (!partial && !IsCompleteOTAPackageName(name)) continue;
    struct stat st {};
    // A matching name that is a directory, or that vanished since readdir, is skipped silently.
    if (stat(platform::fs::Join(root, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    otaFileEntry entry;
    entry.Filename = name;
    entry.Version = parseOTAVersionFromName(name);
    entry.SizeBytes = st.st_size;
    // Only whole seconds are kept, so two files written within one second tie on ModifiedAt.
    entry.ModifiedAt = st.st_mtim.tv_sec;
    entry.IsPartial = partial;
    out.push_back(std::move(entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const otaFileEntry& a, const otaFileEntry& b) {
    // Versions compare numerically, so 1.10.0 sorts above 1.9.0 (10 > 9), which a text compare
    // would get wrong.
    int c = otaSemVerCompare(a.Version, b.Version);
    if (c != 0) return c > 0;
    if (a.IsPartial == b.IsPartial) return a.ModifiedAt > b.ModifiedAt;
    return !a.IsPartial;
  });
  return out;
}

std::string parseOTAVersionFromName(std::string_view name) {
  std::string base = filepathBaseSafe(name);
  // ".part" is stripped before ".zip", so "x.zip.part" loses both. The version pattern is not
  // checked here, so any name with the prefix yields its remainder.
  std::string_view rest = StripSuffix(StripSuffix(base, ".part"), ".zip");
  const std::string prefix = config::OfficialProductCode() + "-";
  if (!platform::HasPrefix(rest, prefix)) return "";
  return std::string(rest.substr(prefix.size()));
}

std::vector<int64_t> otaSemVerParts(std::string_view text) {
  std::string_view s = platform::TrimSpace(text);
  if (platform::HasPrefix(s, "v")) s.remove_prefix(1);
  if (platform::HasPrefix(s, "V")) s.remove_prefix(1);
  size_t cut = s.find_first_of("-+");
  // Pre-release and build tails after the first '-' or '+' are cut, so "v1.2.3-beta" keeps
  // "1.2.3".
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  // An empty core yields {0}, which compares equal to "0" and to "0.0".
  if (s.empty()) return {0};
  std::vector<int64_t> parts;
  for (const std::string& piece : platform::Split(s, ".")) {
    std::string_view p = platform::TrimSpace(piece);
    int64_t v = 0;
    // Each piece contributes only its leading digits: "3rc" gives 3 and "rc" gives 0.
    for (size_t i = 0; i < p.size() && IsDigit(p[i]); ++i) {
      int d = p[i] - '0';
      // Tested before v*10+d, so the value stays within int64; a piece that would overflow becomes
      // 0 rather than being clamped.
      if (v > (INT64_MAX - d) / 10) {
        v = 0;
        break;
      }
      v = v * 10 + d;
    }
    parts.push_back(v);
  }
  return parts;
}

int otaSemVerCompare(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa = otaSemVerParts(a), pb = otaSemVerParts(b);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0" and is less than "1.2.1".
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0;
    int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

OTAFileDigest verifyOTAFileSHA256(const std::string& path, std::string_view expected) {
  auto digest = platform::crypto::Sha256File(path);
  // An unreadable file returns the default digest: ok false, hex empty.
  if (!digest) return {};
  OTAFileDigest out;
  out.hex = platform::crypto::HexEncode(*digest);
  out.ok = expected.empty() || platform::EqualFold(out.hex, expected);
  return out;
}

Result<void> DeleteOTAFile(std::string_view root, std::string_view name,
                           OTADeleteFailure* failure) {
  // Going through otaSafeJoin means only a package-named file directly in root can be removed.
  auto path = otaSafeJoin(root, name);
  if (!path) {
    if (failure != nullptr) *failure = OTADeleteFailure::kInvalidName;
    return path.error();
  }
  std::string last;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // Attempt k sleeps 60*k ms first, giving 60, 120, 180, 240 and 300 ms, about 900 ms in all.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(60 * attempt));
    if (unlink(path->c_str()) == 0) return platform::Ok();
    // errno is formatted at once, before another call can change it; only the last attempt's text
    // is returned.
    last = platform::Sprintf("remove %s: %s", *path, std::strerror(errno));
  }
  if (failure != nullptr) *failure = OTADeleteFailure::kRemove;
  return Error(last);
}

}  // namespace vorkel::hub
