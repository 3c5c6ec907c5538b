/*
 * Serves the administrator's software-upgrade page and nine JSON endpoints that run the package
 * download job, manage the package files under the program root and apply pending schema
 * migrations. Each endpoint passes Admit first, then hands the work to the hub's download and file
 * helpers or to the database migrator, and wraps the outcome with writeOK or writeErr. The
 * download endpoints all answer with the job's current status snapshot through WriteStatus, so
 * start, cancel, dismiss and poll return one shape. The file endpoints resolve each name against
 * the program root with otaSafeJoin before they touch the disk.
 */
#include "web/hub/software_upgrade.h"

#include <stdlib.h>

#include <string>

#include "config/official_hub.h"
#include "config/product.h"
#include "config/runtime_config.h"
#include "db/migrate.h"
#include "hub/ota_files.h"
#include "hub/package_download.h"
#include "i18n/i18n.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "platform/tmpl/tmpl.h"
#include "web/admin_guard.h"
#include "web/http_json.h"
#include "web/render.h"
#include "web/router.h"
#include "web/session.h"

namespace vorkel::web::hub {
namespace {

namespace http = platform::http;
namespace ota = vorkel::hub;
using platform::json::Value;

// Every endpoint: the admin JSON guard first, then the one method it answers (HEAD, which
// reaches the GET routes too, gets the 405).
bool Admit(http::ResponseWriter& w, http::Request& r, std::string_view method) {
  // The guard runs before the method test, so a caller who is not an administrator gets the
  // guard's reply, never a 405.
  if (!requireAdminJSON(w, r)) return false;
  if (r.method == method) return true;
  http::WriteError(w, "Method Not Allowed", 405);
  return false;
}

// Every download endpoint replies with the same {status} object taken from the job's snapshot at
// this moment; `message` is empty for the poll, cancel and dismiss.
void WriteStatus(http::ResponseWriter& w, std::string_view message) {
  writeOK(w, Value::Object().Set("status", ota::otaStatusSnapshot().ToJSON()), message);
}

// A configuration that is not loaded yet counts as no debug; the flag goes to the download job as
// its first argument.
bool Debug() {
  auto cfg = config::GetConfig();
  return cfg != nullptr && cfg->App.Debug;
}

// Reads a body field with surrounding whitespace removed; the caller must have parsed the form
// first.
std::string Trimmed(http::Request& r, std::string_view name) {
  return std::string(platform::TrimSpace(r.PostFormValue(name)));
}

// An empty list becomes a null value, not an empty array, so "applied" reads null when no
// migration ran.
Value Versions(const std::vector<int>& applied) {
  if (applied.empty()) return Value();
  Value list = Value::Array();
  for (int v : applied) list.Append(Value(v));
  return list;
}

}  // namespace

void HandleAdminSoftwareUpgrade(http::ResponseWriter& w, http::Request& r) {
  if (!requireAdmin(w, r)) return;
  platform::tmpl::Value::Map page;
  page["ActiveNav"] = std::string("software_upgrade");
  page["ProductCode"] = config::OfficialProductCode();
  std::string binary = config::GetReleaseBinaryName();
  page["BinaryName"] = binary;
  // The step-five guide text gets the release binary's name in place of each "{bin}".
  page["GuideStep5"] = platform::ReplaceAll(i18n::T("admin_ota_guide_step5"), "{bin}", binary);
  renderHTML(w, "admin/software_upgrade.html",
             baseTemplateData(r, i18n::T("admin_ota_title"), "admin", std::move(page)));
}

void HandleAdminOTADownload(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "POST")) return;
  (void)r.ParseForm();  // a malformed form just means no overwrite
  // Only "1" or any casing of "true" asks for an overwrite; "yes", "on" or a missing field do not.
  std::string flag(platform::TrimSpace(r.FormValue("overwrite")));
  bool overwrite = flag == "1" || platform::EqualFold(flag, "true");
  ota::otaPackageExistsError exists;
  // When the package is already on disk and overwrite is off, the job is refused and `exists` is
  // filled in; a non-empty Filename is how that case is told apart below.
  auto started = ota::StartOTADownload(Debug(), overwrite, &exists);
  if (!started) {
    // The 409 carries need_overwrite with the file's name and version; every other refusal is a
    // plain 400 with the job's message.
    if (!exists.Filename.empty()) {
      writeErrData(w, 409, 409, exists.Message(),
                   Value::Object()
                       .Set("need_overwrite", Value(true))
                       .Set("filename", Value(exists.Filename))
                       .Set("version", Value(exists.Version)));
      return;
    }
    writeErr(w, 400, 400, started.error().message());
    return;
  }
  WriteStatus(w, i18n::T("admin_ipgeo_download_started"));
}

void HandleAdminOTADownloadCancel(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "POST")) return;
  ota::CancelOTADownload();
  WriteStatus(w, "");
}

void HandleAdminOTADownloadDismiss(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "POST")) return;
  ota::DismissOTADownloadStatus();
  WriteStatus(w, "");
}

void HandleAdminOTADownloadStatus(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "GET")) return;
  WriteStatus(w, "");
}

void HandleAdminOTAList(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "GET")) return;
  auto root = ota::otaProgramRoot();
  // A root that cannot be found is answered with the generic request-failure text, not with its
  // error.
  if (!root) {
    writeErr(w, 500, 500, i18n::T("admin_ota_request_fail"));
    return;
  }
  auto files = ota::scanOTAFiles(*root);
  if (!files) {
    writeErr(w, 500, 500, files.error().message());
    return;
  }
  Value list = Value::Array();
  for (const ota::otaFileEntry& f : *files) list.Append(f.ToJSON());
  writeOK(w, Value::Object().Set("files", std::move(list)).Set("root", Value(*root)), "");
}

