/*
 * Wraps RE2 so that matching follows Go's regexp rules. Every public method first builds a
 * Subject, so RE2 only ever sees valid UTF-8, and every returned string is cut from that repaired
 * text. Compile creates one immutable RE2 object that copies of a Regexp share through re_.
 * FindAll and FindAllSubmatch walk successive matches through EachMatch. ReplaceAll and
 * ReplaceAllLiteral use ReplaceLoop with a callback that appends either the expanded template
 * (Expand) or the literal text.
 */
#include "platform/regex/regex.h"

#include <re2/re2.h>

#include <cstdlib>
#include <map>

#include "platform/base/log.h"
#include "platform/base/text.h"

namespace vorkel::platform::regex {
namespace {

// Holds the valid-UTF-8 form of a subject, copying only when it must.
class Subject {
 public:
  // view_ points either into the caller's string or into fixed_, so a Subject must stay in place
  // and outlive every StringPiece cut from view().
  explicit Subject(std::string_view s) {
    if (IsValidUTF8(s)) {
      view_ = s;
    } else {
      fixed_ = ToValidUTF8(s);
      view_ = fixed_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string fixed_;
  std::string_view view_;
};

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// A group that took no part in the match has a null data pointer; it becomes an empty view, so
// ToStrings gives "" for it.
std::string_view View(const re2::StringPiece& p) {
  return p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size());
}

// Gives the byte length of the UTF-8 sequence at pos, as DecodeRune reports it, so that stepping
// past an empty match never splits a character. At or past the end it gives 1, which lets the
// search position move beyond text.size() and end the loops.
size_t RuneWidthAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 1;
  size_t n;
  DecodeRune(text.substr(pos), &n);
  return n;
}

// Bytes of 0x80 and up count as name bytes, so a non-ASCII group name in UTF-8 is taken whole.
bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Go's template expansion of "$1", "${name}", "$$".
void Expand(std::string* out, std::string_view tmpl, const std::vector<re2::StringPiece>& groups,
            const std::map<int, std::string>& names) {
  // Each pass copies the text before the next '$' and handles one reference; once no '$' is left,
  // the rest is appended after the loop.
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out->append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out->push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view rest = tmpl;
    bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    size_t i = 0;
    while (i < rest.size() && IsNameByte(rest[i])) ++i;
    // A bare "$" or an unclosed "${" keeps the dollar as text, and scanning goes on after it:
    // "${x" emits "$", then the next pass finds no dollar and appends "{x".
    if (i == 0 || (brace && (i >= rest.size() || rest[i] != '}'))) {
      out->push_back('$');  // malformed: the dollar is plain text
      continue;
    }
    std::string_view name = rest.substr(0, i);
    // Without braces the name is the longest run of name bytes, so "$1x" names a group called "1x"
    // rather than group 1 followed by "x"; with no such group it expands to nothing.
    tmpl = rest.substr(i + (brace ? 1 : 0));
    long num = 0;
    for (char c : name) {
      // A name counts as a number only when every byte is a digit; the 100000000 cap stops num
      // from overflowing and sends longer digit runs to the name lookup.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // A leading zero, as in "01", is not a group number and is looked up as a name.
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      // std::map iterates indexes in ascending order, so the lowest-numbered group with this name
      // wins.
      for (const auto& [index, group_name] : names) {
        if (group_name == name) {
          num = index;
          break;
        }
      }
    }
    // An unknown name, or an index past the last group, expands to nothing.
    if (num >= 0 && static_cast<size_t>(num) < groups.size()) {
      out->append(View(groups[static_cast<size_t>(num)]));
    }
  }
  out->append(tmpl);
}

// Go's wording of RE2's parse error codes.
const char* ErrorText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "internal error";
  }
}

std::vector<std::string> ToStrings(const std::vector<re2::StringPiece>& groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const re2::StringPiece& g : groups) out.emplace_back(View(g));
  return out;
}

}  // namespace

// set_log_errors(false) keeps RE2 from logging the bad pattern itself; error_arg is the part of
// the pattern that RE2 blames.
Result<Regexp> Regexp::Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(Piece(pattern), options);
  if (!re->ok()) {
    return Errorf("error parsing regexp: %s: `%s`", ErrorText(re->error_code()), re->error_arg());
  }
  Regexp out;
  out.pattern_ = std::string(pattern);
  out.re_ = std::move(re);
  return out;
}

Regexp Regexp::MustCompile(std::string_view pattern) {
  Result<Regexp> re = Compile(pattern);
  if (!re) {
    Logf("regexp: Compile(%q): %v", pattern, re.error());
    std::abort();
  }
  return std::move(*re);
}

// RE2 does not count group 0, which is why the group vectors are sized NumSubexp() + 1.
int Regexp::NumSubexp() const { return re_->NumberOfCapturingGroups(); }

bool Regexp::FullMatch(std::string_view s) const {
  Subject subject(s);
  return re2::RE2::FullMatch(Piece(subject.view()), *re_);
}

