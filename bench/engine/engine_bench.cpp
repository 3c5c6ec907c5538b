// Probe throughput of the engine against a bare libcurl loop, side by side in one run.
//
// A local target (a child process, so its CPU is not counted) answers every GET with 200.
// For each monitor count N the engine runs whole ticks over N due monitors in the test
// MariaDB (batch_size N, max_concurrent_probes 200, the highest bound), each check writing its
// check log and node and monitor state; the bare loop sends the same N requests on 200
// threads with one easy handle each. Then the prober alone (no database) on 200 threads.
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

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long PeakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

struct Figure {
  int64_t checks = 0;
  double wall = 0;
  double cpu = 0;
  double Rate() const { return static_cast<double>(checks) / wall; }
  double CpuPer1000() const { return cpu * 1000 / static_cast<double>(checks); }
};

template <typename F>
Figure Measure(int64_t checks, F&& run) {
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  run();
  Figure f;
  f.checks = checks;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = CpuSeconds() - cpu0;
  return f;
}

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

void Print(const char* what, int n, const Figure& f, long rss) {
  printf("%-8s N=%-6d checks=%-7lld %9.0f checks/s  %6.3f cpu-s/1000  peak RSS %ld MB\n", what, n,
         static_cast<long long>(f.checks), f.Rate(), f.CpuPer1000(), rss);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 3;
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
  vorkel::engine::EngineOptions eo;
  eo.prober = &prober;
  vorkel::engine::Engine engine(eo);

  printf("rounds=%d concurrency=%d cores=%u\n", rounds, kConcurrency,
         std::thread::hardware_concurrency());
  for (int n : {1000, 10000}) {
    Seed(**db, port, n);
    cfg->Monitor.BatchSize = n;
    Must(vorkel::config::SaveConfig("config.json", cfg).ok(), "config");
    auto pool = (*db)->GetDB();
    const int64_t total = static_cast<int64_t>(n) * rounds;
    Figure e;
    for (int r = 0; r < rounds; ++r) {
      const Figure one = Measure(n, [&] { engine.runBatch(); });
      e.checks += one.checks;
      e.wall += one.wall;
      e.cpu += one.cpu;
      (void)pool->Exec("UPDATE vk_monitor_probe_nodes SET next_check_at=1");
    }
    Print("engine", n, e, PeakRssMB());
    auto logged = (*db)->GetOnePrepared("SELECT COUNT(*) FROM vk_monitors WHERE last_checked_at > 0");
    Must(logged.ok() && logged->int64() == n, "not every monitor was checked");
    const Figure p = Measure(total, [&] { ProberOnly(prober, port, n, total); });
    Print("prober", n, p, PeakRssMB());
    const Figure c = Measure(total, [&] { BareCurl(port, n, total); });
    Print("curl", n, c, PeakRssMB());
    printf("ratio N=%d: engine/curl %.2f, prober/curl %.2f (checks/s); cpu engine/curl %.1fx\n",
           n, e.Rate() / c.Rate(), p.Rate() / c.Rate(), e.CpuPer1000() / c.CpuPer1000());
  }
  kill(target_pid, SIGKILL);
  waitpid(target_pid, nullptr, 0);
  (void)vorkel::db::CloseDB();
  return 0;
}
