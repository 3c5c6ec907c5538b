// HTTP load target for bench/http/run.sh: serves GET /robots.txt, the locale switch (POST
// /api/locale/switch, a small JSON answer), the home page and the not-found page (GET
// /no-such-page), without a database, either through the real normal-mode chain
// and router on the platform server ("vorkel"), or from a minimal Beast server that answers
// each request with the bytes the chain produced for it once at start ("beast").
//
//   vorkel_http_bench vorkel|beast PORT
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "config/project_root.h"
#include "i18n/i18n.h"
#include "platform/http/cookie.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "web/notfound_page.h"
#include "web/router.h"
#include "web/static_file.h"
#include "web/template.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using net::ip::tcp;

namespace {

using vorkel::platform::http::Handler;

// Both servers run on this many I/O threads; ServeBeast treats it as the io_context hint and runs
// io.run on the calling thread plus kIOThreads - 1 started threads.
constexpr int kIOThreads = 2;

// A project root with the locale files and the install lock, as an installed site has.
void PrepareRoot() {
  // Every mode needs this root, so any failure here aborts instead of serving a half-prepared
  // site.
  char dir[] = "/tmp/vorkel-http-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  std::string root = dir;
  for (const char* dir : {"language", "template"}) {
    // The loop's `dir` holds only the directory name; `root` already holds the created path.
    std::filesystem::copy(std::string(VORKEL_SOURCE_DIR "/") + dir, root + "/" + dir,
                          std::filesystem::copy_options::recursive);
  }
  std::filesystem::create_directories(root + "/cache");
  std::ofstream(root + "/cache/install.lock") << "bench installed!\n";
  // The working directory and the project root both point at the copy, so relative paths and
  // root-based paths reach the same files.
  if (chdir(root.c_str()) != 0) std::abort();
  vorkel::config::SetProjectRoot(root);
  vorkel::i18n::SetLanguageBaseDir(root + "/language");
  if (!vorkel::i18n::InitLocales().ok()) std::abort();
  // Templates load only after the locales are in place, and the page renderers are installed last.
  if (!vorkel::web::ReloadTemplates().ok()) std::abort();
  vorkel::web::SetPageRenderers(vorkel::web::ThemedPageRenderers());
}

// All app routes and the static routes share one mux, wrapped by the router and then the
// normal-mode chain; beast and plain modes call this only to record answers before they serve.
Handler Chain() {
  auto mux = std::make_shared<vorkel::platform::http::ServeMux>();
  vorkel::app::RegisterRoutes(*mux);
  vorkel::web::registerStaticRoutes(*mux, vorkel::config::ProjectRoot());
  return vorkel::web::NormalChain(vorkel::web::RouterHandler(mux));
}

int ServeVorkel(const std::string& port) {
  vorkel::platform::http::ServerOptions options;
  options.address = "127.0.0.1:" + port;
  options.io_threads = kIOThreads;
  options.stop_on_signals = true;
  // These hooks come from the app, so this mode dispatches requests as the app defines; plain mode
  // instead answers true for every request.
  options.light_request = vorkel::app::LightRequest;
  options.io_thread_request = vorkel::app::IOThreadRequest;
  vorkel::platform::http::Server server(options, Chain());
  if (auto r = server.Listen(); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  server.Serve();
  return 0;
}

// Headers are kept as a list of pairs, so a header sent several times, such as Set-Cookie, keeps
// each value.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the chain answers to `method target` with `body`.
Answer Record(const Handler& chain, const std::string& method, const std::string& target,
              const std::string& body) {
  auto req = vorkel::platform::http::NewRequest(method, target, body);
  if (!req.ok()) std::abort();
  // A non-empty body is sent as a form post, so "locale=en" reaches the locale switch as form
  // data.
  if (!body.empty()) req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  vorkel::platform::http::Recorder rec;
  chain(rec, *req);
  Answer a;
  a.status = rec.status();
  for (const auto& [name, values] : rec.result_header().entries()) {
    for (const std::string& v : values) a.headers.emplace_back(name, v);
  }
  a.body = rec.body();
  return a;
}

using Answers = std::map<std::string, Answer>;

// Serves one connection with no handler calls. Requests are matched on exactly "METHOD target",
// query string included: "GET /robots.txt?x=1" misses and gets an empty 404. The loop ends on a
// read or write error, or after the first reply to a client that did not ask for keep-alive.
net::awaitable<void> Session(beast::tcp_stream stream, const Answers& answers) {
  beast::flat_buffer buffer;
  const auto tuple = net::as_tuple(net::use_awaitable);
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, tuple);
    if (ec) break;
    std::string key = std::string(req.method_string()) + " " + std::string(req.target());
    auto it = answers.find(key);
    bhttp::response<bhttp::string_body> res{bhttp::status::not_found, req.version()};
    if (it != answers.end()) {
      res.result(static_cast<unsigned>(it->second.status));
      for (const auto& [name, value] : it->second.headers) res.insert(name, value);
      res.body() = it->second.body;
    }
    // set replaces any recorded Date, so each reply carries the current time and not the time it
    // was recorded.
    res.set(bhttp::field::date, vorkel::platform::http::FormatHTTPDate(std::time(nullptr)));
    res.keep_alive(req.keep_alive());
    // prepare_payload sets Content-Length from the body actually sent, overriding any recorded
    // length.
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, res, tuple);
    if (wec || !req.keep_alive()) break;
  }
  // The error is ignored because the connection ends whether or not the shutdown succeeds.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Each accepted socket gets its own detached Session; an accept error ends this loop, and no
