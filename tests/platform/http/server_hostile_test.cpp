// The server against clients that send too much, too slowly, or ambiguously framed bodies.
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/mux.h"
#include "platform/http/raw_client_test_util.h"

namespace vorkel::platform::http {
namespace {

// Runs a Server on an ephemeral loopback port with Serve on a background thread, routing through
// mux_. The /slow handler blocks its thread until Release sets released_, which lets a test keep
// workers busy on purpose.
class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mux_.Handle("GET /ok", [](ResponseWriter& w, Request&) { w.Write("ok"); }).ok());
    ASSERT_TRUE(mux_.Handle("POST /size", [](ResponseWriter& w, Request& r) {
      w.Write(std::to_string(r.body.size()));
    }).ok());
    ASSERT_TRUE(mux_.Handle("POST /big/size", [](ResponseWriter& w, Request& r) {
      w.Write(std::to_string(r.body.size()));
    }).ok());
    ASSERT_TRUE(mux_.Handle("GET /huge", [](ResponseWriter& w, Request&) {
      // 32u << 20 is 32 MiB, far more than a client that never reads can hold in its socket
      // buffers.
      w.Write(std::string(32u << 20, 'x'));
    }).ok());
    // Waits on cv_ under mu_ until released_ is true.
    ASSERT_TRUE(mux_.Handle("GET /slow", [this](ResponseWriter& w, Request&) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      w.Write("slow");
    }).ok());
    ASSERT_TRUE(mux_.Handle("GET /long-header", [](ResponseWriter& w, Request&) {
      // A 70000-byte value, above the cap the server puts on request fields, is set by the handler
      // itself.
      w.header().Set("X-Long", std::string(70000, 'a'));
      w.Write("never sent");
    }).ok());
  }

  void Start(ServerOptions options) {
    // Port 0 lets the kernel pick a free port, which tests read back through server_->port().
    options.address = "127.0.0.1:0";
    // Paths starting with /big/ get 4u << 20 = 4194304 bytes. The /size cases show that returning
    // 0 leaves a 1 MiB limit.
    options.body_limit = [](const Request& r) -> uint64_t {
      return r.path.rfind("/big/", 0) == 0 ? 4u << 20 : 0;
    };
    server_ = std::make_unique<Server>(options, [this](ResponseWriter& w, Request& r) {
      mux_.ServeHTTP(w, r);
    });
    // Listen must succeed before Serve starts on its own thread, and TearDown joins that thread
    // after Shutdown.
    ASSERT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve(); });
  }

  // The server still answers a plain request on a new connection.
  void ExpectAlive() {
    Client c(server_->port());
    ASSERT_TRUE(c.connected());
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }

  void Release() {
    // released_ is set under mu_ before notify_all, so a /slow handler checking the predicate
    // cannot miss the wakeup.
    std::scoped_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void TearDown() override {
    // Released first so no /slow handler is still blocked when the server is shut down.
    Release();
    if (server_) server_->Shutdown(std::chrono::seconds(2));
    if (thread_.joinable()) thread_.join();
  }

  ServeMux mux_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(HostileClientTest, OversizedFieldsAnswer431AndTheServerLivesOn) {
  Start({});
  // 70000 bytes exceeds the per-field cap, while the 60000-byte field below is served.
  const std::string big(70000, 'a');
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"long value", "GET /ok HTTP/1.1\r\nHost: x\r\nAccept-Language: " + big + "\r\n\r\n"},
      {"long name", "GET /ok HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n"},
      {"long trailer",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n0\r\nX-T: " + big + "\r\n\r\n"},
      {"header block over the limit",
       "GET /ok HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string lines;
         // Forty lines of 30000 bytes, about 1.2 MB in all: each line is under the per-field cap,
         // but the block as a whole is not.
         for (int i = 0; i < 40; ++i) lines += "X-" + std::to_string(i) + ": " + std::string(30000, 'b') + "\r\n";
         return lines;
       }() + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    // TrySend is used wherever the server may stop reading and close before the whole request is
    // sent.
    client.TrySend(c.request);
    EXPECT_EQ(client.Read().status, 431);
    // After a 431 the connection is closed, and ExpectAlive then shows the server still takes new
    // ones.
    EXPECT_TRUE(client.ClosedWithin(2000));
    ExpectAlive();
  }
  {
    // A field just under the cap is served.
    Client client(server_->port());
    client.Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(60000, 'c') + "\r\n\r\n");
    EXPECT_EQ(client.Read().status, 200);
  }
  {
    // A handler's own long header goes out whole and leaves the server as it was.
    Client client(server_->port());
    client.Send("GET /long-header HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = client.Read();
    EXPECT_EQ(r.status, 200);
    // The handler's 70000-byte header goes out in full; the request-side cap does not apply to
    // responses.
    EXPECT_EQ(r.header.Get("X-Long").size(), 70000u);
    ExpectAlive();
  }
}

