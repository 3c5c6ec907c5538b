/*
 * Each endpoint first requires an admin session, answering in JSON when there is none, then calls
 * the hub module. The version check and the notices relay write the hub's JSON text as received.
 * Dismissals and failures use the envelope writers. RegisterHubRoutes binds all three handlers to
 * GET patterns.
 */
#include "web/hub/hub_admin.h"

#include <string>

#include "config/runtime_config.h"
#include "hub/version_check.h"
#include "platform/json/json.h"
#include "web/admin_guard.h"
#include "web/http_json.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::hub {
namespace {

namespace http = platform::http;

// Reads the current config on every call; a missing config counts as debug off.
bool Debug() {
  auto cfg = config::GetConfig();
  return cfg != nullptr && cfg->App.Debug;
}

// HEAD reaches the GET routes too; only GET is answered.
bool RefuseOtherMethods(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "GET") return false;
  http::WriteError(w, "Method Not Allowed", 405);
  return true;
}

void writeVersionCheckJSON(http::ResponseWriter& w, const std::string& body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

void HandleAdminVersionCheck(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  // The admin check runs first, so a HEAD without an admin session gets requireAdminJSON's reply,
  // not 405.
  if (RefuseOtherMethods(w, r)) return;
  bool fresh = r.Query().Get("fresh") == "1";
  vorkel::hub::VersionCheckAnswer answer = vorkel::hub::CheckVersion(fresh, Debug());
  // A ready body from the hub is sent without parsing. Otherwise the fallback data goes out in an
  // ordinary success envelope.
  if (answer.body) {
    writeVersionCheckJSON(w, *answer.body);
    return;
  }
  writeOK(w, vorkel::hub::VersionCheckFallbackData(), "");
}

void HandleAdminVersionDismiss(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  platform::url::Values q = r.Query();
  // A failed save is a 500 in both error_code and status, carrying the error's own message.
  if (auto saved = vorkel::hub::persistVersionDismiss(q.Get("type"), q.Get("v")); !saved) {
    writeErr(w, 500, 500, saved.error().message());
    return;
  }
  writeOK(w, platform::json::Value(), "ok");
}

void HandleAdminNoticesProxy(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  if (RefuseOtherMethods(w, r)) return;
  auto notices = vorkel::hub::FetchNotices(Debug());
  if (!notices) {
    // Any fetch failure is reported as 502 with the error's message.
    writeErr(w, 502, 502, notices.error().message());
    return;
  }
  writeVersionCheckJSON(w, *notices);
}

void RegisterHubRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /admin/version-check", HandleAdminVersionCheck},
                        {"GET /admin/version-dismiss", HandleAdminVersionDismiss},
                        {"GET /admin/notices-proxy", HandleAdminNoticesProxy},
                    });
}

}  // namespace vorkel::web::hub
