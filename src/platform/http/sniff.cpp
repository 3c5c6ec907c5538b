// Content sniffing for answers that name no Content-Type, after the WHATWG sniffing rules.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace vorkel::platform::http {
namespace {

// Only this many leading bytes are examined, so nothing past byte 512 can change the result.
constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// "<!DOCTYPE HTML" and friends: case-insensitive, after leading blanks, followed by a space
// or ">".
bool HasHTMLSignature(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(data[i])) ++i;
  // After the skipped blanks, the signature and one terminator byte must both fit: "<P" needs
  // three bytes left. The subtraction cannot wrap, because i never passes data.size().
  if (data.size() - i < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    char c = data[i + k];
    // Only the data byte is upper-cased, so every signature must be written in capitals: "
    // <html>" matches "<HTML".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != sig[k]) return false;
  }
  // The byte after the signature must be a space or '>', so "<BR>" fails "<B" (next byte 'R') but
  // matches "<BR".
  return IsTagTerminator(data[i + sig.size()]);
}

bool HasPrefix(std::string_view data, std::string_view prefix) {
  // substr clamps to the data's size, so data shorter than the prefix compares unequal instead of
  // throwing.
  return data.substr(0, prefix.size()) == prefix;
}

// Signature with a mask: bytes where the mask has 0 are not compared.
bool MaskedMatch(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Pattern bytes where the mask is zero are zero too, so any data byte matches there: bytes 4
    // to 7 of each masked entry are ignored.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // The first four bytes are read big-endian: 00 00 00 18 gives box = 24.
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // box must fit in the data, be a multiple of four, and have "ftyp" at bytes 4 to 7.
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // Tests three bytes at each four-byte step below box. With box = 24 it tests offsets 8, 16 and
  // 20, and skips 12.
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // The minor version.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool LooksBinary(std::string_view data) {
  for (unsigned char c : data) {
    // Tab, LF, FF, CR and 0x1B are let through, as are 0x7F and every byte above it, so UTF-8 text
    // is not taken as binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  static const char* const kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                      "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                      "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  // Checks run in a fixed order (HTML, XML, exact prefixes, masked patterns, MP4, then text or
  // binary), and the first match wins.
  for (const char* sig : kHTML) {
    if (HasHTMLSignature(data, sig)) return "text/html; charset=utf-8";
  }
  {
    size_t i = 0;
    while (i < data.size() && IsWhitespace(data[i])) ++i;
    // Like the HTML signatures, "<?xml" may follow leading whitespace; the later checks compare
    // from byte 0.
    if (HasPrefix(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  struct Exact {
    std::string_view prefix;
    const char* type;
  };
  using namespace std::string_view_literals;
  // The sv literals keep their embedded NUL bytes, which a plain const char* prefix would cut
  // short at the first zero.
  static const Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {".snd"sv, "audio/basic"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"ID3"sv, "audio/mpeg"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kExact) {
    if (HasPrefix(data, e.prefix)) return e.type;
  }
  struct Masked {
    std::string_view pattern;
    std::string_view mask;
    const char* type;
  };
  static const Masked kMasked[] = {
      {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
      {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
  };
  for (const Masked& m : kMasked) {
    if (MaskedMatch(data, m.pattern, m.mask)) return m.type;
  }
  if (IsMP4(data)) return "video/mp4";
  // With no control bytes found, the data counts as text; empty data reaches here and also gets
  // text/plain.
  if (!LooksBinary(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace vorkel::platform::http