void HandleAdminOTAVerify(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "POST")) return;
  // Unlike the download endpoint, a malformed form here is refused with 400.
  if (!r.ParseForm()) {
    writeErr(w, 400, 400, i18n::T("admin_ota_request_fail"));
    return;
  }
  std::string filename = Trimmed(r, "filename");
  std::string expected = Trimmed(r, "sha256");
  auto root = ota::otaProgramRoot();
  if (!root) {
    writeErr(w, 500, 500, root.error().message());
    return;
  }
  // A name that otaSafeJoin will not place under the root is answered as a failed verification.
  auto path = ota::otaSafeJoin(*root, filename);
  if (!path) {
    writeErr(w, 400, 400, i18n::T("admin_ota_verify_fail"));
    return;
  }
  ota::OTAFileDigest digest = ota::verifyOTAFileSHA256(*path, expected);
  // A file that could not be read is never verified, with or without an expected digest.
  bool ok = digest.ok && !digest.hex.empty();
  Value data = Value::Object().Set("sha256", Value(digest.hex)).Set("ok", Value(ok));
  if (!ok) {
    writeErrData(w, 400, 400, i18n::T("admin_ota_verify_fail"), data);
    return;
  }
  // With no expected digest the reply only reports the computed sha256 and carries no success
  // message.
  writeOK(w, data, expected.empty() ? "" : i18n::T("admin_ota_verify_ok"));
}

void HandleAdminOTADelete(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "POST")) return;
  if (!r.ParseForm()) {
    writeErr(w, 400, 400, i18n::T("admin_ota_request_fail"));
    return;
  }
  std::string filename = Trimmed(r, "filename");
  auto root = ota::otaProgramRoot();
  if (!root) {
    writeErr(w, 500, 500, root.error().message());
    return;
  }
  // The name is checked against the root before the busy test, so a refused name gets 400 even
  // while a download runs.
  if (!ota::otaSafeJoin(*root, filename)) {
    writeErr(w, 400, 400, i18n::T("admin_ota_verify_fail"));
    return;
  }
  // The running download writes that file: removing it under the job only breaks the job.
  if (ota::IsRunningOTAPartFile(filename)) {
    writeErr(w, 409, 409, i18n::T("admin_ota_delete_busy"));
    return;
  }
  // Starts as kRemove, so a failure that leaves the out-parameter as it was is answered as a 500;
  // only kInvalidName maps to 400.
  ota::OTADeleteFailure failure = ota::OTADeleteFailure::kRemove;
  if (auto removed = ota::DeleteOTAFile(*root, filename, &failure); !removed) {
    if (failure == ota::OTADeleteFailure::kInvalidName) {
      writeErr(w, 400, 400, i18n::T("admin_ota_verify_fail"));
    } else {
      writeErr(w, 500, 500, i18n::T("admin_ota_request_fail") + ": " + removed.error().message());
    }
    return;
  }
  // Success carries no data; the delete button's label serves as the message.
  writeOK(w, Value(), i18n::T("admin_ota_btn_delete"));
}

void HandleAdminSchemaStatus(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "GET")) return;
  auto status = db::GetSchemaMigrateStatus();
  if (!status) {
    writeErr(w, 500, 500, status.error().message());
    return;
  }
  writeOK(w, Value::Object().Set("schema", db::ToJSON(*status)), "");
}

void HandleAdminSchemaMigrate(http::ResponseWriter& w, http::Request& r) {
  if (!Admit(w, r, "POST")) return;
  db::SchemaMigrationRun run = db::ApplyPendingSchemaMigrations();
  // On failure the versions applied before the error are still returned, so the page can show how
  // far the run got.
  if (!run.ok()) {
    writeErrData(w, 500, 500, run.error->message(),
                 Value::Object().Set("applied", Versions(run.applied)));
    return;
  }
  // The status is read again after migrating; if that read fails the migration still counts as
  // done and "schema" is null.
  auto status = db::GetSchemaMigrateStatus();
  Value data = Value::Object()
                   .Set("applied", Versions(run.applied))
                   .Set("schema", status ? db::ToJSON(*status) : Value());
  // No applied version means the schema was already current, which picks the up-to-date message.
  writeOK(w, data,
          run.applied.empty() ? i18n::T("admin_schema_latest_msg") : i18n::T("admin_schema_done"));
}

void RegisterSoftwareUpgradeRoutes(http::ServeMux& mux) {
  HandleRoutes(mux, {
                        {"GET /admin/software-upgrade", HandleAdminSoftwareUpgrade},
                        {"POST /admin/ota-download", HandleAdminOTADownload},
                        {"POST /admin/ota-download-cancel", HandleAdminOTADownloadCancel},
                        {"POST /admin/ota-download-dismiss", HandleAdminOTADownloadDismiss},
                        {"GET /admin/ota-download-status", HandleAdminOTADownloadStatus},
                        {"GET /admin/ota-list", HandleAdminOTAList},
                        {"POST /admin/ota-verify", HandleAdminOTAVerify},
                        {"POST /admin/ota-delete", HandleAdminOTADelete},
                        {"GET /admin/schema-status", HandleAdminSchemaStatus},
                        {"POST /admin/schema-migrate", HandleAdminSchemaMigrate},
                    });
}

}  // namespace vorkel::web::hub
