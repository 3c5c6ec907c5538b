// Regular expressions in RE2 syntax with Go's regexp behaviour (leftmost-first matching,
// Go's rules for successive and empty matches, "$1"/"${name}" replacement templates).
// Subjects are made valid UTF-8 first (each invalid byte becomes U+FFFD), so "." and
// negated classes match everywhere; results are cut from that valid text.
// A Regexp is compiled once and is safe to use from many threads; keep patterns that the
// code fixes in a function-local static:
//   static const Regexp kStem = Regexp::MustCompile(`^[a-z0-9-]+$`);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace re2 {
class RE2;
}

namespace vorkel::platform::regex {

class Regexp {
 public:
  // Fails with Go's wording: "error parsing regexp: missing closing ): `(a`".
  static Result<Regexp> Compile(std::string_view pattern);
  // For patterns fixed in the code: a bad pattern is logged and the process aborts.
  static Regexp MustCompile(std::string_view pattern);

  // The whole subject matches.
  bool FullMatch(std::string_view s) const;
  // Some part of the subject matches (Go's MatchString).
  bool PartialMatch(std::string_view s) const;
  // The leftmost match, or "" when none.
  std::string Find(std::string_view s) const;
  // The leftmost match and its groups ([0] the match; "" for a group that took no part);
  // empty when there is no match.
  std::vector<std::string> FindSubmatch(std::string_view s) const;
  // Successive non-overlapping matches, at most `n` (all when n < 0).
  std::vector<std::string> FindAll(std::string_view s, int n = -1) const;
  std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view s, int n = -1) const;
  // Replaces every match by `repl` with "$1", "${1}", "$name", "${name}" expanded and "$$"
  // for a dollar sign (Go's ReplaceAllString).
  std::string ReplaceAll(std::string_view s, std::string_view repl) const;
  // Replaces every match by `repl` taken literally.
  std::string ReplaceAllLiteral(std::string_view s, std::string_view repl) const;

  int NumSubexp() const;
  const std::string& pattern() const { return pattern_; }

 private:
  Regexp() = default;
  // Calls `fn(groups)` for each successive match (Go's rules), at most `n` times.
  template <typename Fn>
  void EachMatch(std::string_view text, int n, Fn fn) const;

  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace vorkel::platform::regex
