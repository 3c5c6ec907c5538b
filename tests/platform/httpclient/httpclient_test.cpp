/*
 * Drives Client against an in-process FakeHttpServer that records each request and answers from
 * routes or a handler. Every HTTP status comes back as a result, not an error. A failure carries a
 * message of the form Method "url": cause, and the optional Failure out-parameter gets its
 * FailureKind, curl code or errno. Tests cover redirects and redirect checks, the address policy
 * on new and reused connections, timeouts and cancel, ranges, body caps, gzip, file and sink
 * output, TLS verification, HTTP version choice, and connection reuse through one Client or a
 * SharedCache.
 */
#include "platform/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/closed_port.h"
#include "support/fake_http_server.h"
#include "support/test_cert.h"

namespace vorkel::platform::httpclient {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

// Each test starts from a GET with a 10 s timeout, so a stuck server ends the request rather than
// the test run.
Request Get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = std::chrono::seconds(10);
  return r;
}

// Elapsed milliseconds on the steady clock, which wall-clock changes cannot move.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(HttpClient, GetReturnsStatusHeadersBodyAndPeer) {
  FakeHttpServer server;
  auto hello = ScriptedResponse::Text(200, "hello");
  hello.headers.emplace_back("X-Test", "yes");
  server.Route("/hello", hello);
  Client client;
  auto r = client.Do(Get(server.URL("/hello?q=1")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // Header lookup ignores case: X-Test is found as x-test.
  EXPECT_EQ(r->Header("x-test"), "yes");
  EXPECT_EQ(r->effective_url, server.URL("/hello?q=1"));
  EXPECT_EQ(r->remote_ip, "127.0.0.1");
  EXPECT_EQ(r->remote_port, server.port());
  EXPECT_EQ(r->http_version, 11);
  EXPECT_FALSE(r->body_truncated);

  ASSERT_EQ(server.RequestCount(), 1u);
  RecordedRequest sent = server.Requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/hello?q=1");
  EXPECT_EQ(sent.Header("Accept"), "");  // no default of the library
  // gzip is asked for by default on a plain GET.
  EXPECT_EQ(sent.Header("Accept-Encoding"), "gzip");
}

TEST(HttpClient, AnyStatusIsAResponseAndMethodsCarryBodies) {
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest& req) {
    // The status comes from the path, so /404 answers 404, and the body echoes the method and the
    // request body.
    return ScriptedResponse::Text(std::stoi(req.path.substr(1)), req.method + ":" + req.body);
  });
  Client client;
  for (int status : {204, 404, 500, 503}) {
    SCOPED_TRACE(status);
    auto r = client.Do(Get(server.URL("/" + std::to_string(status))));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // 4xx and 5xx answers are still ok() results; only transport and policy problems are errors.
    EXPECT_EQ(r->status, status);
  }
  Request post = Get(server.URL("/200"));
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  auto r = client.Do(post);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, R"(POST:{"a":1})");
  EXPECT_EQ(server.Requests().back().Header("Content-Type"), "application/json; charset=utf-8");

  Request head = Get(server.URL("/200"));
  head.method = "HEAD";
  r = client.Do(head);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "");
  // HEAD sends no Accept-Encoding.
  EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "");

  Request bad = Get(server.URL("/200"));
  // A method containing a space is refused before anything is sent, with kind kRequest.
  bad.method = "GET X";
  Failure f;
  r = client.Do(bad, &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kRequest);
  EXPECT_EQ(r.error().message(), "net/http: invalid method \"GET X\"");
}

TEST(HttpClient, BadURLsAreRequestFailures) {
  struct Case {
    std::string url, message;
  } cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http://", "Get \"http://\": http: no Host in request URL"},
      {"http://a b/", "parse \"http://a b/\": invalid URL"},
  };
  // Scheme and host checks report with the method prefix, Get "url"; a URL that does not parse is
  // reported as parse "url".
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.Do(Get(c.url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(KindOf(r.error()), FailureKind::kRequest);
  }
}

