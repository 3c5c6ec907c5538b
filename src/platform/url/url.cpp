/*
 * Parses URL text into a URL value and rebuilds text from one, with percent-escaping rules chosen
 * per URL part by a Mode. Parse cuts off the fragment first. ParseNoFragment then takes off the
 * scheme, query, authority (userinfo and host, via ParseAuthority and ParseHost) and path,
 * unescaping each part in its own mode. Encoded path and fragment text is kept in raw_path and
 * raw_fragment only when re-escaping the decoded value would not give it back. String, EscapedPath
 * and RequestURI go the other way, and reuse those raw forms while they still decode to the
 * current fields. Values keeps query keys in an ordered map, so Encode writes keys sorted, and
 * ParseQuery fills it from "a=1&b=2" text.
 */
#include "platform/url/url.h"

#include "platform/base/format.h"

namespace vorkel::platform::url {
namespace {

// Selects which bytes Escape leaves alone and which extra checks Unescape applies; each URL part
// is escaped and unescaped with its own mode.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check IsHex first, so any byte that is neither a digit nor 'a'..'f' is taken to be
// 'A'..'F'.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// True when byte c must be written as %XX in this mode. The checks run in order: ASCII letters and
// digits never escape; host and zone modes keep sub-delimiters, quotes and brackets; '-', '_', '.'
// and '~' never escape; the reserved set depends on mode; fragment mode keeps four more;
// everything else escapes, including space and every byte of 0x80 or above.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Keeps ':' and the brackets, which host text such as "[::1]:80" contains.
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // '/' stays literal in kPath but becomes %2F in kPathSegment, and kQueryComponent escapes
      // this whole set. In host or zone mode, '/', '?' and '@' reach the default branch, break out
      // and are escaped by the final return.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

// Writes each byte that ShouldEscape flags as '%' plus two upper-case hex digits; in
// query-component mode a space becomes '+' instead. Example: "a b/c" in kPathSegment gives
// "a%20b%2Fc".
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble, then low nibble: byte 0x2F gives '2', then 'F'.
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Errorf("invalid URL escape %s", QuoteGo(s)); }

// Works in two passes. The first only validates, so a bad escape anywhere fails before any output
// is built. The second decodes, and relies on the first having proved that every '%' is followed
// by two hex digits.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // A truncated escape at the end is reported as the text that remains, because substr stops
      // at the end: "ab%4" reports "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // A host may escape only non-ASCII bytes, and "%25" for IPv6 zones.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      // A zone escape must decode to a byte that a host may hold unescaped, or to a space, unless
      // it is the "%25" text itself. "%41" decodes to a letter and passes; "%2F" decodes to '/'
      // and fails.
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    // Literal ASCII in a host or zone must be a byte ShouldEscape keeps, so "exa mple" fails on
    // the space; bytes of 0x80 and above are not checked here.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Errorf("invalid character %s in host name", QuoteGo(s.substr(i, 1)));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Checks that already-encoded text could be reused verbatim in this mode. The listed
// sub-delimiters and '%' are accepted as they are, and any other byte must be one that
// ShouldEscape would leave alone. The hex digits after '%' are not checked here.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Accepts "" or ':' followed by digits only; a bare ":" passes, and the number has no length or
// range limit.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Allows unreserved characters, sub-delimiters, ':', '%' and '@'. An '@' can reach here because
// ParseAuthority splits at the last '@'.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Validates and unescapes the host, which may still carry ":port". For a bracketed literal, the
// text after the last ']' must be a port. A "%25" zone inside the brackets is unescaped under zone
// rules, and the pieces before and after it under host rules. Example: "[fe80::1%25en0]:8080"
// splits into "[fe80::1", "%25en0" (decoding to "%en0") and "]:8080", joined as
// "[fe80::1%en0]:8080".
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Errorf("invalid port %s after host", QuoteGo(colon_port));
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      Result<std::string> h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      Result<std::string> h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2.error();
      Result<std::string> h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Errorf("invalid port %s after host", QuoteGo(colon_port));
    }
  }
  // Bracketed hosts without a zone also end here, and the brackets and port are unescaped together
  // under host rules.
  return Unescape(host, Mode::kHost);
}

