// Lexing of template files: text and the tokens of actions, with trim markers applied.
#include <charconv>

#include "platform/tmpl/tmpl_internal.h"

namespace vorkel::platform::tmpl::detail {
namespace {

// Whitespace inside actions and around trim markers is only these four bytes; form feed and
// vertical tab do not count, so "{{-\f" is not a trim marker.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Makes one forward pass over src_. Run cuts text at each "{{" and hands the action to LexAction,
// which calls LexToken once per token. pos_ and line_ are the shared cursor that every method
// advances, and Run moves tokens_ out, so a Lexer serves a single Run.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view src) : file_(file), src_(src) {}

  // trim_next carries a " -}}" from the previous action into the next text, and trim_left applies
  // a "{{- " to the text before it. Example: "a  {{- 1 -}}  b" gives text "a", then Left, Number
  // "1", Right, then text "b", then EOF.
  Result<std::vector<Token>> Run() {
    bool trim_next = false;
    while (true) {
      size_t open = src_.find("{{", pos_);
      std::string_view text =
          src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      const int text_line = line_;
      CountLines(text);
      // The dash must be followed by whitespace, so "{{-3}}" is an action holding the number -3,
      // not a trim marker. The size check keeps src_[open + 3] in range.
      const bool trim_left = open != std::string_view::npos && open + 3 < src_.size() &&
                             src_[open + 2] == '-' && IsSpace(src_[open + 3]);
      if (trim_next) text = TrimLeft(text);
      if (trim_left) text = TrimRight(text);
      if (!text.empty()) Emit(Token::kText, text_line, std::string(text));
      if (open == std::string_view::npos) break;
      // With a trim marker the cursor stops on the space after the dash, so the first token of
      // that action is not marked adjacent.
      pos_ = open + (trim_left ? 3 : 2);
      auto r = LexAction(trim_next);
      if (!r.ok()) return r.error();
    }
    Emit(Token::kEOF, line_, "");
    return std::move(tokens_);
  }

 private:
  Error Fail(int line, std::string_view what) {
    return Errorf("template: %s:%d: %s", file_, line, what);
  }

  void CountLines(std::string_view s) {
    for (char c : s) line_ += c == '\n';
  }

  void Emit(Token::Kind kind, int line, std::string text, bool adjacent = false) {
    Token t;
    t.kind = kind;
    t.line = line;
    t.text = std::move(text);
    t.adjacent = adjacent;
    tokens_.push_back(std::move(t));
  }

  // Lexes from pos_ (just past "{{" or "{{- ") to the closing delimiter.
  Result<void> LexAction(bool& trim_next) {
    const int start_line = line_;
    size_t p = pos_;
    while (p < src_.size() && IsSpace(src_[p])) ++p;
    if (src_.compare(p, 2, "/*") == 0) {
      size_t end = src_.find("*/", p + 2);
      if (end == std::string_view::npos) return Fail(start_line, "unclosed comment");
      CountLines(src_.substr(pos_, end - pos_));
      size_t q = end + 2;
      trim_next = false;
      if (src_.compare(q, 4, " -}}") == 0) {
        trim_next = true;
        q += 4;
      } else if (src_.compare(q, 2, "}}") == 0) {
        q += 2;
      } else {
        return Fail(line_, "comment ends before closing delimiter");
      }
      pos_ = q;
      return Ok();
    }
    Emit(Token::kLeft, start_line, "");
    while (true) {
      // Each pass skips whitespace, then tries a closing delimiter, then lexes one token. Whether
      // whitespace was skipped decides both the trimming close and the token's adjacent flag.
      const size_t before = pos_;
      while (pos_ < src_.size() && IsSpace(src_[pos_])) {
        line_ += src_[pos_] == '\n';
        ++pos_;
      }
      const bool spaced = pos_ != before;
      if (pos_ >= src_.size()) return Fail(start_line, "unclosed action");
      // Without whitespace before it, "-}}" is not a closer: the dash reaches LexToken and fails
      // as an unexpected character.
      if (spaced && src_.compare(pos_, 3, "-}}") == 0) {
        Emit(Token::kRight, line_, "");
        pos_ += 3;
        trim_next = true;
        return Ok();
      }
      if (src_.compare(pos_, 2, "}}") == 0) {
        Emit(Token::kRight, line_, "");
        pos_ += 2;
        trim_next = false;
        return Ok();
      }
      auto r = LexToken(!spaced);
      if (!r.ok()) return r;
    }
  }

  // Reads ".A.B" style chain elements at pos_.
  std::vector<std::string> Chain() {
    std::vector<std::string> fields;
    while (pos_ + 1 < src_.size() && src_[pos_] == '.' && IsIdentStart(src_[pos_ + 1])) {
      size_t q = pos_ + 1;
      while (q < src_.size() && IsIdentChar(src_[q])) ++q;
      fields.emplace_back(src_.substr(pos_ + 1, q - pos_ - 1));
      pos_ = q;
    }
    return fields;
  }