// A chain /r/N -> /r/N-1 -> ... -> /r/0, which answers 200.
void ServeChain(FakeHttpServer& server) {
  server.SetHandler([](const RecordedRequest& req) {
    // substr(3) skips /r/, so /r/3 gives n = 3.
    int n = std::stoi(req.path.substr(3));
    if (n == 0) return ScriptedResponse::Text(200, req.method + " end " + req.Header("X-Keep"));
    return ScriptedResponse::Redirect(302, "/r/" + std::to_string(n - 1));
  });
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimit) {
  FakeHttpServer server;
  ServeChain(server);
  Client client;

  // With max_redirects left unset the first 302 comes back as is, redirects is 0, and the Location
  // header is readable.
  Request none = Get(server.URL("/r/3"));
  auto r = client.Do(none);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/r/2");
  EXPECT_EQ(r->redirects, 0);

  // /r/10 needs exactly 10 redirects to reach /r/0, equal to the limit, so it succeeds.
  Request follow = Get(server.URL("/r/10"));
  follow.max_redirects = 10;
  follow.headers = {{"X-Keep", "kept"}};
  follow.method = "HEAD";
  r = client.Do(follow);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->redirects, 10);
  EXPECT_EQ(r->effective_url, server.URL("/r/0"));
  // The HEAD method and the custom header are kept on every hop.
  for (const RecordedRequest& req : server.Requests()) {
    if (req.path == "/r/3" && req.method == "GET") continue;  // the first request above
    EXPECT_EQ(req.method, "HEAD") << req.path;
    EXPECT_EQ(req.Header("X-Keep"), "kept") << req.path;
  }

  Failure f;
  // /r/11 needs 11 redirects. The 11th, to /r/0, is refused, and the message names that target
  // with the method in the Head form.
  follow.url = server.URL("/r/11");
  r = client.Do(follow, &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kTooManyRedirects);
  EXPECT_EQ(r.error().message(), "Head \"" + server.URL("/r/0") + "\": stopped after 10 redirects");
}

TEST(HttpClient, RedirectCheckDecidesBeforeTheNextRequest) {
  FakeHttpServer server;
  ServeChain(server);
  Client client;
  Request req = Get(server.URL("/r/20"));
  req.max_redirects = 10;
  // The probe's rule: a chain may hold at most 10 requests.
  req.check_redirect = [](const std::string&, int followed) -> Result<void> {
    // followed counts redirects already taken, so this fails on the 10th. From /r/20 that is after
    // requests to /r/20 down to /r/11, ten in all, and the refused target is /r/10.
    if (followed + 1 >= 10)
      return Error("too many redirects", KindError(FailureKind::kTooManyRedirects));
    return Ok();
  };
  auto r = client.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), FailureKind::kTooManyRedirects);
  EXPECT_EQ(r.error().message(), "Get \"" + server.URL("/r/10") + "\": too many redirects");
  EXPECT_EQ(server.RequestCount(), 10u);

  // An error from the check that carries no kind is classed as kPolicy.
  req.check_redirect = [](const std::string& url, int) -> Result<void> {
    return Errorf("redirect to %s refused", url);
  };
  req.url = server.URL("/r/1");
  r = client.Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), FailureKind::kPolicy);
  EXPECT_THAT(r.error().message(), HasSubstr("redirect to " + server.URL("/r/0") + " refused"));
}

TEST(HttpClient, PostBecomesGetOn303ButKeepsMethodOn307) {
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest& req) {
    // 303 turns the POST into a GET without a body; 307 repeats both the method and the body.
    if (req.path == "/see") return ScriptedResponse::Redirect(303, "/done");
    if (req.path == "/temp") return ScriptedResponse::Redirect(307, "/done");
    return ScriptedResponse::Text(200, req.method + ":" + req.body);
  });
  Client client;
  Request req = Get(server.URL("/see"));
  req.method = "POST";
  req.body = "payload";
  req.max_redirects = 5;
  auto r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "GET:");
  req.url = server.URL("/temp");
  r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "POST:payload");
}

