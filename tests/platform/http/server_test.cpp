/*
 * Runs the Server over loopback with a ServeMux and a raw socket client to check connection
 * handling end to end. It covers keep-alive, pipelining, HEAD, 100-continue, error statuses for
 * bad input and thrown handlers, timeouts, and Shutdown releasing the listening socket. The
 * fixture calls Listen on an ephemeral port, runs Serve on its own thread, and TearDown shuts down
 * with a 2 s grace before joining.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/http/mux.h"
#include "platform/http/raw_client_test_util.h"

namespace vorkel::platform::http {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mux_.Handle("GET /hello/{name}", [](ResponseWriter& w, Request& r) {
      // Two SetCookie calls give two Set-Cookie lines in call order. With no Content-Type set, the
      // server fills in text/plain; charset=utf-8.
      SetCookie(w, Cookie{"a", "1"});
      SetCookie(w, Cookie{"b", "2"});
      w.Write("hi " + r.PathValue("name"));
    }).ok());
    ASSERT_TRUE(mux_.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(201);
      w.WriteHeader(500);  // Ignored: the first status stands.
      // Echoes field a and the peer IP, found by cutting remote_addr at its last colon so the port
      // is dropped.
      w.Write(r.FormValue("a") + "|" + r.remote_addr.substr(0, r.remote_addr.rfind(':')));
    }).ok());
    ASSERT_TRUE(mux_.Handle("GET /boom", [](ResponseWriter&, Request&) {
      // An exception from a handler turns into a 500, and the connection is then closed.
      throw std::runtime_error("boom");
    }).ok());
  }

  void Start(ServerOptions options) {
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(options, [this](ResponseWriter& w, Request& r) {
      mux_.ServeHTTP(w, r);
    });
    ASSERT_TRUE(server_->Listen().ok());
    ASSERT_GT(server_->port(), 0);
    thread_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(2));
    if (thread_.joinable()) thread_.join();
  }

  ServeMux mux_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start({});
  Client c(server_->port());
  ASSERT_TRUE(c.connected());

  // %20 in the path arrives decoded in the path value, so the body is hi a b.
  c.Send("GET /hello/a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "hi a b");
  EXPECT_EQ(r1.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r1.header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(r1.header.Get("Date").empty());

  c.Send("HEAD /hello/z HTTP/1.1\r\nHost: x\r\n\r\n");
  // head=true tells Read to expect no body. Content-Length is still 4, the length of hi z.
  auto r2 = c.Read(/*head=*/true);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.header.Get("Content-Length"), "4");

  // Pipelined: both requests in one write, with a form body.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 5\r\n\r\na=x+yGET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  // Content-Length 5 covers exactly a=x+y, so the bytes after it parse as a second request. The
  // 201 is the first status the handler set.
  auto r3 = c.Read();
  EXPECT_EQ(r3.status, 201);
  EXPECT_EQ(r3.body, "x y|127.0.0.1");
  auto r4 = c.Read();
  EXPECT_EQ(r4.status, 404);
  EXPECT_EQ(r4.body, "404 page not found\n");

  // A client that waits for the go-ahead before its body.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The server answers 100 before it reads the body, and the final answer then follows on the same
  // connection.
  EXPECT_EQ(c.Read().status, 100);
  c.Send("a=z");
  auto continued = c.Read();
  EXPECT_EQ(continued.status, 201);
  EXPECT_EQ(continued.body, "z|127.0.0.1");

  // The server echoes Connection: close and then closes the socket.
  c.Send("GET /hello/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r5 = c.Read();
  EXPECT_EQ(r5.body, "hi last");
  EXPECT_EQ(r5.header.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(2000));
}

TEST_F(ServerTest, LimitsAndTimeouts) {
  ServerOptions options;
  // With a 16-byte limit, a declared 17 bytes is refused from the header alone, before any body is
  // sent.
  options.max_body_bytes = 16;
  options.idle_timeout = std::chrono::milliseconds(300);
  options.header_timeout = std::chrono::milliseconds(300);
  Start(options);

  {
    Client c(server_->port());
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n");
    EXPECT_EQ(c.Read().status, 413);
    EXPECT_TRUE(c.ClosedWithin(2000));
  }
  {
    Client c(server_->port());
    // A request line that is not HTTP gets 400 and a close.
    c.Send("NOT HTTP\r\n\r\n");
    EXPECT_EQ(c.Read().status, 400);
    EXPECT_TRUE(c.ClosedWithin(2000));
  }
  {
    Client c(server_->port());
    // The invalid escape that NewRequest refuses surfaces here as 400.
    c.Send("GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.Read().status, 400);
  }
  {
    Client c(server_->port());
    c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(c.ClosedWithin(2000));
  }
  {
    // Idle after an answer, and a header that never completes: both are cut off.
    Client idle(server_->port());
    // Both are cut off by the 300 ms idle and header timeouts; ClosedWithin allows 2 s of slack.
    idle.Send("GET /hello/a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.Read().status, 200);
    Client slow(server_->port());
    slow.Send("GET /hello/a HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(idle.ClosedWithin(2000));
    EXPECT_TRUE(slow.ClosedWithin(2000));
  }
}

// True when this process still has a listening TCP socket on `port`. Asking the kernel
// instead of connecting: another test process may take the freed port at once.
bool ProcessListensOn(int port) {
  std::set<std::string> ours;
  // Open descriptors that are sockets link to socket:[inode]. substr(8, size - 9) drops the
  // 8-character prefix and the closing bracket, leaving the inode.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A") continue;
      // The local address is hex IP:port, so the part after the colon is parsed base 16; for
      // example, 1F90 gives 8080.
      int local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      if (local_port == port && ours.count(inode) > 0) return true;
    }
  }
  return false;
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndEndsServe) {
  Start({});
  Client c(server_->port());
  c.Send("GET /hello/a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
  const int port = server_->port();
  // Checked before Shutdown, so the false result later means the socket was closed and not that it
  // was never found.
  ASSERT_TRUE(ProcessListensOn(port));
  server_->Shutdown(std::chrono::seconds(2));
  EXPECT_TRUE(c.ClosedWithin(2000));
  thread_.join();
  EXPECT_FALSE(ProcessListensOn(port));
}

TEST(Server, ListenFailureNamesTheAddress) {
  ServerOptions any;
  any.address = "127.0.0.1:0";
  Server first(any, [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(first.Listen().ok());
  ServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(first.port());
  Server second(o, [](ResponseWriter&, Request&) {});
  auto res = second.Listen();
  ASSERT_FALSE(res.ok());
  // The message must begin with listen tcp, the address, and bind:, followed by the system's
  // reason.
  EXPECT_EQ(res.error().message().rfind("listen tcp " + o.address + ": bind: ", 0), 0u)
      << res.error().message();
}

}  // namespace
}  // namespace vorkel::platform::http
