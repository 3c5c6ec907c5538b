// Unicode-aware text helpers over UTF-8 strings, with Go's rules: an invalid byte is one
// U+FFFD wherever characters are counted or compared, white space is Unicode White_Space.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at the start of `s` (non-empty). Sets *size to the bytes used; an
// invalid or truncated sequence gives U+FFFD with *size 1.
char32_t DecodeRune(std::string_view s, size_t* size);
// Appends the UTF-8 form of `r` (surrogates and values past U+10FFFF become U+FFFD).
void AppendRune(std::string* out, char32_t r);

bool IsValidUTF8(std::string_view s);
// `s` with each invalid byte replaced by U+FFFD (one per byte, as Go's []rune does).
std::string ToValidUTF8(std::string_view s);
// Characters in `s`; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// True for the Unicode White_Space characters (tab, LF, VT, FF, CR, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Removes leading / trailing bytes found in `cutset` (ASCII cut sets only).
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

// The first `n` characters of `s` (invalid bytes count as one and are kept as they are).
std::string_view CutRunes(std::string_view s, size_t n);
// The longest prefix of at most `n` bytes that does not split a valid character.
std::string_view CutBytesAtBoundary(std::string_view s, size_t n);

// Unicode simple lower-casing (Latin-1, Latin Extended-A and Additional, Greek, Cyrillic,
// Armenian, full-width Latin; other characters stay). Invalid bytes are kept.
char32_t ToLowerRune(char32_t r);
std::string ToLower(std::string_view s);
std::string ToLowerASCII(std::string_view s);
// Case-insensitive equality under simple Unicode case folding (as Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
// Go's strings.Split: an empty `sep` splits into characters; "" gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Replaces every non-overlapping `from` (non-empty) by `to`, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Escapes the five characters HTML gives meaning to: & ' < > " (as &amp; &#39; &lt; &gt; &#34;).
std::string EscapeHTML(std::string_view s);

}  // namespace vorkel::platform
