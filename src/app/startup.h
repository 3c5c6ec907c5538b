// Process start-up: the configuration path and project root, the choice between install
// and normal mode, the start order of normal mode with its fatal and warning steps, and
// the server of the chosen mode.
//
// Fatal steps log one line and end the process at once with status 1 (_exit: no static
// destructors, no clean-up), as a failed start must not leave half-started services behind.
// Start-up runs on one thread, before any request is served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/mux.h"
#include "web/router.h"

namespace vorkel::config {
struct Config;
}  // namespace vorkel::config

namespace vorkel::db {
class Database;
}  // namespace vorkel::db

namespace vorkel::platform::http {
class Server;
}  // namespace vorkel::platform::http

namespace vorkel::app {

// The start-up steps of modules that plug in from outside this one. An empty member makes
// its step do nothing (and succeed).
struct StartupHooks {
  // Normal mode: the site-embed snippets (a failure is a warning).
  std::function<platform::Result<void>()> load_site_embed_cache;
  // Normal mode: the migration ledger, stamped on an upgraded site (warning).
  std::function<platform::Result<void>()> ensure_schema_migrations_ready;
  // Normal mode: every check-log month table brought up to date (warning).
  std::function<platform::Result<void>(db::Database&)> migrate_check_log_tables;
  // Normal mode: the page templates (fatal).
  std::function<platform::Result<void>()> reload_templates;
  // Normal mode: the monitoring engine, started with the loaded configuration.
  std::function<void(const config::Config&)> start_engine;
  // Both modes: the installer routes.
  std::function<void(platform::http::ServeMux&)> register_install_routes;
  // Normal mode: the page kit's home and not-found pages (empty members keep stand-ins).
  web::PageRenderers pages;
};

// The hooks of this build: each filled in as its module exists.
StartupHooks DefaultStartupHooks();

enum class Mode { kInstall, kNormal };

struct StartupOptions {
  // The command-line arguments after the program name; the first names the configuration
  // (default "config.json").
  std::vector<std::string> args;
  StartupHooks hooks = DefaultStartupHooks();
  // When not empty, the address to listen on instead of the configured one. Tests only.
  std::string listen_address_for_test;
};

// A started process: its mode and its server, listening but not yet serving.
struct Started {
  Mode mode = Mode::kInstall;
  std::string config_path;   // The resolved configuration path.
  std::string project_root;  // "" when none could be found.
  std::string listen_address;
  std::unique_ptr<platform::http::Server> server;

  Started();
  Started(Started&&) noexcept;
  Started& operator=(Started&&) noexcept;
  ~Started();
};

// Runs start-up up to a listening server (changing the working directory into the project
// root). Does not return on a fatal step.
Started StartServer(const StartupOptions& options);

// The process entry: StartServer, then serve until SIGINT or SIGTERM. Ending to serve for
// any other reason is fatal.
int Main(int argc, char** argv);

// Logs `message` and ends the process with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace vorkel::app
