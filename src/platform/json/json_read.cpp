// Parsing on nlohmann's SAX interface, and the member accessors.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/text.h"
#include "platform/json/json.h"

namespace vorkel::platform::json {

// Builds our ordered Value tree from nlohmann's events, keeping duplicate members as they
// come (the accessors decide which one counts, as Go does).
class ValueBuilder {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  // Each SAX callback returns true to let parsing go on; a false return stops sax_parse, which
  // then reports failure back to Parse.
  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value(b)); }
  bool number_integer(int64_t v) { return Add(Value(v)); }
  // nlohmann reports every non-negative integer here, so values that fit int64 are stored as kInt
  // and GetInt accepts them: 42 becomes kInt, while 18446744073709551615 stays kUint.
  bool number_unsigned(uint64_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Add(Value(static_cast<int64_t>(v)));
    }
    return Add(Value(v));
  }
  // The literal text is kept in s_ so that KindName can name it in type errors, e.g. "number 1.5".
  // For a double, AsString returns this raw text.
  bool number_float(double d, const std::string& raw) {
    Value v(d);
    v.s_ = raw;  // kept for messages: "number 1.5"
    return Add(std::move(v));
  }
  bool string(std::string& s) { return Add(Value(std::move(s))); }
  // Refusing binary values stops the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Push(Value::Object()); }
  // The key waits in the slot of the innermost open object until its value arrives, and Add then
  // consumes it. keys_ is never empty here, because keys only occur inside an object.
  bool key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return Pop(); }
  bool start_array(std::size_t) { return Push(Value::Array()); }
  bool end_array() { return Pop(); }
  // The tag is cut up to and including "] ", and "json: " is put in front. The stored message
  // becomes Parse's error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (HasPrefix(what, "[json.exception.")) {
      size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = "json: " + std::string(what);
    return false;
  }

  // Moves the document out, so it is meant to be called once, after a successful parse.
  Value TakeRoot() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Bounds the size of stack_: Push refuses to open a container while 1000 are already open.
  static constexpr size_t kMaxDepth = 1000;

  // Attaches a finished value: with nothing open it becomes the root, in an array it is appended,
  // and in an object it is paired with the pending key. A duplicate key adds a second member and
  // replaces nothing.
  bool Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().kind_ == Value::Kind::kArray) {
      stack_.back().items_.push_back(std::move(v));
    } else {
      stack_.back().members_.push_back(Member{std::move(keys_.back()), std::move(v)});
    }
    return true;
  }
  // Every open container gets a matching empty key slot, so stack_ and keys_ always have the same
  // length.
  bool Push(Value v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  // The closed container's own key slot is popped before Add, so Add pairs it with the parent's
  // pending key rather than with its own last key.
  bool Pop() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return Add(std::move(v));
  }

  // root_ is the finished document, stack_ holds the open containers with the innermost last,
  // keys_ holds one pending key per open container, and error_ is set by parse_error or by Push.
  Value root_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::string error_;
};

namespace {

// Go's names for the JSON kinds in type errors.
std::string KindName(const Value& v) {
  // Integers are named with their decimal value and doubles with the raw literal kept by
  // number_float. The default branch names every other kind "null".
  switch (v.kind()) {
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
    case Value::Kind::kInt:
      return "number " + std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return "number " + std::to_string(v.AsUint());
    case Value::Kind::kDouble:
      return "number " + v.AsString();
    default:
      return "null";
  }
}

// GetString on a member "n" holding 5 gives "json: cannot unmarshal number into field "n" of type
// string". GetInt into an int holding 1.5 keeps the literal: "number 1.5 into field "n" of type
// int".
Error TypeError(const Value& v, std::string_view key, std::string_view type) {
  std::string kind = KindName(v);
  // Like Go, name the literal only when a number does not fit a numeric field.
  bool numeric_type = type == "int" || type == "int64" || type == "float64";
  if (HasPrefix(kind, "number ") && !numeric_type) kind = "number";
  return Errorf("json: cannot unmarshal %s into field %q of type %s", kind, key, type);
}

// Applies `fn` to every member Go would decode into the field `key`, in order.
template <typename Fn>
Result<void> EachField(const Value& obj, std::string_view key, Fn fn) {
  // A non-object obj, null included, has no members and gives Ok. fn runs on every member whose
  // key matches under EqualFold, in order, so the last non-null match writes *out last. Null
  // members are skipped, which leaves *out untouched. The first failure returns at once, even if a
  // later member would decode.
  if (!obj.is_object()) return Ok();
  for (const Member& m : obj.members()) {
    if (!EqualFold(m.key, key) || m.value.is_null()) continue;
    Result<void> r = fn(m.value);
    if (!r.ok()) return r;
  }
  return Ok();
}

}  // namespace

// Without skip_bom a leading byte-order mark fails with Go's message. With it, the mark's three
// bytes are dropped before parsing.
Result<Value> Parse(std::string_view text, ParseOptions options) {
  if (HasPrefix(text, "\xEF\xBB\xBF")) {
    if (!options.skip_bom) {
      return Error("json: invalid character '\xC3\xAF' looking for beginning of value");
    }
    text.remove_prefix(3);
  }
  // fixed owns the repaired text that `text` then views, so it must stay in scope until sax_parse
  // is done.
  std::string fixed;
  if (!IsValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  ValueBuilder builder;
  // Any std::exception thrown during the parse becomes an error. A false return uses the builder's
  // message, or a generic one when none was stored.
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
      return Error(builder.error().empty() ? std::string("json: parse error") : builder.error());
    }
  } catch (const std::exception& e) {
    return Errorf("json: %s", e.what());
  }
  return builder.TakeRoot();
}

