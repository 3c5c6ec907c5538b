// Error values and Result<T>: how every fallible call in Vorkel reports failure.
//
// An Error is a message plus an optional cause. Wrapping keeps the cause attached, so a
// caller can still ask whether a particular sentinel error is somewhere in the chain.
// Errors are cheap to copy (shared, immutable) and safe to pass between threads.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/format.h"

namespace vorkel::platform {

class Error {
 public:
  // An error with the given message and no cause.
  explicit Error(std::string message);
  // An error whose message already contains the cause's message (as `%w` renders it).
  Error(std::string message, Error cause);

  // The full message, causes included where the wrapping format put them.
  const std::string& message() const;
  // The wrapped error, or nullptr.
  const Error* cause() const;

  // True when `target` is this error or any error in its cause chain. Identity, not text:
  // sentinels are compared by the object they were created as.
  bool Is(const Error& target) const;

  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Formats `format` with Go-style verbs (see format.h). A `%w` argument that is an Error
// prints its message and becomes the cause of the result.
template <typename... Args>
[[nodiscard]] Error Errorf(std::string_view format, const Args&... args);

// The same as Errorf; reads better where the point is adding context on the way up:
//   return Wrap("mysql ping: %w", err);
template <typename... Args>
[[nodiscard]] Error Wrap(std::string_view format, const Args&... args) {
  return Errorf(format, args...);
}

// A value of T or an Error. Result<void> carries only success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

  // The value, or `fallback` on error.
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

// Success for Result<void>: `return Ok();`.
inline Result<void> Ok() { return {}; }

// Implementation details follow.

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  std::span<const FmtArg> span(list, sizeof...(Args));
  std::string message = SprintfList(format, span);
  for (const FmtArg& a : span) {
    if (a.wrapped() != nullptr && FormatHasWrapVerb(format)) {
      return Error(std::move(message), *a.wrapped());
    }
  }
  return Error(std::move(message));
}

}  // namespace vorkel::platform
