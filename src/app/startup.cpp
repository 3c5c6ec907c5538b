/*
 * Brings the process from the command line to a listening server. StartServer resolves the
 * configuration path and project root and picks install or normal mode from the install state. It
 * binds the port before the slow steps, then builds the mode's mux, wraps it in the mode's chain
 * and stores it in the handler the server already holds. Fatal steps go through Fatal; warning
 * steps log and go on. Main serves until Serve returns, flushes the check logs and exits with
 * _exit(0).
 */
#include "app/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/routes.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/official_hub.h"
#include "config/product.h"
#include "config/project_root.h"
#include "config/runtime_config.h"
#include "db/database.h"
#include "engine/engine.h"
#include "i18n/i18n.h"
#include "ipgeo/ipgeo.h"
#include "platform/base/log.h"
#include "platform/fs/fs.h"
#include "platform/http/server.h"
#include "web/install_state.h"
#include "web/static_file.h"
#include "web/site/site_pages.h"

namespace vorkel::app {

namespace {

namespace http = platform::http;

// Formats with platform::Sprintf and passes the text to Fatal, so it takes the same log-and-exit
// path.
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
  Fatal(platform::Sprintf(format, args...));
}

template <typename Fn, typename... Args>
platform::Result<void> RunHook(const Fn& hook, Args&... args) {
  // An unset std::function counts as a successful step. Arguments are passed as lvalue references,
  // so a hook that takes db::Database& binds to the caller's object.
  if (!hook) return platform::Ok();
  return hook(args...);
}

std::string ProgramVersion() { return config::GetBuildSettings().BuildVersion; }

void RecordOfficialBrand() {
  config::SetOfficialBrand(config::GetProductCode(), config::GetBrandURL());
  // The browser suite points the running server at its own fake hub.
  if (const char* hub = ::getenv("VORKEL_TEST_HUB_URL"); hub != nullptr && *hub != '\0') {
    // The settings are copied, changed in one field and stored back, so the other build settings
    // stay as they were. An unset or empty variable skips this block.
    config::BuildSettings s = config::GetBuildSettings();
    s.OfficialHubURLOverride = hub;
    config::SetBuildSettingsForTest(s);
    platform::Logf("warn: [hub] VORKEL_TEST_HUB_URL=%s: the hub is replaced; never set it "
                   "outside tests", hub);
  }
}

// Configuration path, project root and working directory. Returns the configuration path
// every later read uses and the root ("" when none was found).
std::pair<std::string, std::string> CommonStart(const StartupOptions& options) {
  std::string config_path = options.args.empty() ? "config.json" : options.args[0];
  auto root = web::resolveProjectRoot(config_path);
  // Without a root the path is returned as given, neither absolute nor cleaned, and neither the
  // chdir nor the language directory is set.
  if (!root.ok()) {
    platform::Logf("warn: project root: %v", root.error());
    return {config_path, ""};
  }
  // The path is made absolute against the current directory before the chdir below. After the
  // chdir, a relative path would resolve against the root instead.
  if (!platform::fs::IsAbs(config_path)) {
    // If getcwd fails, for instance on a directory longer than the buffer, the path stays
    // relative.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) config_path = platform::fs::Join(cwd, config_path);
  }
  config_path = platform::fs::Clean(config_path);
  config::SetProjectRoot(*root);
  // A failed chdir is only a warning; the configuration path is already absolute at this point.
  if (::chdir(root->c_str()) != 0) {
    platform::Logf("warn: chdir: chdir %s: %s", *root, std::strerror(errno));
  }
  i18n::SetLanguageBaseDir(platform::fs::Join(*root, "language"));
  return {config_path, *root};
}

// Routes whose bodies may be larger than the server's default limit.
uint64_t RouteBodyLimit(const http::Request& r) {
  // 2u << 20 is 2,097,152 bytes, and adding 1024 gives 2,098,176 bytes for the logo upload.
  // Returning 0 leaves every other request at the server's default limit.
  constexpr uint64_t kLogoUploadBodyBytes = (2u << 20) + 1024;
  if (r.method == "POST" && r.path == "/api/admin/logo-upload") return kLogoUploadBodyBytes;
  return 0;
}

// A listening server whose handler is filled in once start-up is done: binding comes first,
// so a taken port fails the start before the engine runs. Serve starts after the handler
// is set, so no request sees it empty.
struct Bound {
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Handler> handler;
};

Bound Bind(const std::string& address) {
  http::ServerOptions server_options;
  server_options.address = address;
  server_options.stop_on_signals = true;
  server_options.body_limit = RouteBodyLimit;
  server_options.light_request = LightRequest;
  server_options.io_thread_request = IOThreadRequest;
  Bound bound;
  // The handler is created before the server so the lambda can capture a copy of its shared_ptr.
  // Assigning through bound.handler later changes what that lambda calls.
  bound.handler = std::make_shared<http::Handler>();
  bound.server = std::make_unique<http::Server>(
      std::move(server_options),
      [handler = bound.handler](http::ResponseWriter& w, http::Request& r) { (*handler)(w, r); });
  // A failed Listen, such as on a taken port, is fatal.
  if (auto r = bound.server->Listen(); !r.ok()) Fatal(r.error().message());
  return bound;
}

std::shared_ptr<http::ServeMux> InstallModeRouter(const StartupHooks& hooks,
                                                  const std::string& root) {
  auto mux = std::make_shared<http::ServeMux>();
  // Only the installer, static and sitemap routes: RegisterRoutes is not called, so none of its
  // feature routes exist in install mode.
  if (hooks.register_install_routes) hooks.register_install_routes(*mux);
  web::registerStaticRoutes(*mux, root);
  web::site::RegisterSitemapRoute(*mux);
  return mux;
}

// Normal mode, steps 1 to 14; returns the configuration that gives the listen address.
std::shared_ptr<http::ServeMux> NormalModeStart(const StartupOptions& options,
                                                const std::string& config_path,
                                                const std::string& root,
                                                std::shared_ptr<config::Config>* loaded,
                                                Started* started, Bound* bound) {
  const StartupHooks& hooks = options.hooks;
  auto cfg = config::LoadConfig(config_path);
  if (!cfg.ok()) Fatalf("加载配置失败 %s: %v", config_path, cfg.error());
  *loaded = *cfg;
  RecordOfficialBrand();
  // A non-empty test address replaces the configured one. The bind right after it comes before the
  // runtime cache, the database and the engine, so a port conflict ends the start before any of
  // them runs.
  started->listen_address = options.listen_address_for_test.empty()
                                ? web::listenAddr(loaded->get())
                                : options.listen_address_for_test;
  *bound = Bind(started->listen_address);
  config::InitRuntimeCache(root);
  // The embed cache, the IP location data and both migration hooks only log a warning; the
  // locales, the database and the templates are fatal.
  if (auto r = RunHook(hooks.load_site_embed_cache); !r.ok()) {
    platform::Logf("warn: load site embed cache: %v", r.error());
  }
  if (auto r = i18n::InitLocales(); !r.ok()) Fatalf("加载语言包失败: %v", r.error());
  auto db = db::InitDB(loaded->get());
  if (!db.ok()) Fatalf("数据库初始化失败: %v", db.error());
  const config::Config& c = **loaded;
  if (auto r = ipgeo::InitIPGeo("", c.IPGeo.V4XdbPath, c.IPGeo.V6XdbPath); !r.ok()) {
    platform::Logf("warn: ip2region 未加载（登录 IP 地点解析不可用）: %v", r.error());
  }
  if (auto r = RunHook(hooks.ensure_schema_migrations_ready); !r.ok()) {
    platform::Logf("warn: schema migrations ready: %v", r.error());
  }
  if (auto r = RunHook(hooks.migrate_check_log_tables, **db); !r.ok()) {
    platform::Logf("warn: check log shard migrate: %v", r.error());
  }
  if (auto r = RunHook(hooks.reload_templates); !r.ok()) Fatalf("模板加载失败: %v", r.error());
  // The engine starts only after the database and templates are ready, and before any route is
  // registered.
  if (hooks.start_engine) hooks.start_engine(c);
  web::ClearNeedRestart();

  web::SetPageRenderers(hooks.pages);
  auto mux = std::make_shared<http::ServeMux>();
  RegisterRoutes(*mux);
  // Installer routes are registered in normal mode too, after the feature routes and before the
  // static ones.
  if (hooks.register_install_routes) hooks.register_install_routes(*mux);
  web::registerStaticRoutes(*mux, root);
  return mux;
}

}  // namespace

