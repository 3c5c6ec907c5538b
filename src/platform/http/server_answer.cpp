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
}

void BufferedWriter::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  if (BodyAllowedForStatus(status_)) body_.append(data);
}

}  // namespace detail

namespace {

using detail::asio::use_awaitable;
namespace asio = detail::asio;
namespace beast = detail::beast;
namespace bhttp = detail::bhttp;
using tcp = detail::tcp;
using detail::BufferedWriter;

// The Date value, formatted once a second per thread.
const std::string& HTTPDateNow() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (now != second) {
    second = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    std::string lower = v;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find(token) != std::string::npos) return true;
  }
  return false;
}

// The status line and header block of an answer. A value cannot end its line early: CR, LF
// and NUL become spaces; a field whose name is not a token is left out.
std::string AnswerHead(unsigned version, int status, const Header& h, bool keep_alive) {
  std::string out;
  out.reserve(512);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";
  for (const auto& [name, values] : h.entries()) {
    if (!ValidHeaderFieldName(name)) continue;
    for (const std::string& v : values) {
      out += name;
      out += ": ";
      const size_t at = out.size();
      out += v;
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        for (size_t i = at; i < out.size(); ++i) {
          if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
        }
      }
      out += "\r\n";
    }
  }
  if (!keep_alive && version != 10) {
    out += "Connection: close\r\n";
  } else if (keep_alive && version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

asio::awaitable<void> Server::Impl::WritePlain(Conn& conn, int status, unsigned version) {
  const std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += body;
  head += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\n\r\n";
  conn.stream.expires_after(options.write_timeout);
  co_await detail::WriteAll(conn, head, body);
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

// Runs the handler (on a worker, unless the request may run on the I/O thread) and sends
// its answer. Returns whether the connection may serve another request.
asio::awaitable<bool> Server::Impl::Answer(Conn& conn, Request& req, unsigned version,
                                           bool keep_alive) {
  BufferedWriter w;
  conn.idle = false;
  if (options.io_thread_request && options.io_thread_request(req)) {
    RunHandler(w, req);
  } else {
    auto home = co_await asio::this_coro::executor;
    const bool light = options.light_request && options.light_request(req);
    if (light) {
      co_await asio::post(asio::bind_executor(light_workers, use_awaitable));
    } else {
      co_await asio::post(asio::bind_executor(workers, use_awaitable));
    }
    RunHandler(w, req);
    co_await asio::post(asio::bind_executor(home, use_awaitable));
  }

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

  const std::string head = AnswerHead(version, status, h, keep_alive);
  const bool send_body = req.method != "HEAD" && body_allowed;
  conn.stream.expires_after(options.write_timeout);
  const auto ec = co_await detail::WriteAll(conn, head, send_body ? std::string_view(body) : "");
  co_return !ec && keep_alive;
}

}  // namespace vorkel::platform::http