// Splits at the last '@', so a username or password may hold '@'. The host is parsed first, so a
// bad host is reported even when the userinfo is bad too. user is set only when an '@' is present,
// and password_set only when a ':' is, so "u:@h" keeps an empty password apart from "u@h".
Result<void> ParseAuthority(std::string_view authority, URL* u) {
  size_t at = authority.rfind('@');
  Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u->host = *host;
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  Userinfo ui;
  size_t colon = userinfo.find(':');
  // With no ':', substr(0, npos) takes the whole userinfo; otherwise the first ':' splits it, so
  // any later colons belong to the password.
  Result<std::string> name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  ui.username = *name;
  if (colon != std::string_view::npos) {
    Result<std::string> pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    ui.password = *pass;
    ui.password_set = true;
  }
  u->user = ui;
  return Ok();
}

// Splits off a scheme: letters first, then letters, digits, "+", "-", ".".
Result<std::string_view> GetScheme(std::string_view raw, std::string_view* rest) {
  *rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      // A leading ':' is an error rather than a relative path.
      if (i == 0) return Error("missing protocol scheme");
      *rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    break;
  }
  return std::string_view();
}

// Each step narrows rest: control bytes are rejected over the whole text, then the scheme, query
// and authority are removed in turn, and what remains is the path.
Result<void> ParseNoFragment(std::string_view raw, URL* u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  // A bare "*" becomes the path and nothing else is parsed.
  if (raw == "*") {
    u->path = '*';
    return Ok();
  }
  std::string_view rest;
  Result<std::string_view> scheme = GetScheme(raw, &rest);
  if (!scheme) return scheme.error();
  // Lower-cases ASCII letters only.
  for (char c : *scheme) u->scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  size_t q = rest.find('?');
  // A single trailing '?' sets force_query, so String can give back "x?" with an empty query.
  // Otherwise the first '?' splits, so "x?a?" keeps "a?" as raw_query, which stays encoded.
  if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
    u->force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading '/', the rest is opaque, as in "mailto:a@b", and is stored
  // without path decoding.
  if (rest.empty() || rest[0] != '/') {
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return Ok();
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  bool has_slashes = rest.substr(0, 2) == "//";
  // Authority follows "//" when there is a scheme, or in scheme-less text unless it starts "///",
  // so "///a" alone is a path. The authority ends at the next '/', which starts the path; with no
  // '/', the path is empty.
  if ((!u->scheme.empty() || rest.substr(0, 3) != "///") && has_slashes) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    Result<void> r = ParseAuthority(authority.substr(0, slash), u);
    if (!r) return r;
  } else if (!u->scheme.empty() && !rest.empty() && rest[0] == '/') {
    u->omit_host = true;
  }
  Result<std::string> path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u->path = *path;
  // raw_path is kept only when the input's encoding differs from Escape's. "/a%2Fb" decodes to
  // "/a/b", which would re-escape as "/a/b", so the original text is stored.
  if (Escape(u->path, Mode::kPath) != rest) u->raw_path = std::string(rest);
  return Ok();
}

void SplitHostPort(std::string_view host_port, std::string* host, std::string* port) {
  std::string_view h = host_port;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    *port = std::string(h.substr(colon + 1));
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
}

}  // namespace

// The fragment is cut at the first '#' before anything else, so a '#' never reaches the query or
// path. Errors from the main part quote only the text before '#'; fragment errors quote the whole
// input.
Result<URL> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  URL out;
  Result<void> r = ParseNoFragment(u, &out);
  if (!r) return Errorf("parse %s: %w", QuoteGo(u), r.error());
  if (hash == std::string_view::npos) return out;
  std::string_view frag = raw.substr(hash + 1);
  Result<std::string> f = Unescape(frag, Mode::kFragment);
  if (!f) return Errorf("parse %s: %w", QuoteGo(raw), f.error());
  out.fragment = *f;
  // Same rule as raw_path: the original is stored only when it differs from the default escaping.
  if (Escape(out.fragment, Mode::kFragment) != frag) out.raw_fragment = std::string(frag);
  return out;
}

