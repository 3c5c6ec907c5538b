// Running the handler on a worker and writing its answer.
#include <cctype>
#include <chrono>
#include <exception>

#include "platform/base/log.h"
#include "platform/http/server_internal.h"

namespace vorkel::platform::http {

namespace detail {

void BufferedWriter::WriteHeader(int status) {
  if (wrote_) return;
  if (status < 100 || status > 999) {
    Logf("http: invalid WriteHeader code %d", status);
    status = 500;
  }
  wrote_ = true;
  status_ = status;
  sent_ = header_;
}

void BufferedWriter::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  if (BodyAllowedForStatus(status_)) body_.append(data);
}

}  // namespace detail

namespace {

using detail::asio::use_awaitable;
using detail::kTuple;
namespace asio = detail::asio;
namespace beast = detail::beast;
namespace bhttp = detail::bhttp;
using tcp = detail::tcp;
using detail::BufferedWriter;

std::string HTTPDateNow() {
  return FormatHTTPDate(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    std::string lower = v;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(token) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<void> Server::Impl::WritePlain(Conn& conn, int status, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(status) + " " + std::string(StatusText(status));
  res.prepare_payload();
  conn.stream.expires_after(options.write_timeout);
  co_await bhttp::async_write(conn.stream, res, kTuple);
}

void Server::Impl::RunHandler(BufferedWriter& w, Request& req) {
  try {
    handler(w, req);
  } catch (const std::exception& e) {
    Logf("http: panic serving %s: %s", req.remote_addr, e.what());
    if (!w.wrote()) WriteError(w, "Internal Server Error", 500);
    w.header().Set("Connection", "close");
    w.sent_header().Set("Connection", "close");
  } catch (...) {
    Logf("http: panic serving %s: unknown exception", req.remote_addr);
    if (!w.wrote()) WriteError(w, "Internal Server Error", 500);
    w.sent_header().Set("Connection", "close");
  }
}

// Runs the handler on a worker and sends its answer. Returns whether the connection may
// serve another request.
asio::awaitable<bool> Server::Impl::Answer(Conn& conn, Request& req, unsigned version,
                                           bool keep_alive) {
  BufferedWriter w;
  auto home = co_await asio::this_coro::executor;
  conn.idle = false;
  const bool light = options.light_request && options.light_request(req);
  if (light) {
    co_await asio::post(asio::bind_executor(light_workers, use_awaitable));
  } else {
    co_await asio::post(asio::bind_executor(workers, use_awaitable));
  }
  RunHandler(w, req);
  co_await asio::post(asio::bind_executor(home, use_awaitable));

  const int status = w.status();
  Header& h = w.sent_header();
  std::string& body = w.body();
  const bool body_allowed = BodyAllowedForStatus(status);
  if (body_allowed && !body.empty() && !h.Has("Content-Type")) {
    h.Set("Content-Type", DetectContentType(body));
  }
  // The body is sent whole, so its length is known; a declared length is kept only for
  // HEAD, where it describes the body a GET would get.
  h.Del("Transfer-Encoding");
  if (!body_allowed) {
    h.Del("Content-Length");
  } else if (req.method != "HEAD") {
    h.Set("Content-Length", std::to_string(body.size()));
  } else if (!h.Has("Content-Length") && !body.empty()) {
    h.Set("Content-Length", std::to_string(body.size()));
  }
  if (!h.Has("Date")) h.Set("Date", HTTPDateNow());
  if (HeaderHasToken(h, "Connection", "close")) keep_alive = false;
  if (stopping) keep_alive = false;
  h.Del("Connection");

  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  for (const auto& [name, values] : h.entries()) {
    for (const std::string& v : values) res.insert(name, v);
  }
  res.keep_alive(keep_alive);
  if (req.method != "HEAD" && body_allowed) res.body() = std::move(body);
  conn.stream.expires_after(options.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(conn.stream, res, kTuple);
  (void)n;
  co_return !ec && keep_alive;
}

}  // namespace vorkel::platform::http
