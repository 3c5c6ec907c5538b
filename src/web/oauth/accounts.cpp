// The accounts behind provider identities: sign-in with find-or-create, linking, and the
// user names made for new accounts.
#include <time.h>

#include "account/oauth_identities.h"
#include "account/password.h"
#include "account/users.h"
#include "db/database.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/crypto/crypto.h"
#include "web/oauth/oauth_internal.h"

namespace vorkel::web::oauth {

namespace crypto = platform::crypto;
using platform::Result;

namespace {

constexpr int kUsernameMax = 32;
constexpr int kUsernameCandidates = 80;

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

std::string RandomURLText(size_t bytes) {
  auto raw = crypto::RandomBytes(bytes);
  if (!raw) return "";
  return crypto::Base64Encode(crypto::Base64::kURLRaw, *raw);
}

// "u" and 11 random characters; a failing random source leaves "user", which the suffix
// search then makes unique.
std::string RandomUsername() {
  std::string tail = RandomURLText(8);
  return tail.empty() ? "user" : "u" + tail;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<std::string> nullableEmail(std::string_view email) {
  std::string_view trimmed = platform::TrimSpace(email);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string oauthPlaceholderPassword() {
  std::string tail = RandomURLText(28);
  return tail.empty() ? "" : "oauth:" + tail;
}

std::string oauthSanitizeUsername(std::string_view text) {
  std::string_view in = platform::TrimSpace(text);
  std::string mapped;
  while (!in.empty()) {
    size_t size = 1;
    platform::DecodeRune(in, &size);
    // One "_" per character, whatever its byte length.
    mapped.push_back(size == 1 && IsNameByte(in[0]) ? in[0] : '_');
    in.remove_prefix(size);
  }
  std::string squeezed;
  for (size_t i = 0; i < mapped.size(); ++i) {
    if (mapped[i] == '_' && i + 1 < mapped.size() && mapped[i + 1] == '_') {
      squeezed.push_back('_');
      ++i;
      continue;
    }
    squeezed.push_back(mapped[i]);
  }
  std::string_view out = platform::Trim(squeezed, "_");
  if (out.size() > kUsernameMax) out = out.substr(0, kUsernameMax);
  return std::string(platform::Trim(out, "_"));
}

std::string oauthPickUsername(std::string_view preferred, std::string_view email,
                              std::string_view /*subject*/) {
  std::string name = oauthSanitizeUsername(preferred);
  if (name.size() >= 3) return name;
  if (!email.empty()) {
    size_t at = email.find('@');
    name = oauthSanitizeUsername(at == std::string_view::npos ? email : email.substr(0, at));
    if (name.size() >= 3) return name;
  }
  return RandomUsername();
}

std::string trimUsernameBase(std::string_view base, int max_len) {
  size_t n = static_cast<size_t>(max_len < 3 ? 3 : max_len);
  return std::string(platform::CutRunes(base, n));
}

Result<std::string> oauthEnsureUsername(db::Database& db, std::string_view base_in,
                                        std::string_view /*subject*/) {
  std::string base(base_in);
  if (platform::RuneCount(base) < 3) base = RandomUsername();
  for (int n = 0; n < kUsernameCandidates; ++n) {
    std::string candidate = base;
    if (n > 0) {
      std::string suffix = platform::Sprintf("_%d", n);
      candidate = trimUsernameBase(base, kUsernameMax - static_cast<int>(suffix.size())) + suffix;
    }
    // A failed look-up counts as free: the insert then reports the real failure.
    auto taken = vorkel::account::UsernameTaken(db, candidate);
    if (!taken.ok() || !*taken) return candidate;
  }
  return platform::Error("oauth username exhausted");
}

Result<vorkel::account::OAuthAccount> oauthFindOrCreateUser(const config::OAuth2Config& oc,
                                                            const oauthUserClaims& claims,
                                                            std::string_view client_ip) {
  auto db = db::GetDB();
  if (!db) return platform::Error("db nil");
  const std::string provider = oc.ProviderOrDefault();
  auto found = vorkel::account::FindOAuthAccount(*db, provider, claims.Subjects());
  if (!found) return found.error();
  if (found->has_value()) return **found;
  // The unique key stops a second account for a disabled one's subject, but not for the older
  // text of that subject: refuse here whatever form the identity was stored in.
  auto owner = vorkel::account::FindIdentityOwner(*db, provider, claims.Subjects());
  if (!owner) return owner.error();
  if (owner->has_value()) return platform::Error("oauth identity of an inactive account");

  // Only an address the provider vouches for may open an existing account, and never an
  // administrator's: anyone can type an e-mail address into a provider's profile.
  if (oc.TrustEmailLink && claims.EmailVerified && !claims.Email.empty()) {
    auto match = vorkel::account::FindActiveAccountByEmail(*db, platform::ToLower(claims.Email));
    if (!match) return match.error();
    if (match->has_value() && (**match).role != 1) {
      // An account keeps one identity per provider; one linked already stays as it is.
      auto has = vorkel::account::HasIdentity(*db, (**match).id, provider);
      if (!has) return has.error();
      if (!*has) {
        auto linked =
            vorkel::account::InsertIdentity(*db, provider, claims.Sub, (**match).id, Now());
        if (!linked) return linked.error();
        return **match;
      }
    }
  }

  auto name = oauthEnsureUsername(
      *db, oauthPickUsername(claims.PreferredUsername, claims.Email, claims.Sub), claims.Sub);
  if (!name) return name.error();
  std::string placeholder = oauthPlaceholderPassword();
  if (placeholder.empty()) return platform::Error("oauth placeholder password: random source");
  auto hash = vorkel::account::HashPassword(placeholder);
  if (!hash) return hash.error();
  vorkel::account::NewOAuthUser user;
  user.username = *name;
  user.email = nullableEmail(claims.Email);
  user.password_hash = std::move(*hash);
  user.client_ip = std::string(client_ip);
  user.now = Now();
  auto id = vorkel::account::CreateOAuthAccount(*db, user, provider, claims.Sub);
  if (!id) return id.error();
  return vorkel::account::OAuthAccount{*id, *name, 2};
}

std::string oauthLinkForUser(const config::OAuth2Config& oc, int64_t user_id,
                             const oauthUserClaims& claims) {
  auto db = db::GetDB();
  if (user_id <= 0 || platform::TrimSpace(claims.Sub).empty() || !db) return "oauth_failed";
  const std::string provider = oc.ProviderOrDefault();
  auto owner = vorkel::account::FindIdentityOwner(*db, provider, claims.Subjects());
  if (!owner) return "oauth_failed";
  if (owner->has_value()) return **owner == user_id ? "" : "oauth_subject_taken";
  auto has = vorkel::account::HasIdentity(*db, user_id, provider);
  if (!has) return "oauth_failed";
  if (*has) return "oauth_already_linked";
  if (!vorkel::account::InsertIdentity(*db, provider, claims.Sub, user_id, Now()))
    return "oauth_failed";
  return "";
}

}  // namespace vorkel::web::oauth
