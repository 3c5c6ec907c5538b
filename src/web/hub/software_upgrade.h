// The console's software-upgrade page and the endpoints behind it: start, cancel, dismiss and
// poll the package download, list, verify and delete the package files in the project root,
// and show and apply pending schema migrations. The page is for administrators; every
// endpoint answers JSON through the admin JSON guard.
#pragma once

#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace vorkel::web::hub {

// GET /admin/software-upgrade: "admin/software_upgrade.html".
void HandleAdminSoftwareUpgrade(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /admin/ota-download (form "overwrite": "1" or "true" in any case): {status}; 409 with
// {need_overwrite, filename, version} when the package is already on disk; 400 otherwise.
void HandleAdminOTADownload(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /admin/ota-download-cancel, POST /admin/ota-download-dismiss,
// GET /admin/ota-download-status: {status} after the action.
void HandleAdminOTADownloadCancel(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleAdminOTADownloadDismiss(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleAdminOTADownloadStatus(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /admin/ota-list: {files, root}.
void HandleAdminOTAList(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /admin/ota-verify (body "filename", "sha256"): {sha256, ok}.
void HandleAdminOTAVerify(platform::http::ResponseWriter& w, platform::http::Request& r);
// POST /admin/ota-delete (body "filename"); 409 for the running download's part file.
void HandleAdminOTADelete(platform::http::ResponseWriter& w, platform::http::Request& r);
// GET /admin/schema-status: {schema}; POST /admin/schema-migrate: {applied, schema}.
void HandleAdminSchemaStatus(platform::http::ResponseWriter& w, platform::http::Request& r);
void HandleAdminSchemaMigrate(platform::http::ResponseWriter& w, platform::http::Request& r);

// Registers the page and the nine endpoints.
void RegisterSoftwareUpgradeRoutes(platform::http::ServeMux& mux);

}  // namespace vorkel::web::hub
