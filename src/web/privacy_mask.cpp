/*
 * Produces partly hidden forms of text, user names, e-mail addresses, IP addresses and URLs,
 * working on decoded characters so multi-byte text is never cut mid-character. maskKeepEnds is the
 * shared core: it keeps a given number of leading and trailing characters around "***". Each
 * public mask picks those counts by kind and length, and the domain and host helpers apply it
 * label by label. PrivacyHTML selects a mask by kind and wraps the masked and full values, each
 * HTML-escaped, in nested spans.
 */
#include "web/privacy_mask.h"

#include <vector>

#include "platform/base/text.h"

namespace vorkel::web {
namespace {

using platform::Contains;
using platform::Split;
using platform::TrimSpace;

// Each element holds one decoded character, re-encoded; `n` is the byte length that DecodeRune
// consumed, so the loop always advances.
std::vector<std::string> Runes(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t n = 0;
    char32_t r = platform::DecodeRune(s, &n);
    std::string one;
    platform::AppendRune(&one, r);
    out.push_back(std::move(one));
    s.remove_prefix(n);
  }
  return out;
}

std::string maskKeepEnds(std::string_view text, int head, int tail) {
  if (head < 0) head = 0;
  if (tail < 0) tail = 0;
  std::vector<std::string> r = Runes(TrimSpace(text));
  size_t n = r.size();
  if (n == 0) return "";
  auto h = static_cast<size_t>(head);
  auto t = static_cast<size_t>(tail);
  // With room to hide something, head and tail are kept: "alexander" with 2 and 1 gives "al***r".
  if (n > h + t) {
    std::string out;
    for (size_t i = 0; i < h; ++i) out += r[i];
    out += "***";
    for (size_t i = n - t; i < n; ++i) out += r[i];
    return out;
  }
  // Otherwise nothing is kept past the first character: "ab" with 2 and 0 gives "a***", and a
  // single character gives "*".
  if (n == 1) return "*";
  return r[0] + "***";
}

std::string maskEmailDomain(std::string_view domain) {
  domain = TrimSpace(domain);
  if (domain.empty()) return "***";
  std::vector<std::string> labels = Split(domain, ".");
  // A domain with no dot keeps one character: "localhost" gives "l***".
  if (labels.size() == 1) return maskKeepEnds(labels[0], 1, 0);
  std::string last = labels.back();
  labels.pop_back();
  // Everything but the last label is masked as one string: "mail.example.org" masks "mail.example"
  // to "ma***" and returns "ma***.org".
  return maskKeepEnds(platform::Join(labels, "."), 2, 0) + "." + last;
}

bool netParseIPLite(std::string_view text) {
  if (text.empty()) return false;
  std::vector<std::string> parts = Split(text, ".");
  if (parts.size() != 4) return false;
  for (const std::string& p : parts) {
    if (p.empty()) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

std::string maskURLHost(std::string_view host) {
  host = TrimSpace(host);
  if (host.empty()) return "***";
  // Bracketed IPv6 hosts are hidden completely.
  if (host.front() == '[' && host.back() == ']') return "[***]";
  if (netParseIPLite(host)) return MaskIP(host);
  std::vector<std::string> labels = Split(host, ".");
  if (labels.size() == 1) return maskKeepEnds(labels[0], 2, 0);
  for (size_t i = 0; i + 1 < labels.size(); ++i) labels[i] = maskKeepEnds(labels[i], 2, 0);
  return platform::Join(labels, ".");
}

std::string maskByKind(std::string_view kind, std::string_view text) {
  if (kind == "ip") return MaskIP(text);
  if (kind == "url") return MaskDisplayURL(text);
  if (kind == "email") return MaskEmail(text);
  if (kind == "username") return MaskUsername(text);
  return MaskText(text);
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The kept ends grow with length: 1 character gives "*", "ab" gives "a***", "abcd" gives "a***d",
// and "abcdef" gives "ab***f".
std::string MaskText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  size_t n = platform::RuneCount(t);
  if (n == 1) return "*";
  if (n == 2) return maskKeepEnds(t, 1, 0);
  if (n <= 4) return maskKeepEnds(t, 1, 1);
  return maskKeepEnds(t, 2, 1);
}

std::string MaskUsername(std::string_view text) { return MaskText(TrimSpace(text)); }

std::string MaskEmail(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  size_t at = t.rfind('@');
  // rfind splits at the last "@"; with no "@", or one at either end, the value is masked as plain
  // text.
  if (at == std::string_view::npos || at == 0 || at == t.size() - 1) return MaskText(t);
  return maskKeepEnds(t.substr(0, at), 2, 0) + "@" + maskEmailDomain(t.substr(at + 1));
}

std::string MaskIP(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  // A colon with no dot is treated as IPv6, and the first two groups are kept: "2001:db8::1" gives
  // "2001:db8:****".
  if (Contains(t, ":") && !Contains(t, ".")) {
    std::vector<std::string> parts = Split(t, ":");
    return parts[0] + ":" + parts[1] + ":****";
  }
  std::vector<std::string> parts = Split(t, ".");
  if (parts.size() == 4) return parts[0] + ".***.***." + parts[3];
  return MaskText(t);
}

std::string MaskDisplayURL(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  std::string scheme;
  bool has_scheme = false;
  std::string_view rest = t;
  if (size_t p = t.find("://"); p != std::string_view::npos) {
    scheme = platform::ToLower(t.substr(0, p));
    has_scheme = true;
    rest = t.substr(p + 3);
  }
  std::string_view hostport = rest;
  bool has_path = false;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    has_path = slash + 1 < rest.size();
  }
  if (size_t q = hostport.find_first_of("?#"); q != std::string_view::npos) {
    hostport = hostport.substr(0, q);
  }
  hostport = TrimSpace(hostport);
  if (hostport.empty()) return MaskText(t);

  std::string_view host = hostport;
  std::string_view port;
  // Only a colon right after "]" marks a port: "[::1]:8080" splits into "[::1]" and ":8080";
  // without one, the whole bracketed text is the host.
  size_t bracket = hostport.rfind(']');
  if (bracket != std::string_view::npos) {
    if (bracket + 1 < hostport.size() && hostport[bracket + 1] == ':') {
      host = hostport.substr(0, bracket + 1);
      port = hostport.substr(bracket + 1);
    }
  } else if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon);
  }