TEST(HttpClient, AddressPolicyRefusesARedirectToALoopbackTarget) {
  FakeHttpServer entry, inner;
  // inner listens on another loopback port, standing for a host the entry server points at.
  entry.Route("/", ScriptedResponse::Redirect(302, inner.URL("/secret")));
  inner.Route("/secret", ScriptedResponse::Text(200, "secret"));
  ClientOptions options;
  std::vector<ConnectAddress> seen;
  // Loopback stands for the private addresses here; only the entry server's port is let
  // through, as a public host would be.
  options.address_policy = [&](const ConnectAddress& a) -> Result<void> {
    seen.push_back(a);
    // Lets through only the entry server's port; any other loopback address is refused.
    if (a.ip == "127.0.0.1" && a.port != entry.port()) {
      return Error("private or local host not allowed");
    }
    return Ok();
  };
  Client client(options);
  Request req = Get(entry.URL("/"));
  req.max_redirects = 10;
  Failure f;
  auto r = client.Do(req, &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kPolicy);
  const std::string addr = "127.0.0.1:" + std::to_string(inner.port());
  // The refusal reads as a dial to the exact IP and port that the policy saw.
  EXPECT_EQ(r.error().message(), "Get \"" + inner.URL("/secret") + "\": dial tcp " + addr +
                                     ": private or local host not allowed");
  // The policy is asked before connecting, so inner sees neither a request nor a connection.
  EXPECT_EQ(inner.RequestCount(), 0u);
  EXPECT_EQ(inner.ConnectionCount(), 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen[0].proxy);

  // Without following, the redirect response itself comes back.
  req.max_redirects = 0;
  // With following off, the policy is never asked about the inner address and the 302 itself is
  // the result.
  r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 302);
}

TEST(HttpClient, TimeoutCoversWaitingForHeadersAndTheBody) {
  FakeHttpServer server;
  ScriptedResponse slow_head = ScriptedResponse::Text(200, "late");
  // Each slow route waits 3000 ms, far beyond the 400 ms timeout set below.
  slow_head.delay_ms = 3000;
  server.Route("/slow-head", slow_head);
  ScriptedResponse slow_body = ScriptedResponse::Text(200, "late body");
  slow_body.body_delay_ms = 3000;
  server.Route("/slow-body", slow_body);
  server.Route("/redirect", ScriptedResponse::Redirect(302, "/slow-head"));
  Client client;
  struct Case {
    std::string path, cause;
  } cases[] = {
      {"/slow-head", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"/slow-body",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"/redirect", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = Get(server.URL(c.path));
    req.timeout = std::chrono::milliseconds(400);
    // For /redirect the timeout covers the whole chain, and the message names /slow-head, the URL
    // being fetched when time ran out.
    req.max_redirects = 3;
    Failure f;
    const auto start = Clock::now();
    auto r = client.Do(req, &f);
    ASSERT_FALSE(r.ok());
    // Well under the 3 s server delay, so the timeout cut the request short.
    EXPECT_LT(MsSince(start), 2500);
    EXPECT_EQ(f.kind, FailureKind::kTimeout);
    // 28 is libcurl's CURLE_OPERATION_TIMEDOUT.
    EXPECT_EQ(f.curl_code, 28);
    std::string url = c.path == "/redirect" ? server.URL("/slow-head") : server.URL(c.path);
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.cause);
  }
}

