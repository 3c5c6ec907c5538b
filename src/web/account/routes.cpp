// The account routes and the captcha images.
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/project_root.h"
#include "platform/base/log.h"
#include "platform/captcha/captcha.h"
#include "platform/fs/fs.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "web/account/account.h"
#include "web/router.h"

namespace vorkel::web::account {

namespace http = platform::http;
namespace captcha = platform::captcha;

namespace {

constexpr std::string_view kPrefix = "/captcha/";

// Guards the clips read so far, by directory; a directory that failed stays failed (nullptr)
// so a missing file is logged once, not once per request.
std::mutex clips_mu;
// The map is heap-allocated and never freed, so it outlives static destruction. Callers must hold
// clips_mu.
std::map<std::string, std::shared_ptr<const captcha::DigitClips>>& ClipsLocked() {
  static auto* const clips = new std::map<std::string, std::shared_ptr<const captcha::DigitClips>>();
  return *clips;
}

// Caches one entry per clip directory. An empty project root resolves to "./data/captcha", and a
// different root triggers a fresh load.
std::shared_ptr<const captcha::DigitClips> Clips() {
  std::string root = config::ProjectRoot();
  std::string dir = platform::fs::Join(root.empty() ? "." : root, "data/captcha");
  // The lock is held through LoadDigitClips, so concurrent first requests for one directory load
  // it only once.
  std::scoped_lock lock(clips_mu);
  auto& clips = ClipsLocked();
  if (auto it = clips.find(dir); it != clips.end()) return it->second;
  auto loaded = captcha::LoadDigitClips(dir);
  std::shared_ptr<const captcha::DigitClips> entry;
  if (loaded.ok()) {
    entry = std::make_shared<const captcha::DigitClips>(std::move(*loaded));
  } else {
    platform::Logf("[captcha] %v", loaded.error());
  }
  // A failed load is stored as nullptr, and later calls return that nullptr without retrying.
  clips[dir] = entry;
  return entry;
}

// Covers HTTP/1.1 caches, HTTP/1.0 caches and expiry-based caches together, so each reload fetches
// a new challenge.
void NoCache(http::ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-cache, no-store, must-revalidate");
  w.header().Set("Pragma", "no-cache");
  w.header().Set("Expires", "0");
}

// Expects "/captcha/<id><ext>". For example, "/captcha/a.b.png" splits at the last dot into id
// "a.b" and ext ".png".
void ServeCaptcha(http::ResponseWriter& w, http::Request& r, bool digits_route) {
  std::string_view rest(r.path);
  if (!rest.starts_with(kPrefix)) return http::NotFound(w, r);
  rest.remove_prefix(kPrefix.size());
  size_t dot = rest.rfind('.');
  // dot == 0 refuses "/captcha/.png", whose id would be empty.
  if (dot == std::string_view::npos || dot == 0) return http::NotFound(w, r);
  std::string id(rest.substr(0, dot));
  std::string_view ext = rest.substr(dot);
  if (id.find('/') != std::string::npos) return http::NotFound(w, r);
  // The plain-text ".digits" form exists only when RegisterCaptchaRoutes enabled it.
  if (ext != ".png" && ext != ".wav" && !(digits_route && ext == ".digits")) {
    return http::NotFound(w, r);
  }
  captcha::Store& store = captcha::DefaultStore();
  // Any non-empty reload value asks the store for new digits under the same id. An id the store
  // refuses gives 404.
  if (!r.FormValue("reload").empty() && !store.Reload(id)) return http::NotFound(w, r);
  auto digits = store.Digits(id);
  if (!digits) return http::NotFound(w, r);

  std::string body;
  std::string type;
  if (ext == ".png") {
    auto png = captcha::RenderPNG(*digits);
    if (!png.ok()) {
      platform::Logf("[captcha] image: %v", png.error());
      return http::WriteError(w, "captcha unavailable", 500);
    }
    body = std::move(*png);
    type = "image/png";
  } else if (ext == ".wav") {
    auto clips = Clips();
    // A missing clip set is turned into an error, so both audio failures share one 500 answer.
    auto wav = clips ? captcha::RenderWAV(*digits, *clips)
                     : platform::Result<std::string>(platform::Error("no digit clips"));
    if (!wav.ok()) return http::WriteError(w, "captcha audio unavailable", 500);
    body = std::move(*wav);
    type = "audio/x-wav";
  } else {
    body = *digits;
    type = "text/plain; charset=utf-8";
  }
  NoCache(w);
  w.header().Set("Content-Type", type);
  // Content-Length is set from the full body even for HEAD, so a HEAD reports the size a GET would
  // send.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  // HEAD gets the headers only.
  if (r.method != "HEAD") w.Write(body);
}

}  // namespace

// Both "/user" and "/user/" reach the index. Login, register and the two password forms take GET
// and POST through the same handler.
void RegisterAccountRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /login", HandleLogin},
                        {"POST /login", HandleLogin},
                        {"GET /register", HandleRegister},
                        {"POST /register", HandleRegister},
                        {"GET /logout", HandleLogout},
                        {"GET /user", HandleUserIndex},
                        {"GET /user/", HandleUserIndex},
                        {"GET /user/profile", HandleUserProfile},
                        {"GET /user/password", HandleUserPassword},
                        {"POST /user/password", HandleUserPassword},
                        {"POST /api/user/password", HandleAPIUserPassword},
                    });
}

void RegisterCaptchaRoutes(http::ServeMux& mux) {
  // Read once at registration: changing the variable later has no effect. Only the exact value "1"
  // enables the digits route.
  const char* flag = ::getenv("VORKEL_TEST_CAPTCHA_DIGITS");
  const bool digits_route = flag != nullptr && std::string_view(flag) == "1";
  if (digits_route) {
    platform::Logf("warn: [captcha] VORKEL_TEST_CAPTCHA_DIGITS=1: captcha digits are served "
                   "in plain text; never set it outside tests");
  }
  // Registered without a method, unlike the account routes. ServeCaptcha itself only treats HEAD
  // specially.
  HandleRoutes(mux, {{"/captcha/", [digits_route](http::ResponseWriter& w, http::Request& r) {
                        ServeCaptcha(w, r, digits_route);
                      }}});
}

}  // namespace vorkel::web::account
