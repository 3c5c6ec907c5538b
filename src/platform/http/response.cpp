/*
 * Implements the in-memory Recorder and the reply helpers. Recorder fixes the status and a copy of
 * the headers on the first WriteHeader, and Write forces a 200 header first. Redirect resolves a
 * relative target against the request path and cleans it with fs::Clean, keeping the query and any
 * trailing slash. It percent-escapes non-ASCII bytes for the Location header and, for GET, writes
 * a small link escaped with HTMLEscape.
 */
#include "platform/http/response.h"


#include "platform/fs/fs.h"

namespace vorkel::platform::http {
namespace {

// Replaces the five characters that are special in HTML, so the URL in the redirect body cannot
// break out of the href attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Each byte from 0x80 up becomes "%" and two uppercase hex digits (0xC3 gives "%C3"); ASCII bytes,
// spaces included, pass through unchanged.
std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// True when `url` names a scheme or a host, so it is not resolved against the request.
bool HasSchemeOrHost(std::string_view url) {
  // "//host/path" names a host without a scheme.
  if (url.substr(0, 2) == "//") return true;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  // A "/", "?" or "#" before the colon puts the colon in the path or query: "/a:b" is relative.
  if (scheme.find_first_of("/?#") != std::string_view::npos) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; later ones may also be digits, "+", "-" or ".". So
    // "1a:x" is relative and "a1:x" has a scheme.
    if (!alpha && (i == 0 || !other)) return false;
  }
  return true;
}

}  // namespace

void Recorder::WriteHeader(int status) {
  // Only the first call counts; a later status is dropped.
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  // Snapshot: header changes made after this line reach header_ but not result_header().
  sent_header_ = header_;
}

void Recorder::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool BodyAllowedForStatus(int status) {
  // 1xx, 204 and 304 responses carry no body.
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  // The body is replaced by the message, so a Content-Length set earlier would no longer fit it.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_in, int status) {
  std::string url(url_in);
  if (!HasSchemeOrHost(url)) {
    if (url.empty() || url.front() != '/') {
      // The last segment of the request path is replaced: path "/a/b" with url "c" gives "/a/c".
      // An empty path counts as "/".
      std::string old = r.path.empty() ? "/" : r.path;
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is split off so that cleaning does not touch it; it is appended again unchanged.
    size_t q = url.find('?');
    if (q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Cleaning can drop a trailing slash. If url was "/a/b/" and cleaning yields "/a/b", the slash
    // is put back to give "/a/b/".
    bool trailing = !url.empty() && url.back() == '/';
    url = fs::Clean(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Header& h = w.header();
  // Checked before anything is set. When the caller chose a Content-Type, Redirect adds neither a
  // type nor a body.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  // HEAD gets the HTML type too but, below, no body.
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

// Modifies the writer's header map, so it takes effect only before the status is written.
void SetCookie(ResponseWriter& w, const Cookie& cookie) { AddSetCookie(w.header(), cookie); }

}  // namespace vorkel::platform::http
