/*
 * Implements the case-insensitive Header map on top of a std::map keyed by canonical names. Every
 * accessor goes through WithKey, which uses the given name directly when it is already canonical
 * and otherwise builds the canonical key once. As a result, lookups and inserts always agree on
 * one spelling per name.
 */
#include "platform/http/header.h"

namespace vorkel::platform::http {
namespace {

// The token characters: letters, digits and the listed punctuation; any other byte, such as a
// space or ':', is not a token character.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A letter at the start or after '-' is upper-cased and every other letter lower-cased, so
// "x-FOO-bar" gives "X-Foo-Bar". A name with any non-token byte is kept as is and is stored and
// found under that exact spelling.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// Whether CanonicalHeaderKey would return `name` unchanged; most names arrive that way, so
// they are looked up without building a key.
bool IsCanonical(std::string_view name) {
  // Mirrors CanonicalHeaderKey step by step, so the two never disagree about which names need
  // rewriting.
  bool upper = true;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return true;
  }
  for (unsigned char c : name) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

template <typename F>
decltype(auto) WithKey(std::string_view name, F&& f) {
  if (IsCanonical(name)) return f(name);
  // `key` lives until f returns. The callers' lambdas return references into map_ or copies, never
  // views of key.
  const std::string key = CanonicalHeaderKey(name);
  return f(std::string_view(key));
}

}  // namespace

std::vector<std::string>& Header::Slot(std::string_view name) {
  return WithKey(name, [this](std::string_view key) -> std::vector<std::string>& {
    auto it = map_.find(key);
    // Creates an empty value list on first use, so Add and Set can insert without a separate
    // existence check.
    if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>()).first;
    return it->second;
  });
}

void Header::Add(std::string_view name, std::string value) {
  Slot(name).push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& list = Slot(name);
  list.clear();
  list.push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  WithKey(name, [this](std::string_view key) {
    auto it = map_.find(key);
    if (it != map_.end()) map_.erase(it);
  });
}

std::string Header::Get(std::string_view name) const {
  return WithKey(name, [this](std::string_view key) -> std::string {
    auto it = map_.find(key);
    // A name present with an empty list reads the same as an absent one.
    if (it == map_.end() || it->second.empty()) return "";
    return it->second.front();
  });
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  // A static empty vector lets an absent name be returned by reference without inserting it.
  static const std::vector<std::string> kEmpty;
  return WithKey(name, [this](std::string_view key) -> const std::vector<std::string>& {
    auto it = map_.find(key);
    return it == map_.end() ? kEmpty : it->second;
  });
}

bool Header::Has(std::string_view name) const {
  return WithKey(name, [this](std::string_view key) { return map_.find(key) != map_.end(); });
}

}  // namespace vorkel::platform::http
