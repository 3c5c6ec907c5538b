/*
 * Parses media-type strings and multipart/form-data bodies held whole in memory. ParseMultipart
 * walks the body from delimiter to delimiter and parses each part's header block into a Header. It
 * then reads Content-Disposition with ParseMediaType to decide whether the part is a form value, a
 * file, or skipped. Values are added under their names and files are grouped by field name, each
 * in body order.
 */
#include "platform/http/multipart_internal.h"

#include <cstring>

namespace vorkel::platform::http::detail {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Controls, space, DEL and higher bytes, and the listed separators are excluded, so "text/html" is
// not one token but each half is.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

// Reads a token or a quoted string at the front of `s`, advancing it.
bool ReadParamValue(std::string_view& s, std::string& out) {
  out.clear();
  // A quoted string: a backslash takes the next byte literally, so "a\"b" gives a"b, and `s` is
  // left just after the closing quote. A missing closing quote fails.
  if (!s.empty() && s.front() == '"') {
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (s[i] == '"') {
        s.remove_prefix(i + 1);
        return true;
      } else {
        out.push_back(s[i]);
      }
    }
    return false;
  }
  // A bare token runs to the next ';', and `s` is left at that ';' for the caller's loop.
  size_t end = s.find(';');
  std::string_view tok = Trim(s.substr(0, end));
  if (!IsToken(tok)) return false;
  out = std::string(tok);
  s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  return true;
}

// Keeps the last path element once trailing slashes are dropped: "x/y.txt" gives "y.txt", "dir/"
// gives "dir", and "/" alone stays "/". Only '/' separates elements.
std::string BaseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.empty() ? "/" : std::string(name);
}

Result<Header> ParsePartHeader(std::string_view block) {
  Header h;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    // Blank lines are skipped. A line without a colon, or starting with one, fails the whole body.
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error("multipart: NextPart: malformed MIME header line");
    }
    h.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return h;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType m;
  size_t semi = value.find(';');
  m.type = Lower(Trim(value.substr(0, semi)));
  size_t slash = m.type.find('/');
  // A type without a slash passes as a single token, and parameters are optional.
  if (m.type.empty() || !IsToken(m.type.substr(0, slash)) ||
      (slash != std::string::npos && !IsToken(m.type.substr(slash + 1)))) {
    return Error("mime: no media type");
  }
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi);
  while (!rest.empty()) {
    // Each pass starts at the ';' left by the previous value, or by the first find.
    rest.remove_prefix(1);  // ';'
    rest = Trim(rest);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return Error("mime: invalid media parameter");
    std::string name = Lower(Trim(rest.substr(0, eq)));
    if (!IsToken(name)) return Error("mime: invalid media parameter");
    rest = Trim(rest.substr(eq + 1));
    std::string v;
    if (!ReadParamValue(rest, v)) return Error("mime: invalid media parameter");
    rest = Trim(rest);
    if (!rest.empty() && rest.front() != ';') return Error("mime: invalid media parameter");
    // Names are lower-cased first, so a repeat in different case also fails.
    if (m.params.count(name) > 0) return Error("mime: duplicate parameter name");
    m.params[name] = std::move(v);
  }
  return m;
}

Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;
  MultipartForm form;
  size_t pos;
  // The first delimiter may open the body without a preceding CRLF; otherwise any text before
  // "\r\n--boundary" is skipped as preamble.
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    size_t found = body.find(delim);
    if (found == std::string_view::npos) return Error("multipart: NextPart: EOF");
    pos = found + delim.size();
  }
  while (true) {
    std::string_view rest = body.substr(pos);
    // "--" right after a delimiter marks the closing one, and everything after it is ignored.
    if (rest.substr(0, 2) == "--") return form;
    // Transport padding may follow a delimiter.
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos || !Trim(rest.substr(0, eol)).empty()) {
      return Error("multipart: NextPart: EOF");
    }
    rest.remove_prefix(eol + 2);
    size_t header_end = rest.find("\r\n\r\n");
    std::string_view header_block;
    // A part with no header lines starts with the blank line itself, so header_end 0 plus 2 skips
    // just that CRLF. Otherwise header_end is moved so that adding 2 lands past "\r\n\r\n".
    if (rest.substr(0, 2) == "\r\n") {
      header_end = 0;
    } else if (header_end == std::string_view::npos) {
      return Error("multipart: NextPart: EOF");
    } else {
      header_block = rest.substr(0, header_end);
      header_end += 2;
    }
    std::string_view content_start = rest.substr(header_end + 2);
    // Content ends at the next CRLF-delimiter, and that CRLF belongs to the delimiter, not to the
    // content. A missing next delimiter fails the body.
    size_t end = content_start.find(delim);
    if (end == std::string_view::npos) return Error("multipart: NextPart: EOF");
    auto header = ParsePartHeader(header_block);
    if (!header) return header.error();
    std::string_view content = content_start.substr(0, end);
    // pos is rebuilt as an offset into body from the view's pointer and lands right after the
    // delimiter.
    pos = static_cast<size_t>(content_start.data() - body.data()) + end + delim.size();

    std::string disposition = header->Get("Content-Disposition");
    // A part without Content-Disposition, without the form-data type, or without a non-empty name
    // is dropped without error.
    if (disposition.empty()) continue;
    auto media = ParseMediaType(disposition);
    if (!media || media->type != "form-data") continue;
    auto name = media->params.find("name");
    if (name == media->params.end() || name->second.empty()) continue;
    auto filename = media->params.find("filename");
    // An absent or empty filename makes the part a plain value, whatever its other headers say.
    if (filename == media->params.end() || filename->second.empty()) {
      form.values.Add(name->second, std::string(content));
      continue;
    }
    MultipartFile file;
    file.filename = BaseName(filename->second);
    file.header = std::move(*header);
    file.content = std::string(content);
    form.files[name->second].push_back(std::move(file));
  }
}

}  // namespace vorkel::platform::http::detail