Started::Started() = default;
Started::Started(Started&&) noexcept = default;
Started& Started::operator=(Started&&) noexcept = default;
Started::~Started() = default;

void Fatal(std::string_view message) {
  platform::LogLine(message);
  // _exit skips the stdio flush that a normal exit does, so stderr is flushed by hand first.
  std::fflush(stderr);
  _exit(1);
}

Started StartServer(const StartupOptions& options) {
  // The built-in favicon is checked before anything else, even before the configuration path is
  // resolved.
  if (auto favicon = web::DecodeBuiltinFavicon(); !favicon.ok()) Fatal(favicon.error().message());
  Started started;
  std::tie(started.config_path, started.project_root) = CommonStart(options);
  // The second check runs only when IsInstalled is false, and a true result from it also selects
  // normal mode.
  bool installed = web::IsInstalled() || web::EnsureInstallLockForExisting(started.config_path);

  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<http::ServeMux> mux;
  Bound bound;
  if (installed) {
    started.mode = Mode::kNormal;
    std::shared_ptr<config::Config> loaded;
    mux = NormalModeStart(options, started.config_path, started.project_root, &loaded, &started,
                          &bound);
    cfg = loaded;
  } else {
    platform::LogLine("System is not installed, starting install mode");
    auto loaded = config::LoadConfig(started.config_path);
    if (loaded.ok()) {
      cfg = *loaded;
    } else {
      platform::Logf(
          "warn: config not ready (%v); using default listen :8282 — copy config.example.json "
          "to config.json before DB steps",
          loaded.error());
      auto fallback = std::make_shared<config::Config>();
      fallback->Server.Host = "0.0.0.0";
      fallback->Server.Port = 8282;
      cfg = fallback;
    }
    RecordOfficialBrand();
    started.listen_address = options.listen_address_for_test.empty()
                                 ? web::listenAddr(cfg.get())
                                 : options.listen_address_for_test;
    bound = Bind(started.listen_address);
    mux = InstallModeRouter(options.hooks, started.project_root);
  }

  // The handler is filled only here, after every route of the chosen mode exists and before Serve
  // is called.
  http::Handler router = web::RouterHandler(mux);
  if (started.mode == Mode::kNormal) {
    platform::Logf("Vorkel %s 监听 http://%s", ProgramVersion(), started.listen_address);
    *bound.handler = web::NormalChain(std::move(router));
  } else {
    platform::Logf("Vorkel %s install mode → http://%s/install", ProgramVersion(),
                   started.listen_address);
    *bound.handler = web::InstallChain(std::move(router));
  }
  // Only the server is moved out; the handler lives on through the copy captured in the server's
  // lambda.
  started.server = std::move(bound.server);
  return started;
}

int Main(int argc, char** argv) {
  StartupOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  Started started = StartServer(options);
  started.server->Serve();
  // Serve returns only after a signal asked it to stop: the engine's threads still run, so
  // the process ends here without running destructors under them.
  platform::LogLine("server stopped");
  // The check logs are flushed here because the _exit below runs no destructors that could do it.
  engine::FlushCheckLogs();
  std::fflush(stderr);
  _exit(0);
}

}  // namespace vorkel::app