TEST(HttpClient, TransportFailuresAreClassifiedFromTheTransfer) {
  FakeHttpServer server;
  // The route path is made of failure words to show the kind comes from the transfer and not from
  // the text of the URL.
  server.Route("/reset/lookup/timeout", ScriptedResponse::Reset());
  ScriptedResponse closed;
  closed.action = ScriptedResponse::Action::kClose;
  server.Route("/closed", closed);
  Client client;

  // The URL's words must not matter: a path full of failure words still succeeds...
  FakeHttpServer fine;
  fine.Route("/no%20such%20host/timeout/tls", ScriptedResponse::Text(200, "ok"));
  auto ok = client.Do(Get(fine.URL("/no%20such%20host/timeout/tls")));
  ASSERT_TRUE(ok.ok()) << ok.error().message();

  // ...and a refused port is refused whatever the path says.
  testing::ClosedPort refusing;
  const int port = refusing.port();
  Failure f;
  // No listener on the port: kind kRefused, errno ECONNREFUSED and curl code 7
  // (CURLE_COULDNT_CONNECT) all agree.
  auto r = client.Do(Get("http://127.0.0.1:" + std::to_string(port) + "/reset/timeout"), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kRefused);
  EXPECT_EQ(f.sys_errno, ECONNREFUSED);
  EXPECT_EQ(f.curl_code, 7);
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:" + std::to_string(port) +
                                     "/reset/timeout\": dial tcp 127.0.0.1:" +
                                     std::to_string(port) + ": connect: connection refused");
  // Is matches the kind error, and KindOf still finds the kind after Wrap with %w.
  EXPECT_TRUE(r.error().Is(KindError(FailureKind::kRefused)));
  Error wrapped = Wrap("hub: %w", r.error());
  EXPECT_EQ(KindOf(wrapped), FailureKind::kRefused);

  // The server resets the connection, giving kReset and a read error in the message.
  r = client.Do(Get(server.URL("/reset/lookup/timeout")), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kReset) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr(": read: connection reset by peer"));

  // kClose closes without any answer, which reads as EOF and kind kConnection.
  r = client.Do(Get(server.URL("/closed")), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kConnection);
  EXPECT_EQ(r.error().message(), "Get \"" + server.URL("/closed") + "\": EOF");

  // A header too large for the client is said to be one, not a lack of memory.
  ScriptedResponse huge = ScriptedResponse::Text(200, "ok");
  // A 1 MiB header value, well above the 102400-byte limit the message reports.
  huge.headers.push_back({"X-Huge", std::string(1u << 20, 'h')});
  server.Route("/huge-header", huge);
  r = client.Do(Get(server.URL("/huge-header")), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kConnection);
  EXPECT_EQ(r.error().message(), "Get \"" + server.URL("/huge-header") +
                                     "\": net/http: server response headers exceeded 102400 "
                                     "bytes; aborted");
}

TEST(HttpClient, ConnectTimeoutBoundsAStalledTLSHandshake) {
  // A listener that never accepts: the TCP connect completes in its backlog, TLS never does.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0, so the kernel picks the port that getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(300);
  Client client(options);
  Failure f;
  const auto start = Clock::now();
  auto r = client.Do(Get(url), &f);
  // Closed only after Do returns, so the listener stays up while the handshake stalls.
  close(fd);
  ASSERT_FALSE(r.ok());
  // Far below the 15 s default, with room for a loaded machine under the sanitizers.
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_EQ(f.kind, FailureKind::kTimeout);
  // With a 300 ms connect timeout, the stalled handshake is reported as a TLS handshake timeout,
  // with kind kTimeout.
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": net/http: TLS handshake timeout");
}

TEST(HttpClient, AddressPolicyAlsoGuardsReusedConnections) {
  FakeHttpServer server;
  server.Route("/", ScriptedResponse::Text(200, "ok"));
  std::atomic<bool> allow{true};
  ClientOptions options;
  options.address_policy = [&](const ConnectAddress&) -> Result<void> {
    if (allow) return Ok();
    return Error("address no longer allowed");
  };
  Client client(options);
  // The first request succeeds and leaves a kept-alive connection.
  ASSERT_TRUE(client.Do(Get(server.URL("/"))).ok());
  allow = false;
  Failure f;
  // This request would reuse that connection, but the policy is asked again and refuses.
  auto r = client.Do(Get(server.URL("/")), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kPolicy);
  EXPECT_THAT(r.error().message(), HasSubstr(": address no longer allowed"));
  // One request and one connection in total, so the refused request was never written to the kept
  // connection.
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpClient, CancelStopsATransferFromAnotherThread) {
  FakeHttpServer server;
  ScriptedResponse slow = ScriptedResponse::Text(200, "late");
  // The server holds its answer for 10 s, while the token fires after 200 ms.
  slow.delay_ms = 10000;
  server.Route("/slow", slow);
  Request req = Get(server.URL("/slow"));
  req.timeout = std::chrono::seconds(20);
  req.cancel = std::make_shared<CancelToken>();
  // The token is a shared_ptr captured by value, so the thread keeps it alive on its own.
  std::thread canceller([token = req.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token->Cancel();
  });
  Client client;
  Failure f;
  const auto start = Clock::now();
  auto r = client.Do(req, &f);
  canceller.join();
  ASSERT_FALSE(r.ok());
  // Far below the 10 s server delay, so Cancel ended the wait.
  EXPECT_LT(MsSince(start), 8000);
  EXPECT_EQ(f.kind, FailureKind::kCancelled);
  EXPECT_EQ(r.error().message(), "Get \"" + server.URL("/slow") + "\": context canceled");
}

