// A scriptable HTTP/1.1 target on 127.0.0.1 for client, probe, webhook and hub tests.
//
// Every request is recorded; the answer comes from a handler (or a table of fixed answers by
// path). An answer can be delayed, can stop after the headers, or can drop the connection with
// a reset instead. With `tls` the server speaks HTTPS with the test certificate (support/
// test_cert.h); with `break_h2` it accepts HTTP/2 in the TLS negotiation and then drops the
// connection, as a broken HTTP/2 server does, while clients that offer only HTTP/1.1 are served.
// The server never speaks HTTP/2 itself. Also usable as a plain forward proxy target: a request
// line in absolute form is recorded as it came.
//
// Thread-safe: handlers run on the connection threads; the accessors may be called from any
// thread. The destructor stops the server and joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorkel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // the request target as sent: "/path?q" or "http://host/path" via a proxy
  std::string path;     // the target without its query
  std::string version;  // "HTTP/1.1"
  HeaderList headers;
  std::string body;
  std::string alpn;    // protocols the client offered in the TLS negotiation, comma-joined
  int connection = 0;  // serial number of the connection that carried it (keep-alive shows)

  // The first value of header `name` (any case), or "".
  std::string Header(const std::string& name) const;
};

struct ScriptedResponse {
  enum class Action {
    kRespond,  // send status, headers and body
    kReset,    // drop the connection with a TCP reset, sending nothing
    kClose,    // close the connection cleanly, sending nothing
  };
  Action action = Action::kRespond;
  int status = 200;
  HeaderList headers;  // Content-Length is added unless given or `no_length` is set
  std::string body;
  int delay_ms = 0;        // wait before sending anything (interrupted by the server's stop)
  int body_delay_ms = 0;   // wait between the headers and the body
  bool no_length = false;  // send no Content-Length and close after the body

  static ScriptedResponse Text(int status, std::string body);
  static ScriptedResponse Redirect(int status, std::string location);
  static ScriptedResponse Reset();
};

using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;       // serve HTTPS with the test certificate
    bool break_h2 = false;  // with tls: accept "h2" when offered, then drop the connection
    bool wrong_name = false;  // with tls: present the certificate for "other.test"
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Replaces the handler. The default answers from Route() entries and 404 otherwise.
  void SetHandler(Handler handler);
  // A fixed answer for requests whose path (without query) is `path`.
  void Route(const std::string& path, ScriptedResponse response);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string URL(const std::string& path = "/") const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // ALPN offers of every TLS handshake so far, in order (also those that carried no request).
  std::vector<std::string> AlpnOffers() const;
  int ConnectionCount() const { return connections_.load(); }

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  void ServeConn(Conn& conn);
  bool WaitStop(int ms);  // true when the server is stopping
  ScriptedResponse Answer(const RecordedRequest& request);

  const Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept opaque so tests need no OpenSSL headers
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  // Guards the members below.
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  Handler handler_;
  std::map<std::string, ScriptedResponse> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> alpn_offers_;
  std::vector<std::shared_ptr<Conn>> open_;
  std::vector<std::thread> workers_;
};

}  // namespace vorkel::testing
