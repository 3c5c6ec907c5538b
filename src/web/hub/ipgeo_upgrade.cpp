/*
 * Admin page and JSON endpoints for the ipgeo files. The page handler renders the template. The
 * status handler merges each kind's file info with its saved metadata and the download snapshot.
 * The check, download, download-status and dismiss handlers reply with what the hub module gives.
 * Each reply about the download embeds the same snapshot through DownloadData, so after POST
 * /admin/ipgeo-download starts the job, the page can poll /admin/ipgeo-download-status.
 */
#include "web/hub/ipgeo_upgrade.h"

#include <string>

#include "config/config_file.h"
#include "hub/ipgeo_upgrade.h"
#include "i18n/i18n.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "web/admin_guard.h"
#include "web/http_json.h"
#include "web/render.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::hub {
namespace {

namespace http = platform::http;
namespace job = vorkel::hub;
using platform::json::Value;

Value DownloadData() {
  // Puts the current download snapshot under "download". The start, status and dismiss replies
  // share it, so all three give the same shape.
  return Value::Object().Set("download", job::ipgeoStatusSnapshot().ToJSON());
}

}  // namespace

void HandleAdminIpgeoUpgrade(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  config::PersistIPGeoDefaultsIfNeeded();
  platform::tmpl::Value::Map view;
  view["ActiveNav"] = std::string("ipgeo_upgrade");
  renderHTML(w, "admin/ipgeo_upgrade.html",
             baseTemplateData(r, i18n::T("admin_ipgeo_upgrade_title"), "admin", std::move(view)));
}

void HandleAdminIpgeoStatus(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  const std::string root = job::ipgeoWorkingDir();
  job::ipgeoMeta meta = job::loadIpgeoMeta();
  Value v4 = job::ipgeoFileInfo(root, job::ipgeoConfiguredPath("v4"));
  Value v6 = job::ipgeoFileInfo(root, job::ipgeoConfiguredPath("v6"));
  Value meta_json = Value::Object();
  // A kind with saved metadata gets it under "meta", and its published time and sha256 are copied
  // onto its file info. A kind without metadata is left out of "meta", and its file info keeps
  // only what ipgeoFileInfo gave.
  for (auto [kind, entry, info] : {std::tuple{"v4", &meta.v4, &v4}, {"v6", &meta.v6, &v6}}) {
    if (!*entry) continue;
    meta_json.Set(kind, (*entry)->ToJSON());
    info->Set("meta_published_at", (*entry)->published_at);
    info->Set("meta_sha256", (*entry)->sha256);
  }
  Value data = Value::Object()
                   .Set("v4", std::move(v4))
                   .Set("v6", std::move(v6))
                   .Set("meta", std::move(meta_json))
                   .Set("download", job::ipgeoStatusSnapshot().ToJSON());
  writeOK(w, data, "");
}

void HandleAdminIpgeoCheck(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  writeOK(w, Value::Object().Set("v4", job::ipgeoCheckKind("v4")).Set("v6", job::ipgeoCheckKind("v6")),
          "");
}

void HandleAdminIpgeoDownload(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  // The kind is trimmed and lower-cased before StartIpgeoDownload sees it. Any refusal from it
  // becomes a 400 with its message.
  std::string kind = platform::ToLower(platform::TrimSpace(r.FormValue("kind")));
  if (auto started = job::StartIpgeoDownload(kind); !started) {
    writeErr(w, 400, 400, started.error().message());
    return;
  }
  writeOK(w, DownloadData(), i18n::T("admin_ipgeo_download_started"));
}

void HandleAdminIpgeoDownloadStatus(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  writeOK(w, DownloadData(), "");
}

void HandleAdminIpgeoDownloadDismiss(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdminJSON(w, r)) return;
  // Even a dismissal replies with the snapshot, so the page sees the state left after it.
  job::DismissIpgeoDownloadStatus();
  writeOK(w, DownloadData(), "");
}

void RegisterIpgeoUpgradeRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /admin/ipgeo-upgrade", HandleAdminIpgeoUpgrade},
                        {"GET /admin/ipgeo-status", HandleAdminIpgeoStatus},
                        {"GET /admin/ipgeo-check", HandleAdminIpgeoCheck},
                        {"POST /admin/ipgeo-download", HandleAdminIpgeoDownload},
                        {"GET /admin/ipgeo-download-status", HandleAdminIpgeoDownloadStatus},
                        {"POST /admin/ipgeo-download-dismiss", HandleAdminIpgeoDownloadDismiss},
                    });
}

}  // namespace vorkel::web::hub
