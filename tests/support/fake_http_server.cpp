/*
 * Runs a scriptable HTTP/1.1 server on loopback, optionally over TLS with the test certificate.
 * AcceptLoop polls the listening socket and starts one Serve thread per connection with a shared
 * Conn. ServeConn does the TLS handshake and records the ALPN offer. It then parses keep-alive
 * requests from the connection's buffer, gets a ScriptedResponse from Answer (handler or routes),
 * and writes it with the scripted delays, reset or close. Requests, offers, open connections and
 * threads live under mu_; stopping_ and stop_cv_ let the destructor end accepts, delays and
 * blocked reads before joining every thread.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/test_cert.h"

namespace vorkel::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// Reason phrases for the status line; any other code gets the generic "Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts leading spaces and tabs and trailing ones plus a stray carriage return; an all-blank string
// gives "".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The offer list is a run of length-prefixed names, so i advances by one plus each name's length.
// arg is only a flag: non-null means break_h2 is on. "h2" wins when accepted; otherwise the first
// "http/1.1" is chosen, and with neither no protocol is acknowledged.
int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const bool accept_h2 = arg != nullptr;
  const unsigned char* chosen = nullptr;
  for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
    std::string proto(reinterpret_cast<const char*>(in + i + 1), in[i]);
    if (proto == "h2" && accept_h2) {
      chosen = in + i;
      break;
    }
    if (proto == "http/1.1" && chosen == nullptr) chosen = in + i;
  }
  if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen + 1;
  *outlen = chosen[0];
  return SSL_TLSEXT_ERR_OK;
}

std::string OfferedAlpn(SSL* ssl) {
  const unsigned char* in = nullptr;
  size_t inlen = 0;
  std::string out;
#if OPENSSL_VERSION_NUMBER >= 0x10101000L
  // The raw extension starts with a two-byte list length, skipped by starting at 2. The names are
  // comma-joined, so an offer of h2 then http/1.1 gives "h2,http/1.1". Where the preprocessor
  // check fails, the offer stays empty.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &in,
                                &inlen) == 1 &&
      inlen > 2) {
    for (size_t i = 2; i < inlen; i += 1u + in[i]) {
      if (!out.empty()) out += ",";
      out.append(reinterpret_cast<const char*>(in + i + 1), in[i]);
    }
  }
#endif
  return out;
}

int ClientHelloCallback(SSL* ssl, int*, void*) {
  // Stash the offer so the connection can record it once the handshake is done.
  auto* offer = new std::string(OfferedAlpn(ssl));
  // Frees any earlier offer stored on this connection, so a repeated callback does not leak;
  // Conn::Close deletes the last one before SSL_free.
  delete static_cast<std::string*>(SSL_get_app_data(ssl));
  SSL_set_app_data(ssl, offer);
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

// Owns one accepted socket and, with TLS, its SSL object. buffer may already hold bytes of the
// next pipelined request once one is parsed.
struct FakeHttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  int id = 0;
  std::string buffer;  // bytes read but not yet parsed

  ~Conn() { Close(); }
  void Close() {
    if (ssl) {
      delete static_cast<std::string*>(SSL_get_app_data(ssl));
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Reads more bytes into `buffer`; false at end of stream or on error.
  bool Fill() {
    char chunk[16384];
    ssize_t n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool Write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // Loops on partial writes; MSG_NOSIGNAL keeps a plain socket from raising SIGPIPE.
      ssize_t n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                      : send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void Reset() {
    // A zero linger timeout makes close drop unsent data and send a reset instead of a normal
    // shutdown.
    linger l{1, 0};
    // The close at the end of Serve then sends a reset.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
};

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

ScriptedResponse ScriptedResponse::Text(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return r;
}

ScriptedResponse ScriptedResponse::Redirect(int status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

ScriptedResponse ScriptedResponse::Reset() {
  ScriptedResponse r;
  r.action = Action::kReset;
  return r;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : options_(options) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (listen(listen_fd_, 64) != 0) Die("listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  if (options_.tls) {
    const TestCert& cert = GetTestCert();
    const std::string& cert_file = options_.wrong_name ? cert.other_cert_file : cert.cert_file;
    const std::string& key_file = options_.wrong_name ? cert.other_key_file : cert.key_file;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_file(ctx, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      Die("TLS set-up");
    }
    // this is passed only as a non-null marker for AlpnSelect.
    SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, options_.break_h2 ? this : nullptr);
    // The client hello callback runs before ALPN selection, so the offer is stored even when the
    // handshake later fails.
    SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, nullptr);
    ssl_ctx_ = ctx;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::scoped_lock lock(mu_);
    // Set under mu_, and AcceptLoop checks it under mu_ before adding a connection, so each
    // connection is either shut down here or never added.
    stopping_ = true;
    for (const auto& c : open_) {
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Wakes any WaitStop, so scripted delays end at once.
  stop_cv_.notify_all();
  shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor sees stopping_ within its 100 ms poll. It is joined before workers_ is taken, so
  // that list is complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::scoped_lock lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close(listen_fd_);
  // Freed last, after every worker has freed its SSL object.
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::scoped_lock lock(mu_);
  handler_ = std::move(handler);
}

void FakeHttpServer::Route(const std::string& path, ScriptedResponse response) {
  std::scoped_lock lock(mu_);
  routes_[path] = std::move(response);
}

std::string FakeHttpServer::URL(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

size_t FakeHttpServer::RequestCount() const {
  std::scoped_lock lock(mu_);
  return requests_.size();
}

std::vector<std::string> FakeHttpServer::AlpnOffers() const {
  std::scoped_lock lock(mu_);
  return alpn_offers_;
}

bool FakeHttpServer::WaitStop(int ms) {
  std::unique_lock lock(mu_);
  // The predicate covers a stop that came before the wait and spurious wakeups; the result is true
  // only when stopping.
  return stop_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                           [this] { return stopping_.load(); });
}

void FakeHttpServer::AcceptLoop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (stopping_) return;
    if (r <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    // Numbers start at 1 and count every accepted socket, also one dropped by a stop.
    conn->id = ++connections_;
    std::scoped_lock lock(mu_);
    if (stopping_) return;  // conn closes its fd
    open_.push_back(conn);
    workers_.emplace_back([this, conn] { Serve(conn); });
  }
}

ScriptedResponse FakeHttpServer::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::scoped_lock lock(mu_);
    // Recorded before it is answered, so requests answered with a reset or close are listed too.
    requests_.push_back(request);
    // The handler is copied and called after the lock is released, so it may take its time or call
    // the server's accessors without deadlock.
    handler = handler_;
    if (!handler) {
      auto it = routes_.find(request.path);
      // Routes match the path exactly, without the query.
      if (it != routes_.end()) return it->second;
      return ScriptedResponse::Text(404, "404 page not found\n");
    }
  }
  return handler(request);
}

void FakeHttpServer::Serve(std::shared_ptr<Conn> conn) {
  // A client that drops the link makes SSL_write raise SIGPIPE; the write must only fail.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask applies to this thread only.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  ServeConn(*conn);
  // Under the lock, so the destructor never shuts down a descriptor number reused meanwhile.
  std::scoped_lock lock(mu_);
  conn->Close();
}

void FakeHttpServer::ServeConn(Conn& c) {
  Conn* conn = &c;
  std::string alpn;
  if (ssl_ctx_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn->ssl, conn->fd);
    const bool ok = SSL_accept(conn->ssl) == 1;
    // Clears this thread's OpenSSL error queue, so a failed handshake leaves no errors for later
    // calls.
    ERR_clear_error();
    // Read before the handshake result is checked, so a failed handshake still records its offer.
    if (auto* offer = static_cast<std::string*>(SSL_get_app_data(conn->ssl))) alpn = *offer;
    {
      std::scoped_lock lock(mu_);
      alpn_offers_.push_back(alpn);
    }
    if (!ok) return;
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(conn->ssl, &proto, &proto_len);
    // Only reachable with break_h2, since AlpnSelect picks "h2" only then.
    if (std::string(reinterpret_cast<const char*>(proto), proto_len) == "h2") {
      conn->Reset();  // the broken HTTP/2 server
      return;
    }
  }
  for (;;) {
    size_t head_end;
    // One pass per request on this connection. A head over 1 MiB without its blank line, or a
    // closed stream, ends the connection.
    while ((head_end = conn->buffer.find("\r\n\r\n")) == std::string::npos) {
      if (conn->buffer.size() > 1 << 20 || !conn->Fill()) return;
    }
    RecordedRequest req;
    req.alpn = alpn;
    req.connection = conn->id;
    std::string head = conn->buffer.substr(0, head_end);
    conn->buffer.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // Splits at the first and last space: "GET /a?b=1 HTTP/1.1" gives method "GET", target
    // "/a?b=1", path "/a" and version "HTTP/1.1". Fewer than two spaces ends the connection.
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    req.path = req.target.substr(0, req.target.find('?'));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos)
        req.headers.emplace_back(h.substr(0, colon), Trim(h.substr(colon + 1)));
      pos = end + 2;
    }
    // A missing or non-numeric Content-Length gives 0, so such a request has an empty body.
    size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
    // The interim answer goes out before the body is read, because the client waits for it before
    // sending.
    if (Lower(req.Header("Expect")) == "100-continue" &&
        !conn->Write("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    while (conn->buffer.size() < length) {
      if (!conn->Fill()) return;
    }
    req.body = conn->buffer.substr(0, length);
    // Bytes beyond this body stay in buffer for the next request.
    conn->buffer.erase(0, length);

    ScriptedResponse resp = Answer(req);
    if (resp.status == 204 || resp.status == 304) resp.body.clear();  // bodiless by definition
    // A stop during the delay ends the connection without an answer.
    if (resp.delay_ms > 0 && WaitStop(resp.delay_ms)) return;
    if (resp.action == ScriptedResponse::Action::kReset) {
      conn->Reset();
      return;
    }
    if (resp.action == ScriptedResponse::Action::kClose) return;
    std::string out =
        "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : resp.headers) {
      out += k + ": " + v + "\r\n";
      if (strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
    }
    // A Content-Length given by the script is kept as it is; 204 and 304 get none.
    if (!has_length && !resp.no_length && resp.status != 204 && resp.status != 304) {
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    }
    // Closing after the body is how a client finds the end of a body sent without a length.
    const bool close_after = resp.no_length || Lower(req.Header("Connection")) == "close";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (!conn->Write(out)) return;
    // HEAD answers carry the body's Content-Length but no body.
    if (req.method != "HEAD" && !resp.body.empty()) {
      if (resp.body_delay_ms > 0 && WaitStop(resp.body_delay_ms)) return;
      if (!conn->Write(resp.body)) return;
    }
    if (close_after) {
      // Sends the TLS close notice; Serve closes the socket itself.
      if (conn->ssl) SSL_shutdown(conn->ssl);
      return;
    }
  }
}

}  // namespace vorkel::testing
