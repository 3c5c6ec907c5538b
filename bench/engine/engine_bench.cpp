// CPU per check of the engine and of its MariaDB server against a bare libcurl loop, side by
// side in one run.
//
// A local target (a child process, so its CPU is not counted) answers every GET with 200.
// For each monitor count N the engine runs whole ticks over N due monitors in the test
// MariaDB (batch_size N, max_concurrent_probes 200, the highest bound), each check writing its
// check log and node and monitor state; a bench clock moves an hour on per tick, so every
// monitor is due again without touching the database between ticks. One warm-up tick comes
// first, so connections and prepared statements are made before measuring. Measured per
// check: CPU of this process and of the server (utime + stime from /proc/PID/stat; the
// server's pid from @@pid_file), statements and round trips (the server's Questions and
// Com_stmt_* counters), and connections opened (Connections). Then the prober alone (no
// database) and a bare libcurl loop with one easy handle per thread, on 200 threads each.
//
// Usage: vorkel_engine_bench [rounds]   (needs VORKEL_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "db/database.h"
#include "engine/engine.h"
#include "monitor/probe.h"
#include "platform/base/clock.h"
#include "platform/mysql/pool.h"
#include "support/test_db.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConcurrency = 200;
constexpr const char* kAgent = "vorkel-bench/1";

// --- The target: thread per connection, keep-alive, a fixed 200 answer. ---

void ServeConn(int fd) {
  static const char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    buf.erase(0, end + 4);  // requests carry no body
    if (write(fd, kAnswer, sizeof kAnswer - 1) < 0) {
      close(fd);
      return;
    }
  }
}

// Forks the target; returns its pid and port.
std::pair<pid_t, int> StartTarget() {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 1024) != 0) {
    perror("target");
    exit(1);
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the bench
    for (;;) {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(ServeConn, fd).detach();
    }
  }
  close(lfd);
  return {pid, ntohs(addr.sin_port)};
}

// --- Measuring. ---

// utime + stime of a process in seconds; -1 when it cannot be read.
double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  double ticks = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS, or with `field` another size line of /proc/self/status, in MB.
long RssMB(const std::string& field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size())) / 1024;
  }
  return -1;
}

// The server counters the figures need.
struct ServerCounters {
  std::map<std::string, double> v;
  double operator[](const std::string& k) const {
    auto it = v.find(k);
    return it == v.end() ? 0 : it->second;
  }
};

ServerCounters ReadCounters(vorkel::platform::mysql::Pool& pool) {
  ServerCounters c;
  auto rs = pool.Query(
      "SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_stmt_prepare', "
      "'Com_stmt_execute', 'Com_stmt_close', 'Com_stmt_reset', 'Connections')");
  if (!rs.ok()) return c;
  for (const auto& row : rs->rows) c.v[row[0].ToText()] = std::stod(row[1].ToText());
  return c;
}

pid_t ServerPid(vorkel::platform::mysql::Pool& pool) {
  auto rs = pool.Query("SELECT @@pid_file");
  if (!rs.ok() || rs->rows.empty()) return -1;
  std::ifstream in(rs->rows[0][0].ToText());
  pid_t pid = -1;
  in >> pid;
  return pid;
}

struct Figure {
  int64_t checks = 0;
  double wall = 0;
  double cpu = 0;         // this process
  double server_cpu = 0;  // mariadbd
  double questions = 0, prepares = 0, executes = 0, closes = 0, resets = 0, connections = 0;
  double Rate() const { return static_cast<double>(checks) / wall; }
  double PerCheck(double x) const { return x / static_cast<double>(checks); }
  void Add(const Figure& o) {
    checks += o.checks;
    wall += o.wall;
    cpu += o.cpu;
    server_cpu += o.server_cpu;
    questions += o.questions;
    prepares += o.prepares;
    executes += o.executes;
    closes += o.closes;
    resets += o.resets;
    connections += o.connections;
  }
};

// Runs `run` and takes the deltas; the server figures only with a pool. The counter reads
// themselves are one statement each, taken off the figures.
template <typename F>
Figure Measure(int64_t checks, vorkel::platform::mysql::Pool* pool, pid_t server, F&& run) {
  ServerCounters before;
  if (pool != nullptr) before = ReadCounters(*pool);
  const double server0 = server > 0 ? ProcCpuSeconds(server) : 0;
  const double cpu0 = ProcCpuSeconds(getpid());
  const auto t0 = Clock::now();
  run();
  Figure f;
  f.checks = checks;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = ProcCpuSeconds(getpid()) - cpu0;
  f.server_cpu = server > 0 ? ProcCpuSeconds(server) - server0 : 0;
  if (pool != nullptr) {
    const ServerCounters after = ReadCounters(*pool);
    f.questions = after["Questions"] - before["Questions"] - 1;
    f.prepares = after["Com_stmt_prepare"] - before["Com_stmt_prepare"];
    f.executes = after["Com_stmt_execute"] - before["Com_stmt_execute"];
    f.closes = after["Com_stmt_close"] - before["Com_stmt_close"];
    f.resets = after["Com_stmt_reset"] - before["Com_stmt_reset"];
    f.connections = after["Connections"] - before["Connections"];
  }
  return f;
}