// Reuses raw_path only while it is a valid encoding that still decodes to path, so a changed path
// gets a fresh escape. "*" is returned as it is, because Escape would turn it into "%2A".
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    Result<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    Result<std::string> f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

// Builds the text in a fixed order: scheme and ':'; then either opaque, or the "//userinfo@host"
// authority and the escaped path; then '?' and raw_query, which is not re-escaped; then '#' and
// the escaped fragment.
std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        // "//" is written only when something follows it, so a bare "http:" with empty host and
        // path stays "http:".
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += Escape(user->username, Mode::kUserPassword);
          if (user->password_set) buf.append(1, ':').append(Escape(user->password, Mode::kUserPassword));
          buf += '@';
        }
        if (!host.empty()) buf += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // A host followed by a relative path needs a '/' between them: host "h" with path "p" gives
    // "//h/p".
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // A colon in the first segment would read as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  // force_query writes the '?' even when raw_query is empty.
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

// SplitHostPort turns "[::1]:80" into host "::1" and port "80", and "[::1]" into "::1" with no
// port.
std::string URL::Hostname() const {
  std::string h, p;
  SplitHostPort(host, &h, &p);
  return h;
}

// Empty when host has no trailing ":digits"; a trailing bare ':' also gives an empty port.
std::string URL::Port() const {
  std::string h, p;
  SplitHostPort(host, &h, &p);
  return p;
}

// Opaque text is used as it is, prefixed with "scheme:" when it starts with "//". Otherwise the
// escaped path is used, and an empty path becomes "/". The query is appended just as String
// appends it.
std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = '/';
  } else if (result.substr(0, 2) == "//") {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

// Returns "" both for a missing key and for a key whose list is empty.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::Set(std::string_view key, std::string value) {
  // Replaces all values of key with this single one.
  m_[std::string(key)] = {std::move(value)};
}

void Values::Add(std::string_view key, std::string value) {
  // operator[] creates an empty list for a new key, so the first Add starts that list.
  m_[std::string(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// Missing keys share one static empty vector. For a present key the reference points into the map,
// so a later Del of that key leaves it dangling.
const std::vector<std::string>& Values::All(std::string_view key) const {
  static const std::vector<std::string> kEmpty;
  auto it = m_.find(key);
  return it == m_.end() ? kEmpty : it->second;
}

// Walks keys in byte order and writes one "k=v" per value, joined by '&'; a key with an empty list
// adds nothing. {b:["x y"], a:["1","2"]} gives "a=1&a=2&b=x+y".
std::string Values::Encode() const {
  std::string buf;
  for (const auto& [key, values] : m_) {
    std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      if (!buf.empty()) buf += '&';
      buf += k;
      buf += '=';
      buf += QueryEscape(v);
    }
  }
  return buf;
}

// Splits on '&' only. A pair containing ';' is skipped, empty pairs are ignored, and a pair
// without '=' gets an empty value. Only the first error is recorded, and parsing goes on past
// every bad pair: "a=1&&b;c=2&a=%zz&d" yields a=["1"] and d=[""], along with the semicolon error.
Values ParseQuery(std::string_view query, std::optional<Error>* error) {
  Values out;
  const auto note = [&](Error e) {
    if (error && !error->has_value()) *error = std::move(e);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    Result<std::string> key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      note(key.error());
      continue;
    }
    Result<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    out.Add(*key, std::move(*value));
  }
  return out;
}

// On any problem, the parsed values are discarded and the first error is returned.
Result<Values> ParseQueryStrict(std::string_view query) {
  std::optional<Error> error;
  Values v = ParseQuery(query, &error);
  if (error) return *error;
  return v;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

// Segment mode also escapes '/', ';', ',' and '?', unlike the kPath mode that Parse uses.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace vorkel::platform::url
