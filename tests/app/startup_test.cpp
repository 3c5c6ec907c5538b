/*
 * Runs StartServer end to end, using a temporary project root and a server on an ephemeral
 * loopback port. With no install lock the server starts in install mode: it redirects pages to
 * /install, answers the API with 503 JSON, and still serves robots.txt and sitemap.xml. With a
 * lock it calls the startup hooks in a fixed order and then serves the normal pages. An existing
 * deployment with users is adopted by writing cache/install.lock. Fatal steps end the process with
 * status 1. LogCapture records log lines, Client speaks raw HTTP/1.1 over one connection, and
 * Serving runs the server on a thread for its own lifetime.
 */
#include "app/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/product.h"
#include "db/database.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/http/server.h"
#include "support/test_db.h"
#include "web/install_state.h"
#include "web/web_test_util.h"

namespace vorkel::app {
namespace {

// Collects log lines (without their time prefix).
class LogCapture {
 public:
  // The sink can be called from the server thread, so each append takes the mutex. LogMessage
  // strips the time prefix so that Has can match on the start of a line.
  LogCapture() {
    platform::SetLogSinkForTest([this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.push_back(vorkel::testing::LogMessage(line));
    });
  }
  // Removing the sink keeps later logging from calling into this destroyed object.
  ~LogCapture() { platform::SetLogSinkForTest(nullptr); }
  // rfind with position 0 only matches at index 0, so this is a starts-with test.
  bool Has(const std::string& prefix) const {
    std::scoped_lock lock(mu_);
    for (const std::string& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string All() const {
    std::scoped_lock lock(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A raw HTTP/1.1 client on one kept-alive connection.
class Client {
 public:
  // A failed connect is recorded as a test failure, but the object is still built.
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads one answer whose body has a Content-Length.
  std::string RoundTrip(const std::string& method, const std::string& target,
                        const std::string& extra_headers = "") {
    // Each extra header must end in CRLF. The final CRLF ends the request head.
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
    EXPECT_EQ(send(fd_, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // Reads until the buffer holds one complete answer. Bytes beyond it stay in buf_ for the next
    // RoundTrip on the same kept-alive connection.
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Example: a head whose CRLFCRLF starts at offset 100 with Content-Length: 7 gives want =
        // 104 + 7 = 111 bytes.
        size_t want = end + 4;
        size_t cl = buf_.find("Content-Length: ");
        // Only a Content-Length inside the head counts. HEAD answers carry the length but no body,
        // so nothing is added for them.
        if (cl != std::string::npos && cl < end && method != "HEAD") {
          // The 16 skips the text "Content-Length: ". stoul stops at the CR that follows the
          // number.
          want += std::stoul(buf_.substr(cl + 16));
        }
        if (buf_.size() >= want) {
          std::string answer = buf_.substr(0, want);
          buf_.erase(0, want);
          return answer;
        }
      }
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // If the peer closes or recv fails, whatever is buffered is returned, even a partial answer.
      if (n <= 0) return buf_;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// The options ask for port 0, so the real port comes from the server after it has bound.
int BoundPort(const Started& started) { return started.server->port(); }

StartupOptions Options(std::vector<std::string> args) {
  StartupOptions options;
  options.args = std::move(args);
  // Overrides the configured address, so the kernel picks a free loopback port. The logs therefore
  // still show ":0".
  options.listen_address_for_test = "127.0.0.1:0";
  return options;
}

// Writes a config whose server section asks for port 0. The database port is written as a JSON
// string.
std::string ConfigFor(const config::DatabaseConfig& db) {
  return "{\"server\":{\"host\":\"127.0.0.1\",\"port\":0},\"database\":{\"host\":\"" + db.Host +
         "\",\"port\":\"" + db.Port + "\",\"user\":\"" + db.User + "\",\"password\":\"" +
         db.Password + "\",\"database\":\"" + db.Database + "\"}}";
}

// Serves on a thread for the life of the object.
class Serving {
 public:
  explicit Serving(Started& started) : started_(started) {
    thread_ = std::thread([this] { started_.server->Serve(); });
  }
  // Shutdown gets 100 ms before the join. Serving is declared after the Started it refers to, so
  // it is destroyed first.
  ~Serving() {
    started_.server->Shutdown(std::chrono::milliseconds(100));
    thread_.join();
  }

 private:
  Started& started_;
  std::thread thread_;
};

// No config and no lock. The relative path with "../" is resolved and normalized, the process
// moves into the config's directory, and install mode starts. The missing config is only warned
// about.
TEST(Startup, InstallModeWithoutLock) {
  web::testing::TempRoot root;
  std::filesystem::create_directories(root.path() + "/site");
  LogCapture log;
  Started started = StartServer(Options({"site/../site/config.json"}));
  EXPECT_EQ(started.mode, Mode::kInstall);
  EXPECT_EQ(started.project_root, root.path() + "/site");
  EXPECT_EQ(started.config_path, root.path() + "/site/config.json");
  EXPECT_EQ(std::filesystem::current_path(), root.path() + "/site");
  EXPECT_TRUE(log.Has("System is not installed, starting install mode")) << log.All();
  EXPECT_TRUE(log.Has("warn: config not ready (")) << log.All();
  EXPECT_TRUE(log.Has("Vorkel " + config::GetBuildSettings().BuildVersion +
                      " install mode → http://127.0.0.1:0/install"))
      << log.All();

  Serving serving(started);
  Client client(BoundPort(started));
  // Install mode: / redirects to the wizard with the frame header set, robots and sitemap still
  // answer 200, and the API answers 503 with a JSON message.
  std::string home = client.RoundTrip("GET", "/");
  EXPECT_EQ(home.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << home;
  EXPECT_NE(home.find("Location: /install\r\n"), std::string::npos) << home;
  EXPECT_NE(home.find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << home;
  std::string robots = client.RoundTrip("HEAD", "/robots.txt");
  EXPECT_EQ(robots.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << robots;
  std::string sitemap = client.RoundTrip("GET", "/sitemap.xml");
  EXPECT_EQ(sitemap.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << sitemap;
  EXPECT_NE(sitemap.find("<loc>http://127.0.0.1/about</loc>"), std::string::npos) << sitemap;
  std::string api = client.RoundTrip("GET", "/api/user/monitors");
  EXPECT_EQ(api.rfind("HTTP/1.1 503 ", 0), 0u) << api;
  EXPECT_NE(api.find("\r\n\r\n{\"message\":\"System is not installed. Please open /install\","
                     "\"success\":false}\n"),
            std::string::npos)
      << api;
}

class StartupDB : public ::testing::Test {
 protected:
  // Each test gets a fresh database. TearDown closes the global connection that StartServer opens.
  void SetUp() override {
    auto db = vorkel::testing::TestDB::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }
  void TearDown() override { (void)db::CloseDB(); }

  // A config.json that points at this fixture's test database.
  void WriteConfig(const web::testing::TempRoot& root) {
    config::DatabaseConfig c = db_->config().Database;
    root.Write("config.json", ConfigFor(c));
  }

  std::unique_ptr<vorkel::testing::TestDB> db_;
};

// A locked install with every hook replaced by a recorder. The steps vector pins their order.
TEST_F(StartupDB, NormalModeWithLock) {
  web::testing::TempRoot root;
  WriteConfig(root);
  root.Install();
  root.Write("cache/need_restart", "1");
  LogCapture log;

  std::vector<std::string> steps;
  StartupOptions options = Options({root.path() + "/config.json"});
  options.hooks = StartupHooks{};
  // This hook fails, but startup only logs a warning and goes on.
  options.hooks.load_site_embed_cache = [&] {
    steps.push_back("site-embed");
    return platform::Result<void>(platform::Errorf("bad snippets"));
  };
  // The database is already open by the time the migration ledger step runs.
  options.hooks.ensure_schema_migrations_ready = [&] {
    EXPECT_NE(db::GetDB(), nullptr);
    steps.push_back("ledger");
    return platform::Ok();
  };
  options.hooks.migrate_check_log_tables = [&](db::Database&) {
    steps.push_back("check-logs");
    return platform::Ok();
  };
  options.hooks.reload_templates = [&] {
    steps.push_back("templates");
    return platform::Ok();
  };
  // The need_restart marker still exists while the engine starts. It is gone once StartServer
  // returns.
  options.hooks.start_engine = [&](const config::Config& cfg) {
    EXPECT_EQ(cfg.Database.Database, db_->name());
    EXPECT_TRUE(std::filesystem::exists(root.path() + "/cache/need_restart"));
    steps.push_back("engine");
  };
  // The install routes are registered in normal mode as well. The wizard request below still gets
  // a 302 rather than the "wizard" body.
  options.hooks.register_install_routes = [&](platform::http::ServeMux& mux) {
    steps.push_back("install-routes");
    web::HandleRoutes(mux, {{"GET /install", [](platform::http::ResponseWriter& w,
                                           platform::http::Request&) { w.Write("wizard"); }}});
  };
  // The marker renderers write "<page>:<locale>", so the tail of each body shows which page and
  // which locale were served.
  options.hooks.pages = web::testing::MarkerRenderers();

  Started started = StartServer(options);
  EXPECT_EQ(started.mode, Mode::kNormal);
  EXPECT_EQ(steps, (std::vector<std::string>{"site-embed", "ledger", "check-logs", "templates",
                                             "engine", "install-routes"}));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/cache/need_restart"));
  EXPECT_TRUE(log.Has("warn: load site embed cache: bad snippets")) << log.All();
  EXPECT_TRUE(
      log.Has("Vorkel " + config::GetBuildSettings().BuildVersion + " 监听 http://127.0.0.1:0"))
      << log.All();
  EXPECT_FALSE(log.Has("[install]")) << log.All();

  Serving serving(started);
  Client client(BoundPort(started));
  std::string home = client.RoundTrip("GET", "/");
  EXPECT_EQ(home.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << home;
  EXPECT_NE(home.find("Set-Cookie: qk_locale=en; Path=/"), std::string::npos) << home;
  EXPECT_EQ(home.substr(home.size() - 7), "home:en") << home;
  // A request that accepts HTML gets the rendered not-found page with status 404.
  std::string missing = client.RoundTrip("GET", "/no/such/page", "Accept: text/html\r\n");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
  EXPECT_EQ(missing.substr(missing.size() - 11), "notfound:en") << missing;
  std::string wizard = client.RoundTrip("GET", "/install?qk_locale=zh-cn");
  EXPECT_EQ(wizard.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << wizard;
  EXPECT_NE(wizard.find("Location: /install\r\n"), std::string::npos) << wizard;
}

// The real hooks run on copied templates and migrations. A database with a user and no lock is
// adopted: the lock file is written with installLockBody(), the vk_schema_migrations ledger is
// created, and no step warns.
TEST_F(StartupDB, AdoptsExistingDeployment) {
  ASSERT_TRUE(db_->LoadSchema().ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO vk_users (username) VALUES ('admin')").ok());
  web::testing::TempRoot root;
  root.CopyFromSource("template");
  root.CopyFromSource("migrations");
  WriteConfig(root);
  LogCapture log;
  // The hooks of this build run for real here.
  Started started = StartServer(Options({"config.json"}));
  EXPECT_EQ(started.mode, Mode::kNormal);
  for (const char* step : {"warn: load site embed cache", "warn: schema migrations ready",
                           "warn: check log shard migrate"}) {
    EXPECT_FALSE(log.Has(step)) << log.All();
  }
  auto ledger = db_->db()->GetOnePrepared(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_name = 'vk_schema_migrations'");
  ASSERT_TRUE(ledger.ok()) << ledger.error().message();
  EXPECT_EQ(ledger->int64(), 1);
  EXPECT_EQ(web::testing::ReadFile(root.path() + "/cache/install.lock"), web::installLockBody());
  EXPECT_TRUE(log.Has("[install] existing deployment detected — wrote cache/install.lock"))
      << log.All();
}

// Adoption needs at least one user. Neither a missing vk_users table nor an empty one writes a
// lock or logs "[install]", so StartServer stays in install mode.
TEST_F(StartupDB, StaysInInstallModeWithoutUsers) {
  web::testing::TempRoot root;
  WriteConfig(root);
  for (bool with_table : {false, true}) {
    SCOPED_TRACE(with_table ? "empty vk_users" : "no vk_users");
    if (with_table) {
      ASSERT_TRUE(db_->LoadSchema().ok());
    }
    LogCapture log;
    EXPECT_FALSE(web::EnsureInstallLockForExisting("config.json"));
    EXPECT_FALSE(web::IsInstalled());
    EXPECT_FALSE(log.Has("[install]")) << log.All();
  }
  Started started = StartServer(Options({"config.json"}));
  EXPECT_EQ(started.mode, Mode::kInstall);
}

TEST(StartupAdoption, LogsWhyAConfiguredDatabaseCannotBeChecked) {
  web::testing::TempRoot root;
  // A port nothing listens on.
  root.Write("config.json",
             R"({"database":{"host":"127.0.0.1","port":"1","user":"u","database":"vorkel"}})");
  LogCapture log;
  // Adoption fails quietly to false, but the log names the ping error.
  EXPECT_FALSE(web::EnsureInstallLockForExisting("config.json"));
  EXPECT_TRUE(log.Has("[install] existing deployment check: mysql ping: ")) << log.All();
}

// EXPECT_EXIT runs each start in a child process. First case: an installed root without
// config.json fails to load its config, and the message carries the absolute path.
TEST(StartupDeathTest, FatalStepsEndWithStatusOne) {
  web::testing::TempRoot root;
  root.Install();
  EXPECT_EXIT(StartServer(Options({"config.json"})), ::testing::ExitedWithCode(1),
              "加载配置失败 /.*/config.json: ");

  // A listener already on the port: the server's own listen fails.
  std::filesystem::remove(root.path() + "/cache/install.lock");
  // Binds loopback port 0 and reads the chosen port back with getsockname. Holding the listener
  // makes the server's own listen fail.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  StartupOptions taken = Options({"config.json"});
  taken.listen_address_for_test = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  EXPECT_EXIT(StartServer(taken), ::testing::ExitedWithCode(1), "listen tcp 127.0.0.1:");

  // Installed: the taken port ends the start before the engine runs or "listening" is logged.
  root.Install();
  root.Write("config.json", R"({"database":{"host":"127.0.0.1","port":"1","user":"u"}})");
  // The hook leaves a file behind if the engine runs. The child shares the filesystem, so the
  // parent can check for the file after the exit.
  taken.hooks.start_engine = [&](const config::Config&) { root.Write("engine-started", "1"); };
  // The regex requires the bind error to be the last line written before the exit.
  EXPECT_EXIT(StartServer(taken), ::testing::ExitedWithCode(1),
              "listen tcp 127.0.0.1:[0-9]+: bind: [^\n]*\n$");
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/engine-started"));
  close(fd);
}

}  // namespace
}  // namespace vorkel::app