Result<void> GetString(const Value& obj, std::string_view key, std::string* out) {
  return EachField(obj, key, [&](const Value& v) -> Result<void> {
    // Any non-string fails, numbers included. Each matching string overwrites *out in turn.
    if (!v.is_string()) return TypeError(v, key, "string");
    *out = v.AsString();
    return Ok();
  });
}

Result<void> GetBool(const Value& obj, std::string_view key, bool* out) {
  return EachField(obj, key, [&](const Value& v) -> Result<void> {
    if (v.kind() != Value::Kind::kBool) return TypeError(v, key, "bool");
    *out = v.AsBool();
    return Ok();
  });
}

// Only kInt passes. 9223372036854775808 arrives as kUint and 2.0 as kDouble, and both fail with
// type int64, naming the literal.
Result<void> GetInt(const Value& obj, std::string_view key, int64_t* out) {
  return EachField(obj, key, [&](const Value& v) -> Result<void> {
    if (v.kind() != Value::Kind::kInt) return TypeError(v, key, "int64");
    *out = v.AsInt();
    return Ok();
  });
}

// 3000000000 is a kInt but exceeds 2147483647, so it fails as "number 3000000000 into field ... of
// type int".
Result<void> GetInt(const Value& obj, std::string_view key, int* out) {
  return EachField(obj, key, [&](const Value& v) -> Result<void> {
    if (v.kind() != Value::Kind::kInt || v.AsInt() < std::numeric_limits<int>::min() ||
        v.AsInt() > std::numeric_limits<int>::max()) {
      return TypeError(v, key, "int");
    }
    *out = static_cast<int>(v.AsInt());
    return Ok();
  });
}

// Accepts all three number kinds and converts them through AsDouble, so 3 and 3.0 both read as
// 3.0.
Result<void> GetDouble(const Value& obj, std::string_view key, double* out) {
  return EachField(obj, key, [&](const Value& v) -> Result<void> {
    if (!v.is_number()) return TypeError(v, key, "float64");
    *out = v.AsDouble();
    return Ok();
  });
}

// This does not use EachField, because null must reset *out instead of being skipped:
// {"a":true,"A":null} leaves nullopt.
Result<void> GetOptionalBool(const Value& obj, std::string_view key, std::optional<bool>* out) {
  if (!obj.is_object()) return Ok();
  for (const Member& m : obj.members()) {
    if (!EqualFold(m.key, key)) continue;
    if (m.value.is_null()) {
      out->reset();
    } else if (m.value.kind() == Value::Kind::kBool) {
      *out = m.value.AsBool();
    } else {
      return TypeError(m.value, key, "bool");
    }
  }
  return Ok();
}

// Each matching array replaces *out whole, and a null element becomes "". The list is built aside,
// so a failing element leaves *out as it was before that member.
Result<void> GetStringList(const Value& obj, std::string_view key, std::vector<std::string>* out) {
  if (!obj.is_object()) return Ok();
  for (const Member& m : obj.members()) {
    if (!EqualFold(m.key, key)) continue;
    if (m.value.is_null()) {
      out->clear();
      continue;
    }
    if (!m.value.is_array()) return TypeError(m.value, key, "[]string");
    std::vector<std::string> list;
    for (const Value& item : m.value.items()) {
      if (item.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!item.is_string()) return TypeError(item, key, "string");
      list.push_back(item.AsString());
    }
    *out = std::move(list);
  }
  return Ok();
}

// Unlike the list, elements merge into the existing map, and one that fails midway leaves the
// elements before it already merged.
Result<void> GetStringMap(const Value& obj, std::string_view key,
                          std::map<std::string, std::string>* out) {
  if (!obj.is_object()) return Ok();
  for (const Member& m : obj.members()) {
    if (!EqualFold(m.key, key)) continue;
    if (m.value.is_null()) {
      out->clear();
      continue;
    }
    if (!m.value.is_object()) return TypeError(m.value, key, "map[string]string");
    // Go decodes into the existing map: members add to it, null members set "".
    for (const Member& e : m.value.members()) {
      if (e.value.is_null()) {
        (*out)[e.key];
        continue;
      }
      if (!e.value.is_string()) return TypeError(e.value, key, "string");
      (*out)[e.key] = e.value.AsString();
    }
  }
  return Ok();
}

// *out is cleared first, so absence gives nullptr rather than leaving *out alone. The pointer
// points into obj and is valid only while obj lives unchanged.
Result<void> GetObject(const Value& obj, std::string_view key, const Value** out) {
  *out = nullptr;
  return EachField(obj, key, [&](const Value& v) -> Result<void> {
    if (!v.is_object()) return TypeError(v, key, "object");
    *out = &v;
    return Ok();
  });
}

// Numbers are always named just "number" here, since `what` is not a numeric field.
Result<void> ExpectObject(const Value& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return Ok();
  std::string kind = KindName(v);
  if (HasPrefix(kind, "number ")) kind = "number";
  return Errorf("json: cannot unmarshal %s into %s of type object", kind, what);
}

}  // namespace vorkel::platform::json