// further connections are taken. `answers` must outlive io.run, which holds because ServeBeast
// owns it.
net::awaitable<void> Accept(tcp::acceptor& acceptor, const Answers& answers) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Session(beast::tcp_stream(std::move(socket)), answers),
                  net::detached);
  }
}

int ServeBeast(const std::string& port) {
  Handler chain = Chain();
  Answers answers;
  // All four answers are recorded before listening, so one chain pass per path produces the bytes
  // every later request gets.
  answers["GET /robots.txt"] = Record(chain, "GET", "/robots.txt", "");
  answers["POST /api/locale/switch"] = Record(chain, "POST", "/api/locale/switch", "locale=en");
  answers["GET /"] = Record(chain, "GET", "/", "");
  answers["GET /no-such-page"] = Record(chain, "GET", "/no-such-page", "");
  net::io_context io(kIOThreads);
  tcp::acceptor acceptor(
      io, {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
  net::co_spawn(io, Accept(acceptor, answers), net::detached);
  net::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping io makes every io.run return, so the joins below finish and the acceptor and answers
  // are still alive at that point.
  signals.async_wait([&](auto, auto) { io.stop(); });
  std::vector<std::thread> threads;
  for (int i = 1; i < kIOThreads; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s vorkel|beast PORT\n", argv[0]);
    return 2;
  }
  // PrepareRoot runs before the mode is checked, so even an unknown mode pays for it.
  PrepareRoot();
  std::string mode = argv[1];
  if (mode == "vorkel") return ServeVorkel(argv[2]);
  if (mode == "beast") return ServeBeast(argv[2]);
  // Plain mode records /robots.txt once and sends those bytes for every request, whatever the
  // method or path.
  if (mode == "plain") {
    Answer a = Record(Chain(), "GET", "/robots.txt", "");
    vorkel::platform::http::ServerOptions options;
    options.address = std::string("127.0.0.1:") + argv[2];
    options.io_threads = kIOThreads;
    options.stop_on_signals = true;
    // Every request is marked to run on an I/O thread.
    options.io_thread_request = [](const auto&) { return true; };
    vorkel::platform::http::Server server(options, [a](auto& w, auto&) {
      for (const auto& [n, v] : a.headers) w.header().Add(n, v);
      w.WriteHeader(a.status);
      w.Write(a.body);
    });
    if (!server.Listen().ok()) return 1;
    server.Serve();
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
