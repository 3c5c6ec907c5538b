// The console's IP-database upgrade: the page, the installed files with what the hub offers,
// and the download job's start, status and dismissal. Administrators only.
#pragma once

#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web::hub {

// GET /admin/ipgeo-upgrade: the page (fills missing database paths in config.json first).
void HandleAdminIpgeoUpgrade(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /admin/ipgeo-status: {v4, v6, meta, download}.
void HandleAdminIpgeoStatus(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /admin/ipgeo-check: {v4, v6}, each the hub's offer against the installed file.
void HandleAdminIpgeoCheck(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /admin/ipgeo-download (form field kind): starts the job; 400 with its refusal.
void HandleAdminIpgeoDownload(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /admin/ipgeo-download-status: {download}.
void HandleAdminIpgeoDownloadStatus(platform::http::ResponseWriter& w,
                                    platform::http::Request& r);
// POST /admin/ipgeo-download-dismiss: clears a finished job's status; {download}.
void HandleAdminIpgeoDownloadDismiss(platform::http::ResponseWriter& w,
                                     platform::http::Request& r);

// Registers the six routes.
void RegisterIpgeoUpgradeRoutes(platform::http::ServeMux& mux);

}  // namespace vorkel::web::hub
