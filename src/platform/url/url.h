// URLs and query strings with Go's net/url rules: parse and reassemble, query parse and
// encode (sorted keys), query and path escaping (upper-case hex). Pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorkel::platform::url {

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;
};

// scheme:opaque?query#fragment or scheme://userinfo@host/path?query#fragment.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // encoded opaque data
  std::optional<Userinfo> user;
  std::string host;      // host or host:port, "[v6]:port" with brackets
  std::string path;      // decoded
  std::string raw_path;  // encoded path hint, only when it differs from the default escaping
  bool omit_host = false;
  bool force_query = false;
  std::string raw_query;  // without '?'
  std::string fragment;   // decoded
  std::string raw_fragment;

  // Reassembles the URL (Go's URL.String).
  std::string String() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without port or brackets, and the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // path?query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
};

// Parses an absolute or relative URL. Errors read like Go's:
//   parse "http://[::1": missing ']' in host
//   parse "%zz": invalid URL escape "%zz"
Result<URL> Parse(std::string_view raw);

// Query values: keys in byte order, each key's values in the order they came.
class Values {
 public:
  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // All values of `key` (empty when none).
  const std::vector<std::string>& All(std::string_view key) const;
  // "a=1&a=2&b=x+y": keys sorted, QueryEscape on keys and values.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2". Pairs with a bad escape or a ";" are skipped and the first such
// problem is returned in *error (when error is non-null); the rest are kept, as Go does.
Values ParseQuery(std::string_view query, std::optional<Error>* error = nullptr);
// Strict form: fails on the first problem.
Result<Values> ParseQueryStrict(std::string_view query);

// Query component escaping: space as "+", only A-Z a-z 0-9 - _ . ~ unescaped.
std::string QueryEscape(std::string_view s);
// Decodes %XX and "+" as space. Fails with `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Path segment escaping: also escapes "/", ";", ",", "?"; space as "%20".
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace vorkel::platform::url