bool Regexp::PartialMatch(std::string_view s) const {
  Subject subject(s);
  return re2::RE2::PartialMatch(Piece(subject.view()), *re_);
}

// Gives "" both for no match and for an empty match; FindSubmatch tells them apart by its empty
// vector.
std::string Regexp::Find(std::string_view s) const {
  std::vector<std::string> m = FindSubmatch(s);
  return m.empty() ? std::string() : m[0];
}

std::vector<std::string> Regexp::FindSubmatch(std::string_view s) const {
  Subject subject(s);
  // Slot 0 receives the whole match, and each further slot receives one capturing group.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(NumSubexp()) + 1);
  re2::StringPiece text = Piece(subject.view());
  if (!re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
    return {};
  }
  return ToStrings(groups);
}

template <typename Fn>
void Regexp::EachMatch(std::string_view text, int n, Fn fn) const {
  // groups is reused for every match, so fn must copy what it needs before the next Match
  // overwrites it.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(NumSubexp()) + 1);
  re2::StringPiece piece = Piece(text);
  // An empty match right after the previous match does not count (Go's rule).
  size_t pos = 0;
  long prev_end = -1;
  // The loop ends after n accepted matches (n == 0 gives none), when pos passes the end, or when
  // no further match exists.
  for (int found = 0; (n < 0 || found < n) && pos <= text.size();) {
    if (!re_->Match(piece, pos, text.size(), re2::RE2::UNANCHORED, groups.data(),
                    static_cast<int>(groups.size()))) {
      break;
    }
    // groups[0] points into text because piece wraps the same bytes, so the pointer difference is
    // the match's byte offset.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    bool accept = true;
    // With end == pos the match is empty at pos; the search then steps one rune so that the same
    // match is not found again. An empty match found beyond pos first sets pos to its place; the
    // next search finds it again, and it is dropped because it starts at prev_end. For "a*" on
    // "baaac" this trace accepts "" at 0, "aaa" at 1..4, skips the empty match at 4 and accepts ""
    // at 5.
    if (end == pos) {
      if (static_cast<long>(start) == prev_end) accept = false;
      pos += RuneWidthAt(text, pos);
    } else {
      pos = end;
    }
    prev_end = static_cast<long>(end);
    if (accept) {
      fn(groups);
      ++found;
    }
  }
}

std::vector<std::string> Regexp::FindAll(std::string_view s, int n) const {
  Subject subject(s);
  std::vector<std::string> out;
  EachMatch(subject.view(), n,
            [&](const std::vector<re2::StringPiece>& g) { out.emplace_back(View(g[0])); });
  return out;
}

std::vector<std::vector<std::string>> Regexp::FindAllSubmatch(std::string_view s, int n) const {
  Subject subject(s);
  std::vector<std::vector<std::string>> out;
  EachMatch(subject.view(), n,
            [&](const std::vector<re2::StringPiece>& g) { out.push_back(ToStrings(g)); });
  return out;
}

namespace {

// Go's ReplaceAll loop: the replacement is skipped for an empty match that abuts the
// previous match.
template <typename Repl>
std::string ReplaceLoop(const re2::RE2& re, std::string_view text, Repl repl) {
  // last_end marks how much of text has been copied to out; search is where the next match may
  // start.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  re2::StringPiece piece = Piece(text);
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  while (search <= text.size()) {
    if (!re.Match(piece, search, text.size(), re2::RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      break;
    }
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(last_end, start - last_end));
    // An empty match that abuts the previous match is dropped, except at offset 0 where last_end
    // is still 0. Example: "a*" with "X" on "baaac" gives "XbXcX": X at 0, "b", X for "aaa", no X
    // for the empty match at 4, "c", X at 5.
    if (end > last_end || start == 0) repl(&out, groups);
    last_end = end;
    // After an empty match at search the next search starts one rune on; after a longer match it
    // starts at the match's end.
    size_t width = RuneWidthAt(text, search);
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  out.append(text.substr(last_end));
  return out;
}

}  // namespace

std::string Regexp::ReplaceAll(std::string_view s, std::string_view repl) const {
  Subject subject(s);
  // The name map belongs to the RE2 object, which re_ keeps alive for the whole call.
  const std::map<int, std::string>& names = re_->CapturingGroupNames();
  return ReplaceLoop(*re_, subject.view(),
                     [&](std::string* out, const std::vector<re2::StringPiece>& g) {
                       Expand(out, repl, g, names);
                     });
}

// repl is appended as it stands, with no "$" processing.
std::string Regexp::ReplaceAllLiteral(std::string_view s, std::string_view repl) const {
  Subject subject(s);
  return ReplaceLoop(
      *re_, subject.view(),
      [&](std::string* out, const std::vector<re2::StringPiece>&) { out->append(repl); });
}

}  // namespace vorkel::platform::regex
