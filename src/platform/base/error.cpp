/*
 * Stores each Error's message and optional cause in one immutable shared Rep, so copies share
 * identity.
 */
#include "platform/base/error.h"

namespace vorkel::platform {

struct Error::Rep {
  std::string message;
  std::optional<Error> cause;
};

const std::string& Error::message() const { return rep_->message; }

const Error* Error::cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::nullopt})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause)})) {}

// Walks the cause chain comparing Rep pointers, so a copy of a sentinel matches but an error with
// an equal message does not.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace vorkel::platform
