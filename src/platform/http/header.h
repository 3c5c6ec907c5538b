// HTTP header maps.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/url.h"

namespace vorkel::platform::http {

// Query and form values: each key with its values in the order they arrived.
using Values = url::Values;

// A multi-valued header map. Names are case-insensitive: they are kept in canonical form
// ("content-type" becomes "Content-Type"), and every value of a name is kept in order, so
// several Set-Cookie lines survive. Not thread-safe.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Appends a value to `name`.
  void Add(std::string_view name, std::string value);
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Removes `name` and all its values.
  void Del(std::string_view name);
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  // All values of `name` (empty when absent).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }

  // Every name (canonical) with its values, in name order.
  const Map& entries() const { return map_; }

 private:
  std::vector<std::string>& Slot(std::string_view name);

  Map map_;
};

// "content-type" -> "Content-Type". A name holding a space or another character that is
// not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether `name` is a token, as a header field name must be: not empty, and only letters,
// digits and !#$%&'*+-.^_`|~.
bool ValidHeaderFieldName(std::string_view name);

}  // namespace vorkel::platform::http