  // Branch order matters: a field chain is tried before a bare dot, and a dot followed by a digit
  // is left to the number branch, so ".5" becomes a number.
  Result<void> LexToken(bool adjacent) {
    const char c = src_[pos_];
    const int line = line_;
    if (c == '.' && pos_ + 1 < src_.size() && IsIdentStart(src_[pos_ + 1])) {
      Emit(Token::kField, line, "", adjacent);
      tokens_.back().fields = Chain();
      return Ok();
    }
    if (c == '.' && !(pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
      ++pos_;
      Emit(Token::kDot, line, ".", adjacent);
      return Ok();
    }
    if (c == '$') {
      size_t q = pos_ + 1;
      while (q < src_.size() && IsIdentChar(src_[q])) ++q;
      Emit(Token::kVar, line, std::string(src_.substr(pos_, q - pos_)), adjacent);
      pos_ = q;
      tokens_.back().fields = Chain();
      return Ok();
    }
    if (IsIdentStart(c)) {
      size_t q = pos_;
      while (q < src_.size() && IsIdentChar(src_[q])) ++q;
      Emit(Token::kIdent, line, std::string(src_.substr(pos_, q - pos_)), adjacent);
      pos_ = q;
      return Ok();
    }
    // Numbers are scanned loosely: letters, digits, dots and a sign right after e or E all join
    // the token. So "1e-3", "0x1F" and even "1.2.3" are single tokens whose syntax the parser
    // checks.
    if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && pos_ + 1 < src_.size() &&
                       (IsDigit(src_[pos_ + 1]) || src_[pos_ + 1] == '.'))) {
      size_t q = pos_ + 1;
      while (q < src_.size() &&
             (IsIdentChar(src_[q]) || src_[q] == '.' ||
              ((src_[q] == '-' || src_[q] == '+') && (src_[q - 1] == 'e' || src_[q - 1] == 'E'))))
        ++q;
      Emit(Token::kNumber, line, std::string(src_.substr(pos_, q - pos_)), adjacent);
      pos_ = q;
      return Ok();
    }
    if (c == '"' || c == '`') return LexString(c, adjacent);
    // ":=" comes before "=" so the longer operator wins.
    struct Punct {
      const char* text;
      Token::Kind kind;
    } static const kPuncts[] = {{":=", Token::kDeclare}, {"=", Token::kAssign},
                                {"(", Token::kLParen},   {")", Token::kRParen},
                                {"|", Token::kPipe},     {",", Token::kComma}};
    for (const Punct& p : kPuncts) {
      const size_t n = std::char_traits<char>::length(p.text);
      if (src_.compare(pos_, n, p.text) == 0) {
        pos_ += n;
        Emit(p.kind, line, p.text, adjacent);
        return Ok();
      }
    }
    return Fail(line, Sprintf("unexpected %q in command", std::string(1, c)));
  }

  Result<void> LexString(char quote, bool adjacent) {
    const int line = line_;
    std::string out;
    size_t q = pos_ + 1;
    for (;; ++q) {
      if (q >= src_.size()) return Fail(line, "unterminated quoted string");
      const char c = src_[q];
      if (c == quote) break;
      if (quote == '`') {
        line_ += c == '\n';
        out += c;
        continue;
      }
      if (c == '\n') return Fail(line, "unterminated quoted string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++q >= src_.size()) return Fail(line, "unterminated quoted string");
      switch (src_[q]) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case 'x':
        case 'u': {
          const size_t digits = src_[q] == 'x' ? 2 : 4;
          unsigned cp = 0;
          // Checks that all hex digits lie inside src_ before from_chars reads them; the next
          // check rejects a short or non-hex run.
          if (q + digits >= src_.size()) return Fail(line, "invalid escape in string");
          auto r = std::from_chars(src_.data() + q + 1, src_.data() + q + 1 + digits, cp, 16);
          if (r.ptr != src_.data() + q + 1 + digits) return Fail(line, "invalid escape in string");
          q += digits;
          if (digits == 2) {
            out += static_cast<char>(cp);
          } else if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return Fail(line, "invalid escape in string");
      }
    }
    pos_ = q + 1;
    Emit(Token::kString, line, std::move(out), adjacent);
    return Ok();
  }

  std::string file_;
  // A view of the caller's text: tokens copy what they keep, so the text need only outlive Run.
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

Result<std::vector<Token>> Lex(std::string_view file, std::string_view text) {
  return Lexer(file, text).Run();
}

}  // namespace vorkel::platform::tmpl::detail