TEST_F(HostileClientTest, BodyLimitIsSmallUnlessTheRouteRaisesIt) {
  Start({});
  // Exactly 1 MiB, 1048576 bytes.
  const std::string mib(1u << 20, 'x');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"1 MiB by default", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + mib,
       200, "1048576"},
      {"declared length over the default",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413, ""},
      {"chunked body over the default",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + mib +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       413, ""},
      {"raised route takes 3 MiB",
       "POST /big/size HTTP/1.1\r\nHost: x\r\nContent-Length: 3145728\r\n\r\n" + mib + mib + mib,
       200, "3145728"},
      {"raised route refuses more than its limit",
       "POST /big/size HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n", 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    client.TrySend(c.request);
    auto r = client.Read();
    EXPECT_EQ(r.status, c.status);
    // Every refusal also closes the connection, since a body left unread would leave the byte
    // stream out of step.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_TRUE(client.ClosedWithin(2000));
    }
  }
}

TEST_F(HostileClientTest, UnfinishedBodiesAreCutOffAndShareOneBudget) {
  ServerOptions options;
  // A 500 ms body deadline and a 1000-byte budget for buffered bodies, shared by all connections.
  options.body_timeout = std::chrono::milliseconds(500);
  options.max_buffered_body_bytes = 1000;
  Start(options);

  // Holds 800 bytes of the budget while it sends slowly.
  Client slow(server_->port());
  // Sends 3 of the 800 declared bytes. The 100 ms sleep gives the server time to reserve the
  // declared 800 before the next client arrives.
  slow.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\nabc");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    Client other(server_->port());
    other.TrySend("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 300\r\n\r\n" +
                  std::string(300, 'y'));
    // 800 reserved plus 300 declared is 1100, above the 1000-byte budget, so this body is refused
    // with 503.
    EXPECT_EQ(other.Read().status, 503);
    EXPECT_TRUE(other.ClosedWithin(2000));
  }
  {
    // Chunked bodies count as they arrive.
    Client other(server_->port());
    // 0x12c is 300 bytes; no length is declared, yet 300 counted against the 200 left is still
    // refused.
    other.TrySend("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" +
                  std::string(300, 'y') + "\r\n0\r\n\r\n");
    EXPECT_EQ(other.Read().status, 503);
  }
  // Budget refusals do not stop ordinary requests without a body.
  ExpectAlive();
  // The body deadline ends the slow sender and frees its share (the close reaches the
  // client a moment before the share is given back).
  EXPECT_TRUE(slow.ClosedWithin(3000));
  Client::Response r;
  // Polls up to 20 times, 50 ms apart. A 900-byte body fits only once the slow sender's 800 are
  // given back, since 900 + 800 is over 1000.
  for (int i = 0; i < 20 && r.status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Client after(server_->port());
    after.TrySend("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" +
                  std::string(900, 'z'));
    r = after.Read();
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "900");
}

