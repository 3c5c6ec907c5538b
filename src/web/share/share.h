// The public share page of one monitor (GET /share/monitor?t=<token>) and the unlock form
// that an owner's alert detail password puts in front of it (POST /share/unlock).
//
// Everything a visitor may not see ends on the not-found page, without telling which check
// failed. Failed unlocks are counted per owner and client address in a bounded in-memory
// table (shareUnlockLimiter); the handlers are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>

#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::db {
class Database;
}  // namespace vorkel::db

namespace vorkel::web::share {

// Registers the two routes below.
void RegisterShareRoutes(platform::http::ServeMux& mux);

// GET (and HEAD) /share/monitor?t=<token>.
void HandleShareMonitor(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /share/unlock with the form fields return_url and password.
void HandleShareUnlock(platform::http::ResponseWriter& w, platform::http::Request& r);

// Whether the caller may see the share pages of `ownerID`; when not, the unlock page has been
// written (status 200) with the request's own address as the return URL.
bool requireSharePageAccess(platform::http::ResponseWriter& w, const platform::http::Request& r,
                            int64_t ownerID);

// The unlock page with the return URL and an error text ("" for none), status 200.
void renderShareUnlockPage(platform::http::ResponseWriter& w, const platform::http::Request& r,
                           std::string_view returnURL, std::string_view errorText);

// The owner named by a share-page, report or user-monitor address; 0 when there is none.
int64_t shareOwnerUserIDFromURL(db::Database* db, std::string_view returnURL);

// Failed unlocks: after kMaxFailures failures of one (owner, client) within kWindowSec, the
// key is blocked until that window, counted from its first failure, has passed.
class UnlockLimiter {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr int64_t kWindowSec = 15 * 60;
  static constexpr size_t kMaxKeys = 4096;

  bool Blocked(int64_t ownerID, std::string_view client, int64_t now);
  void Fail(int64_t ownerID, std::string_view client, int64_t now);
  void Clear(int64_t ownerID, std::string_view client);
  void ResetForTest();

 private:
  struct Entry {
    int failures = 0;
    int64_t first_failure = 0;
  };
  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, Entry, std::less<>> entries_;
};
// The process-wide limiter of the unlock form.
UnlockLimiter& shareUnlockLimiter();

}  // namespace vorkel::web::share