TEST(HttpClient, RangeRequestsAskForBytesWithoutCompression) {
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest& req) {
    ScriptedResponse r = ScriptedResponse::Text(206, "2345");
    r.headers.emplace_back("Content-Range", "bytes 2-5/10");
    (void)req;
    return r;
  });
  Client client;
  Request req = Get(server.URL("/file"));
  // range_first 2 and range_last 5 send bytes=2-5; range_last -1 below leaves the end open, giving
  // bytes=2-.
  req.range_first = 2;
  req.range_last = 5;
  auto r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "2345");
  req.range_last = -1;
  ASSERT_TRUE(client.Do(req).ok());
  auto sent = server.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Range"), "bytes=2-5");
  // A ranged request sends no Accept-Encoding, so the offsets apply to the bytes as stored.
  EXPECT_EQ(sent[0].Header("Accept-Encoding"), "");
  EXPECT_EQ(sent[1].Header("Range"), "bytes=2-");
}

TEST(HttpClient, BodyReadsStopAtTheCap) {
  FakeHttpServer server;
  const std::string big(100000, 'x');
  server.Route("/big", ScriptedResponse::Text(200, big));
  Client client;
  Request req = Get(server.URL("/big"));
  // Only 8192 of 100000 bytes are kept, and the cut is flagged by body_truncated rather than by an
  // error.
  req.body_limit = 8192;
  auto r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 8192u);
  EXPECT_TRUE(r->body_truncated);

  // A limit equal to the body size keeps it all and does not flag truncation.
  req.body_limit = big.size();
  r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, big);
  EXPECT_FALSE(r->body_truncated);
}

TEST(HttpClient, GzipAnswersAreDecoded) {
  FakeHttpServer server;
  ScriptedResponse gz;
  gz.body = std::string(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xce\xcf\x2d\x28"
      "\x4a\x2d\x2e\x4e\x4d\x51\x28\xcf\x2f\xca\x49\x01\x00\x08\x9e\x34\x35\x17\x00\x00\x00",
      43);
  // Content-Encoding gzip makes the client decompress before returning the body.
  gz.headers = {{"Content-Encoding", "gzip"}};
  server.Route("/gz", gz);
  Client client;
  auto r = client.Do(Get(server.URL("/gz")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "hello, compressed world");
}

TEST(HttpClient, BodiesStreamToAFileOrASink) {
  FakeHttpServer server;
  server.Route("/data", ScriptedResponse::Text(200, "file contents"));
  server.Route("/moved", ScriptedResponse::Redirect(301, "/data"));
  // mkdtemp replaces the XXXXXX in place to make a fresh directory.
  char dir[] = "/tmp/vorkel-httpclient-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/download.bin";
  Client client;
  Request req = Get(server.URL("/moved"));
  req.max_redirects = 2;
  // The redirect is followed first, so the file holds only the final body.
  req.body_path = path;
  auto r = client.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // With body_path, body stays empty and body_bytes counts the 13 bytes of file contents.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->body_bytes, 13);
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "file contents");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file is created readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(path.c_str());
  rmdir(dir);

  std::string got;
  req.body_path.clear();
  // Returning true from the sink keeps the transfer going.
  req.body_sink = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  ASSERT_TRUE(client.Do(req).ok());
  EXPECT_EQ(got, "file contents");
  // A sink returning false stops the transfer, reported as kBodyWrite.
  req.body_sink = [](std::string_view) { return false; };
  Failure f;
  ASSERT_FALSE(client.Do(req, &f).ok());
  EXPECT_EQ(f.kind, FailureKind::kBodyWrite);
}