// Unix time that moves on by `step` seconds whenever Advance is called.
class BenchClock : public vorkel::platform::Clock {
 public:
  int64_t NowMillis() const override { return now_.load() * 1000; }
  void Advance(int64_t step) { now_ += step; }

 private:
  std::atomic<int64_t> now_{static_cast<int64_t>(time(nullptr))};
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// `total` GETs of the N monitor URLs on kConcurrency threads, one reused easy handle each.
void BareCurl(int port, int n, int64_t total) {
  std::atomic<int64_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConcurrency; ++t) {
    threads.emplace_back([&] {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_USERAGENT, kAgent);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
      for (int64_t i; (i = next.fetch_add(1)) < total;) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/m" +
                                std::to_string(i % n + 1);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_perform(h);
      }
      curl_easy_cleanup(h);
    });
  }
  for (auto& t : threads) t.join();
}

// The same requests through the engine's prober, without the database.
void ProberOnly(vorkel::monitor::Prober& prober, int port, int n, int64_t total) {
  std::atomic<int64_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConcurrency; ++t) {
    threads.emplace_back([&] {
      for (int64_t i; (i = next.fetch_add(1)) < total;) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/m" +
                                std::to_string(i % n + 1);
        (void)prober.ProbeHTTPWithOptions("GET", url, kAgent, 30, true, 200, std::nullopt);
      }
    });
  }
  for (auto& t : threads) t.join();
}

void Must(bool ok, const std::string& what) {
  if (ok) return;
  fprintf(stderr, "%s\n", what.c_str());
  exit(1);
}

// N due monitors of one user, with their node rows.
void Seed(vorkel::db::Database& db, int port, int n) {
  auto pool = db.GetDB();
  Must(pool->Exec("TRUNCATE TABLE vk_monitors").ok() &&
           pool->Exec("TRUNCATE TABLE vk_monitor_probe_nodes").ok(),
       "truncate");
  (void)pool->Exec("INSERT IGNORE INTO vk_users (id, username, email, status) VALUES "
                   "(1, 'bench', 'bench@example.test', 1)");
  for (int from = 1; from <= n; from += 1000) {
    std::string monitors = "INSERT INTO vk_monitors (id, user_id, name, url, interval_sec, "
                           "timeout_sec, next_check_at, probe_node_id, probe_region_code) VALUES ";
    std::string nodes = "INSERT INTO vk_monitor_probe_nodes (monitor_id, probe_node_id, "
                        "probe_region_code, next_check_at) VALUES ";
    for (int i = from; i < from + 1000 && i <= n; ++i) {
      if (i != from) {
        monitors += ",";
        nodes += ",";
      }
      monitors += "(" + std::to_string(i) + ",1,'m" + std::to_string(i) + "','http://127.0.0.1:" +
                  std::to_string(port) + "/m" + std::to_string(i) +
                  "',3600,10,1,'local','default')";
      nodes += "(" + std::to_string(i) + ",'local','default',1)";
    }
    auto a = pool->Exec(monitors);
    auto b = pool->Exec(nodes);
    if (!a.ok()) Must(false, "seed: " + a.error().message());
    if (!b.ok()) Must(false, "seed: " + b.error().message());
  }
}

void PrintEngine(int n, const Figure& f, long rss) {
  printf("engine   N=%-6d checks=%-7lld cpu/check: vorkel %.3f ms + mariadbd %.3f ms = %.3f ms; "
         "per check: %.2f statements, %.2f round trips (%.2f prepares, %.2f executes, %.2f "
         "closes), %.4f new connections; %.0f checks/s; RSS %ld MB\n",
         n, static_cast<long long>(f.checks), f.PerCheck(f.cpu) * 1e3,
         f.PerCheck(f.server_cpu) * 1e3, f.PerCheck(f.cpu + f.server_cpu) * 1e3,
         f.PerCheck(f.questions), f.PerCheck(f.questions + f.prepares + f.closes + f.resets),
         f.PerCheck(f.prepares), f.PerCheck(f.executes), f.PerCheck(f.closes),
         f.PerCheck(f.connections), f.Rate(), rss);
  fflush(stdout);
}

