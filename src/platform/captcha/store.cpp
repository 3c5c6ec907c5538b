/*
 * Keeps captcha challenges in a mutex-guarded map from a random id to digits and a creation time,
 * and makes those ids and digits from the cryptographic source. New draws both before locking,
 * stores the entry, and sweeps out expired entries once its count since the last sweep passes
 * kCollectEvery. Reload, Digits and Verify look up ids under the same lock. Verify removes the
 * entry before comparing, so a second call with the same id returns false.
 */
#include "platform/captcha/captcha.h"

#include <time.h>

#include "platform/crypto/crypto.h"

namespace vorkel::platform::captcha {

namespace {

constexpr std::string_view kIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Uniform picks from `alphabet`: bytes at or above the largest multiple of its size are
// drawn again, so no character is likelier than another.
Result<std::string> RandomFrom(std::string_view alphabet, size_t n) {
  // For the 62-character id alphabet, the limit is 248, so bytes 248 to 255 are skipped; for ten
  // digits it is 250. Each round draws 2n bytes and repeats only if too many were skipped.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    auto bytes = crypto::RandomBytes(n * 2);
    if (!bytes) return bytes.error();
    for (unsigned char b : *bytes) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace

Result<std::string> RandomDigits(size_t n) { return RandomFrom("0123456789", n); }

Store::Store(std::function<int64_t()> now) : now_(std::move(now)) {}

int64_t Store::Now() const {
  return now_ ? now_() : static_cast<int64_t>(::time(nullptr));
}

Result<std::string> Store::New() {
  auto id = RandomFrom(kIDAlphabet, kIDLength);
  if (!id) return id.error();
  auto digits = RandomDigits(kDigitCount);
  if (!digits) return digits.error();
  int64_t now = Now();
  std::scoped_lock lock(mu_);
  challenges_[*id] = Challenge{std::move(*digits), now};
  // The count must exceed kCollectEvery, so the sweep runs on the 101st New since the previous
  // one. Only New advances the count.
  if (++made_since_collect_ > kCollectEvery) CollectLocked(now);
  return id;
}

void Store::CollectLocked(int64_t now) {
  made_since_collect_ = 0;
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    // Only entries older than 600 seconds go; one exactly 600 seconds old stays.
    if (now - it->second.created_at > kExpirySeconds) {
      it = challenges_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Store::Reload(std::string_view id) {
  auto digits = RandomDigits(kDigitCount);
  if (!digits) return false;
  std::scoped_lock lock(mu_);
  auto it = challenges_.find(id);
  if (it == challenges_.end()) return false;
  it->second.digits = std::move(*digits);
  return true;
}

std::optional<std::string> Store::Digits(std::string_view id) const {
  std::scoped_lock lock(mu_);
  auto it = challenges_.find(id);
  if (it == challenges_.end()) return std::nullopt;
  return it->second.digits;
}

bool Store::Verify(std::string_view id, std::string_view digits) {
  std::string want;
  {
    std::scoped_lock lock(mu_);
    auto it = challenges_.find(id);
    if (it == challenges_.end()) return false;
    want = std::move(it->second.digits);
    challenges_.erase(it);
  }
  // The comparison runs after the lock is released, using the constant-time compare; unequal
  // lengths return false at once.
  return crypto::ConstantTimeEqual(want, digits);
}

size_t Store::SizeForTest() const {
  std::scoped_lock lock(mu_);
  return challenges_.size();
}

Store& DefaultStore() {
  // The store is allocated once and never deleted, so it stays usable while other static objects
  // are destroyed.
  static Store* const store = new Store();
  return *store;
}

}  // namespace vorkel::platform::captcha