TEST(HttpClient, TLSVerifiesAgainstTheGivenAuthority) {
  FakeHttpServer server({.tls = true});
  server.Route("/", ScriptedResponse::Text(200, "secure"));
  ClientOptions trusted;
  // Trusts the test CA, so the fake server's certificate verifies.
  trusted.ca_file = testing::GetTestCert().ca_file;
  Client client(trusted);
  auto r = client.Do(Get(server.URL("/")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "secure");
  // The certificate also verifies when the host is given as localhost.
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/";
  r = client.Do(Get(by_name));
  ASSERT_TRUE(r.ok()) << r.error().message();

  Client untrusting;  // system roots only
  Failure f;
  // Without the test CA the same server fails verification with kind kTLS.
  r = untrusting.Do(Get(server.URL("/")), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kTLS);
  EXPECT_EQ(r.error().message(), "Get \"" + server.URL("/") +
                                     "\": tls: failed to verify certificate: x509: certificate "
                                     "signed by unknown authority");

  FakeHttpServer wrong_name({.tls = true, .wrong_name = true});
  wrong_name.Route("/", ScriptedResponse::Text(200, "secure"));
  r = client.Do(Get(wrong_name.URL("/")), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.kind, FailureKind::kTLS);
  EXPECT_EQ(r.error().message(), "Get \"" + wrong_name.URL("/") +
                                     "\": tls: failed to verify certificate: x509: certificate "
                                     "is not valid for 127.0.0.1");
  // Verification fails during the handshake, so no request reaches the server.
  EXPECT_EQ(wrong_name.RequestCount(), 0u);
}

TEST(HttpClient, HTTP11TransportNeverOffersHTTP2) {
  FakeHttpServer server({.tls = true, .break_h2 = true});
  server.Route("/", ScriptedResponse::Text(200, "h1"));
  ClientOptions h2;
  h2.ca_file = testing::GetTestCert().ca_file;
  // h1 copies h2, ca_file included, and changes only the transport.
  ClientOptions h1 = h2;
  h1.transport = Transport::kHTTP11;

  Failure f;
  auto r = Do(h2, Get(server.URL("/")), &f);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("http2"));
  // The break_h2 server makes the HTTP/2 attempt fail with an http2 error rather than by timing
  // out.
  EXPECT_NE(f.kind, FailureKind::kTimeout);

  r = Do(h1, Get(server.URL("/")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "h1");
  EXPECT_EQ(r->http_version, 11);
  auto offers = server.AlpnOffers();
  ASSERT_EQ(offers.size(), 2u);
  // The default client offered h2 and http/1.1 through ALPN; the kHTTP11 one offered only
  // http/1.1.
  EXPECT_EQ(offers[0], "h2,http/1.1");
  EXPECT_EQ(offers[1], "http/1.1");
}

TEST(HttpClient, ClientKeepsItsConnectionBetweenRequests) {
  FakeHttpServer server;
  server.Route("/", ScriptedResponse::Text(200, "ok"));
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Get(server.URL("/"))).ok());
  // Three requests on one Client share a single connection.
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpClient, SharedCacheServesClientsOnSeveralThreads) {
  FakeHttpServer server;
  server.Route("/", ScriptedResponse::Text(200, "ok"));
  ClientOptions options;
  // One SharedCache is handed to every Client built from these options, across threads.
  options.cache = std::make_shared<SharedCache>();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kRequests = 10;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Client client(options);
      for (int i = 0; i < kRequests; ++i) {
        auto r = client.Do(Get(server.URL("/")));
        if (r.ok() && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kRequests);
  // At most two connections per thread over all 40 requests.
  EXPECT_LE(server.ConnectionCount(), kThreads * 2);

  // A client made later reuses what the others left in the cache.
  const int before = server.ConnectionCount();
  // A client made after the others opens no new connection, since it reuses one left in the cache.
  Client late(options);
  ASSERT_TRUE(late.Do(Get(server.URL("/"))).ok());
  EXPECT_EQ(server.ConnectionCount(), before);
}

}  // namespace
}  // namespace vorkel::platform::httpclient