void PrintLoop(const char* what, int n, const Figure& f) {
  printf("%-8s N=%-6d checks=%-7lld cpu/check: %.3f ms; %.0f checks/s\n", what, n,
         static_cast<long long>(f.checks), f.PerCheck(f.cpu) * 1e3, f.Rate());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // "rss": one pass over 10,000 due monitors with the server's default batch size and
  // concurrency, in a process of its own, reporting its resident size.
  const bool rss_only = argc > 1 && std::string(argv[1]) == "rss";
  const int rounds = argc > 1 && !rss_only ? atoi(argv[1]) : 3;
  signal(SIGPIPE, SIG_IGN);
  auto [target_pid, port] = StartTarget();
  curl_global_init(CURL_GLOBAL_ALL);

  char dir[] = "/tmp/vorkel-engine-bench-XXXXXX";
  Must(mkdtemp(dir) != nullptr && chdir(dir) == 0, "temp dir");
  auto test_db = vorkel::testing::TestDB::Create();
  Must(test_db.ok(), test_db.ok() ? "" : test_db.error().message());
  Must((*test_db)->LoadSchema().ok(), "schema");

  auto cfg = std::make_shared<vorkel::config::Config>();
  cfg->Database = (*test_db)->config().Database;
  cfg->Database.MaxOpenConns = 64;
  cfg->Database.MaxIdleConns = 64;
  cfg->App.ItemURLSecret = "bench-secret";
  cfg->Monitor.WorkerEnabled = true;
  cfg->Monitor.SchedulerTickSec = 1;
  cfg->Monitor.MaxConcurrentProbes = 200;
  cfg->Monitor.UserAgent = kAgent;
  Must(vorkel::config::SaveConfig("config.json", cfg).ok(), "config");
  auto db = vorkel::db::InitDB(cfg.get());
  Must(db.ok(), db.ok() ? "" : db.error().message());

  vorkel::monitor::HTTPProberOptions po;
  po.address_policy = nullptr;  // the target is on the loopback address
  vorkel::monitor::HTTPProber prober(po);
  BenchClock clock;
  vorkel::engine::EngineOptions eo;
  eo.prober = &prober;
  eo.notifiers.clock = &clock;
  vorkel::engine::Engine engine(eo);
  auto pool = (*db)->GetDB();
  const pid_t server = ServerPid(*pool);

  if (rss_only) {
    constexpr int kMonitors = 10000;
    Seed(**db, port, kMonitors);
    cfg->Monitor.BatchSize = 0;
    cfg->Monitor.MaxConcurrentProbes = 0;
    Must(vorkel::config::SaveConfig("config.json", cfg).ok(), "config");
    const auto defaults = cfg->Monitor.EffectiveDefaults();
    clock.Advance(3601);
    int64_t checked = 0;
    int ticks = 0;
    while (checked < kMonitors) {
      engine.runBatch();
      ++ticks;
      auto c = (*db)->GetOnePrepared(
          "SELECT COUNT(*) FROM vk_monitors WHERE last_checked_at >= ?", {clock.NowUnix()});
      Must(c.ok(), "count");
      Must(c->int64() > checked, "a tick checked nothing");
      checked = c->int64();
    }
    printf("rss      N=%d batch=%lld concurrency=%lld ticks=%d: VmRSS %ld MB, VmHWM %ld MB\n",
           kMonitors, static_cast<long long>(defaults.BatchSize),
           static_cast<long long>(defaults.MaxConcurrentProbes), ticks, RssMB(),
           RssMB("VmHWM:"));
    kill(target_pid, SIGKILL);
    waitpid(target_pid, nullptr, 0);
    (void)vorkel::db::CloseDB();
    return 0;
  }
  printf("rounds=%d concurrency=%d cores=%u mariadbd pid=%d\n", rounds, kConcurrency,
         std::thread::hardware_concurrency(), static_cast<int>(server));
  for (int n : {1000, 10000}) {
    Seed(**db, port, n);
    cfg->Monitor.BatchSize = n;
    Must(vorkel::config::SaveConfig("config.json", cfg).ok(), "config");
    const int64_t total = static_cast<int64_t>(n) * rounds;
    // Each tick moves the clock past the monitors' one-hour interval, so all are due again.
    auto tick = [&] {
      clock.Advance(3601);
      engine.runBatch();
    };
    (void)Measure(n, nullptr, -1, tick);  // warm-up: connections and statements made
    Figure e;
    for (int r = 0; r < rounds; ++r) e.Add(Measure(n, pool.get(), server, tick));
    PrintEngine(n, e, RssMB());
    auto checked = (*db)->GetOnePrepared(
        "SELECT COUNT(*) FROM vk_monitors WHERE last_checked_at >= ?", {clock.NowUnix()});
    Must(checked.ok() && checked->int64() == n, "not every monitor was checked");
    const Figure p = Measure(total, nullptr, -1, [&] { ProberOnly(prober, port, n, total); });
    PrintLoop("prober", n, p);
    const Figure c = Measure(total, nullptr, -1, [&] { BareCurl(port, n, total); });
    PrintLoop("curl", n, c);
    printf("ratio N=%d: cpu/check engine+mariadbd vs curl %.1fx, engine alone %.1fx, prober "
           "%.1fx\n",
           n, e.PerCheck(e.cpu + e.server_cpu) / c.PerCheck(c.cpu),
           e.PerCheck(e.cpu) / c.PerCheck(c.cpu), p.PerCheck(p.cpu) / c.PerCheck(c.cpu));
  }
  kill(target_pid, SIGKILL);
  waitpid(target_pid, nullptr, 0);
  (void)vorkel::db::CloseDB();
  return 0;
}
