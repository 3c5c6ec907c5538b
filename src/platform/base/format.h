// Go-style formatting of the system's message texts: Sprintf("%s: %w", name, err).
//
// Verbs: %v %s %d %q %x %X %o %b %c %f %F %e %E %g %G %t %w %T %%, with flags "+-# 0",
// width and precision (%04d, %-10s, %.2f, %6.1f). Locale texts are used as formats at run
// time, so mistakes render visibly and never crash:
//   a missing argument    -> "%!d(MISSING)"
//   an extra argument     -> "%!(EXTRA int=3)"
//   a verb of wrong kind  -> "%!d(string=abc)"
//   a trailing "%"        -> "%!(NOVERB)"
// Thread-safe: no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorkel::platform {

class Error;

// One formatting argument. Holds a view of strings and errors: valid only for the call.
class FmtArg {
 public:
  enum class Kind { kNone, kBool, kInt, kUint, kDouble, kString, kError, kNil };

  FmtArg() = default;
  FmtArg(bool v) : kind_(Kind::kBool), i_(v ? 1 : 0) {}  // NOLINT
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> &&
                                                    !std::is_same_v<T, bool> &&
                                                    !std::is_same_v<T, char>>>
  FmtArg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  FmtArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)) {}  // NOLINT
  FmtArg(double v) : kind_(Kind::kDouble), d_(v) {}  // NOLINT
  FmtArg(float v) : kind_(Kind::kDouble), d_(v) {}  // NOLINT
  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), s_(s ? s : "") {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}  // NOLINT
  FmtArg(const Error& e);  // NOLINT
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool b() const { return i_ != 0; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }
  // The error argument, or nullptr.
  const Error* wrapped() const { return err_; }

 private:
  Kind kind_ = Kind::kNone;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
};

// Formats with the arguments as a list.
std::string SprintfList(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  return SprintfList(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// True when `format` has a %w verb.
bool FormatHasWrapVerb(std::string_view format);

// Go's %v rendering of a double (shortest digits; exponent form below 1e-4 or from 1e6).
std::string FormatFloatV(double v);

// Go's strconv.Quote: a double-quoted literal with Go escapes.
std::string QuoteGo(std::string_view s);

}  // namespace vorkel::platform