TEST_F(HostileClientTest, TransferEncodingNotEndingInChunkedIsRefused) {
  Start({});
  // Each value has a last coding other than chunked: gzip, a name merely containing chunked,
  // chunked followed by identity, identity alone, and a list with no names.
  for (const char* coding : {"gzip", "xchunked", "chunked, identity", "identity", ","}) {
    SCOPED_TRACE(coding);
    Client c(server_->port());
    // Were the coding ignored, the "body" would be served as a second request.
    c.Send(std::string("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
           "\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    // The request is refused with 400 and the connection closed, so the smuggled GET /ok is never
    // served.
    EXPECT_EQ(c.Read().status, 400);
    EXPECT_TRUE(c.ClosedWithin(2000));
  }
  Client c(server_->port());
  // Chunked with a capital C is accepted, so the coding name is matched without regard to case.
  c.Send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "3");
}

TEST_F(HostileClientTest, ClientThatNeverReadsIsDroppedAfterTheWriteDeadline) {
  ServerOptions options;
  options.write_timeout = std::chrono::milliseconds(300);
  Start(options);
  // A 4096-byte receive buffer lets the 32 MiB answer fill the client side quickly.
  Client c(server_->port(), /*rcvbuf=*/4096);
  c.Send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing is read for 1.5 s, well past the 300 ms write deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  bool closed = false;
  size_t got = c.Drain(2000, &closed);
  EXPECT_TRUE(closed);
  // Fewer than 32 MiB arrived before the close, so the server gave up on the write rather than
  // finishing it.
  EXPECT_LT(got, 32u << 20);
  ExpectAlive();
}

TEST_F(HostileClientTest, LightAndIOThreadRequestsAnswerWhileEveryWorkerIsBusy) {
  for (bool on_io_thread : {false, true}) {
    SCOPED_TRACE(on_io_thread ? "I/O thread" : "light threads");
    ServerOptions options;
    // Two workers, both held by the two /slow requests below.
    options.worker_threads = 2;
    auto ok = [](const Request& r) { return r.path == "/ok"; };
    if (on_io_thread) {
      options.io_thread_request = ok;
    } else {
      options.light_request = ok;
    }
    // Reset because the previous pass released the flag; no server thread runs yet, so no lock is
    // needed.
    released_ = false;
    Start(options);
    Client a(server_->port()), b(server_->port());
    a.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    b.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Must succeed while both workers block: the predicate sends /ok either to light threads or to
    // the I/O thread.
    ExpectAlive();
    Release();
    EXPECT_EQ(a.Read().body, "slow");
    EXPECT_EQ(b.Read().body, "slow");
    // Stopped and joined within the loop, because the next Start assigns new values to server_ and
    // thread_, and assigning to a joinable std::thread would terminate the process.
    server_->Shutdown(std::chrono::seconds(2));
    thread_.join();
  }
}

TEST_F(HostileClientTest, HeaderValuesCannotEndTheirLine) {
  ASSERT_TRUE(mux_.Handle("GET /split", [](ResponseWriter& w, Request& r) {
    // The value carries CRLF pairs, a blank line and the raw query.
    w.header().Set("Location", "/next\r\nSet-Cookie: stolen=1\r\n\r\n<html>" + r.raw_query);
    w.header().Set("Bad Name", "x");
    w.WriteHeader(302);
  }).ok());
  for (bool on_io_thread : {false, true}) {
    SCOPED_TRACE(on_io_thread ? "I/O thread" : "worker");
    ServerOptions options;
    // Every request runs on the I/O thread in this pass, so both response paths get the same
    // checks.
    if (on_io_thread) options.io_thread_request = [](const Request&) { return true; };
    Start(options);
    Client c(server_->port());
    c.Send("GET /split?q HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 302);
    // Each CR and LF becomes a space: one CRLF gives two spaces and the blank line four. The value
    // stays on one line and no Set-Cookie field is formed.
    EXPECT_EQ(r.header.Get("Location"), "/next  Set-Cookie: stolen=1    <html>q");
    EXPECT_FALSE(r.header.Has("Set-Cookie"));
    // A field name containing a space is dropped entirely rather than sent.
    EXPECT_FALSE(r.header.Has("Bad Name"));
    EXPECT_EQ(r.body, "");
    // The connection is still in step: the next answer is read whole.
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading the next answer whole shows the 302 had no stray body.
    EXPECT_EQ(c.Read().body, "ok");
    server_->Shutdown(std::chrono::seconds(2));
    thread_.join();
  }
}

}  // namespace
}  // namespace vorkel::platform::http