  std::string out;
  if (has_scheme) out = scheme + "://";
  out += maskURLHost(host);
  out += port;
  if (has_path || rest.find_first_of("?#") != std::string_view::npos) out += "/***";
  return out;
}

std::string PrivacyHTML(std::string_view kind_in, std::string_view text_in) {
  std::string_view text = TrimSpace(text_in);
  if (text.empty()) return "";
  // The kind is lowercased, defaults to "text", and is escaped because it is placed into attribute
  // values.
  std::string kind = platform::ToLower(TrimSpace(kind_in));
  if (kind.empty()) kind = "text";
  std::string masked = maskByKind(kind, text);
  std::string k = EscapeHTML(kind);
  return "<span class=\"vk-privacy vk-privacy--" + k + "\" data-privacy-kind=\"" + k +
         "\" tabindex=\"0\" title=\"悬停显示完整\"><span class=\"vk-privacy__mask\">" +
         EscapeHTML(masked) + "</span><span class=\"vk-privacy__full\">" + EscapeHTML(text) +
         "</span></span>";
}

// Text and safe HTML are returned untrimmed; only the default text form of other values is
// trimmed.
std::string privacyString(const platform::tmpl::Value& value) {
  using Kind = platform::tmpl::Value::Kind;
  switch (value.kind()) {
    case Kind::kNull: return "";
    case Kind::kText:
    case Kind::kSafeHTML: return value.text();
    default: return std::string(TrimSpace(value.ToString()));
  }
}

}  // namespace vorkel::web
