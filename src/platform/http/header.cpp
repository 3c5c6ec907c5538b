#include "platform/http/header.h"

namespace vorkel::platform::http {
namespace {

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

void Header::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& list = map_[CanonicalHeaderKey(name)];
  list.clear();
  list.push_back(std::move(value));
}

void Header::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

std::string Header::Get(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  static const std::vector<std::string> kEmpty;
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? kEmpty : it->second;
}

bool Header::Has(std::string_view name) const {
  return map_.count(CanonicalHeaderKey(name)) > 0;
}

}  // namespace vorkel::platform::http
