/*
 * Runs HTTPProber against local fake servers to pin down how a probe decides up or down: the
 * expected-status rule, HEAD-to-GET fallback, a retry of transient failures after retry_pause, the
 * redirect limit, mapping of transport failures to ErrorType strings, TLS trust,
 * HTTP/2-to-HTTP/1.1 fallback, default and custom headers, and the connect-address policy. Each
 * test builds its own servers and prober. LocalOptions switches the address guard off because the
 * servers listen on loopback, and the tests of the policy put it back. The detail:: helpers from
 * probe_internal.h are checked directly: result ranking, the HTTP/1.1 retry rule, failure-cause
 * extraction and classification.
 */
#include "monitor/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "monitor/probe_internal.h"
#include "platform/base/text.h"
#include "support/closed_port.h"
#include "support/fake_http_server.h"
#include "support/test_cert.h"

namespace vorkel::monitor {
namespace {

using testing::FakeHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::ScriptedResponse;
namespace hc = platform::httpclient;

// Local targets are private addresses: these probers leave the guard off unless a test
// puts it back.
HTTPProberOptions LocalOptions() {
  HTTPProberOptions o;
  // With no policy every address may be dialled. The 20 ms pause keeps the retrying cases quick;
  // tests that measure the pause raise it.
  o.address_policy = nullptr;
  o.retry_pause = std::chrono::milliseconds(20);
  return o;
}

ProbeResult Probe(HTTPProber& prober, const std::string& method, const std::string& url,
                  int64_t expected = 200, bool follow = false, int64_t timeout = 5,
                  const std::optional<HeaderMap>& headers = std::nullopt) {
  // The third argument is the configured user agent, left empty here. Timeout is in seconds and is
  // followed by the follow-redirects flag and the expected status.
  return prober.ProbeHTTPWithOptions(method, url, "", timeout, follow, expected, headers);
}

// Lists every request the server has recorded, in arrival order. Callers drop the ones from
// earlier cases.
std::vector<std::string> Methods(const FakeHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) out.push_back(r.method);
  return out;
}

// Accepts TCP connections (in the kernel's backlog) and never says a word.
class SilentListener {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back.
  // Connections wait in the backlog unaccepted, so a TLS handshake gets no reply and runs into the
  // timeout.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Probe, StatusRulesRetriesAndFallbacks) {
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest& req) {
    if (req.path == "/head405") {
      return ScriptedResponse::Text(req.method == "HEAD" ? 405 : 200, "ok");
    }
    if (req.path == "/head405-503") {
      return ScriptedResponse::Text(req.method == "HEAD" ? 405 : 503, "busy");
    }
    if (req.path == "/redirect301") return ScriptedResponse::Redirect(301, "/ok");
    if (req.path == "/redirect302") return ScriptedResponse::Redirect(302, "/ok");
    if (req.path == "/ok") return ScriptedResponse::Text(200, "ok");
    // Any other path is answered with its own number as the status, so "/404" returns 404.
    return ScriptedResponse::Text(std::stoi(req.path.substr(1)), "x");
  });
  struct Case {
    std::string method, path;
    int64_t expected;
    bool follow;
    int status;
    bool up;
    std::string type;
    std::vector<std::string> methods;  // requests the target saw
  } cases[] = {
      {"GET", "/200", 200, false, 200, true, "", {"GET"}},
      {"get", "/204", 200, false, 204, true, "", {"GET"}},
      {"POST", "/299", 200, false, 299, true, "", {"GET"}},
      {"GET", "/404", 200, false, 404, false, "unexpected_status", {"GET"}},
      {"GET", "/500", 200, false, 500, false, "unexpected_status", {"GET"}},
      {"GET", "/503", 200, false, 503, false, "unexpected_status", {"GET", "GET"}},
      {"GET", "/429", 200, false, 429, false, "unexpected_status", {"GET", "GET"}},
      {"GET", "/201", 201, false, 201, true, "", {"GET"}},
      {"GET", "/200", 201, false, 200, false, "unexpected_status", {"GET"}},
      {" head ", "/404", 200, false, 404, false, "unexpected_status", {"HEAD"}},
      {"HEAD", "/head405", 200, false, 200, true, "", {"HEAD", "GET"}},
      {"HEAD", "/head405-503", 200, false, 503, false, "unexpected_status", {"HEAD", "GET", "GET"}},
      {"HEAD", "/501", 200, false, 501, false, "unexpected_status", {"HEAD", "GET"}},
      {"GET", "/redirect301", 301, false, 301, true, "", {"GET"}},
      {"GET", "/redirect302", 200, false, 302, false, "unexpected_status", {"GET"}},
      {"GET", "/redirect302", 200, true, 200, true, "", {"GET", "GET"}},
      {"HEAD", "/redirect301", 200, true, 200, true, "", {"HEAD", "HEAD"}},
  };
  HTTPProber prober(LocalOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const size_t before = server.RequestCount();
    ProbeResult r = Probe(prober, c.method, server.URL(c.path), c.expected, c.follow);
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.IsUp, c.up);
    EXPECT_EQ(r.ErrorType, c.type);
    EXPECT_EQ(r.ErrorMessage, "");
    std::vector<std::string> seen = Methods(server);
    // Keeps only the requests made by this case.
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    EXPECT_EQ(seen, c.methods);
  }
}

TEST(Probe, TransientRetryWaitsThePause) {
  FakeHttpServer server;
  server.Route("/busy", ScriptedResponse::Text(503, "busy"));
  HTTPProberOptions options = LocalOptions();
  options.retry_pause = std::chrono::milliseconds(400);
  HTTPProber prober(options);
  ProbeResult r = Probe(prober, "GET", server.URL("/busy"));
  EXPECT_EQ(r.ErrorType, "unexpected_status");
  // Both attempts get 503, and ResponseMs includes the 400 ms pause between them.
  EXPECT_GE(r.ResponseMs, 400);
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(Probe, TooManyRedirectsAfterNineFollowed) {
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest& req) {
    const int n = std::stoi(req.path.substr(1));
    if (n >= 20) return ScriptedResponse::Text(200, "end");
    return ScriptedResponse::Redirect(302, "/" + std::to_string(n + 1));
  });
  HTTPProber prober(LocalOptions());
  // Nine redirects (ten requests) still arrive.
  ProbeResult nine = Probe(prober, "GET", server.URL("/11"), 200, true);
  EXPECT_TRUE(nine.IsUp) << nine.ErrorMessage;
  // Paths /11 through /20 are nine hops, counted as ten requests.
  EXPECT_EQ(server.RequestCount(), 10u);

  // From /0 twenty hops would be needed. The probe stops with status 0 and a connection_error that
  // names the redirect limit.
  ProbeResult ten = Probe(prober, "GET", server.URL("/0"), 200, true);
  EXPECT_FALSE(ten.IsUp);
  EXPECT_EQ(ten.StatusCode, 0);
  EXPECT_EQ(ten.ErrorType, "connection_error");
  EXPECT_THAT(ten.ErrorMessage, HasSubstr("too many redirects"));
}

TEST(Probe, TransportFailuresAreClassifiedFromTheTransfer) {
  FakeHttpServer server;
  auto slow = ScriptedResponse::Text(200, "late");
  slow.delay_ms = 3000;
  server.Route("/slow", slow);
  server.Route("/reset/lookup/timeout", ScriptedResponse::Reset());
  SilentListener silent;
  testing::ClosedPort closed;
  HTTPProber prober(LocalOptions());
  struct Case {
    std::string name, url;
    std::string type;
    const char* words;  // in the failure text
  } cases[] = {
      {"slow answer", server.URL("/slow"), "timeout", "deadline"},
      // The URL's words play no part: a refused port stays refused.
      {"refused", "http://127.0.0.1:" + std::to_string(closed.port()) + "/reset/lookup/tls",
       "connection_refused", "connection refused"},
      {"reset", server.URL("/reset/lookup/timeout"), "connection_error", "reset"},
      {"tls handshake stalls", "https://127.0.0.1:" + std::to_string(silent.port()) + "/",
       "timeout", "timeout"},
      {"unparsable url", "http://[::1", "request_error", "invalid"},
      {"bad scheme", "ftp://127.0.0.1/", "request_error", "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResult r = Probe(prober, "GET", c.url, 200, false, 1);
    EXPECT_FALSE(r.IsUp);
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_EQ(r.ErrorType, c.type) << r.ErrorMessage;
    EXPECT_THAT(platform::ToLower(r.ErrorMessage), HasSubstr(c.words));
  }
}

TEST(Probe, RequestErrorsAndWrongStatusesAreNotRetried) {
  FakeHttpServer server;
  server.Route("/gone", ScriptedResponse::Text(410, "gone"));
  HTTPProber prober(LocalOptions());
  ProbeResult r = Probe(prober, "GET", server.URL("/gone"), 200, false, 5,
                        HeaderMap{{"X-Bad", "a\r\nInjected: 1"}});
  EXPECT_EQ(r.ErrorType, "request_error");
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(Probe(prober, "GET", server.URL("/gone")).ErrorType, "unexpected_status");
  // A 410 is a wrong status, not a transient one, so only one request is made.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(Probe, ResetIsRetriedOverHTTP11AndAfterThePause) {
  FakeHttpServer server;
  server.Route("/reset", ScriptedResponse::Reset());
  HTTPProber prober(LocalOptions());
  ProbeResult r = Probe(prober, "GET", server.URL("/reset"));
  EXPECT_EQ(r.ErrorType, "connection_error");
  // A reset gives three requests: the first try, the HTTP/1.1 retry and the try after the pause,
  // all ending in connection_error.
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(Probe, TLSWithTrustedAndUntrustedCertificates) {
  FakeHttpServer server(FakeHttpServer::Options{.tls = true});
  server.Route("/", ScriptedResponse::Text(200, "secure"));
  HTTPProberOptions trusted = LocalOptions();
  trusted.ca_file = testing::GetTestCert().ca_file;
  HTTPProber good(trusted);
  ProbeResult ok = Probe(good, "GET", server.URL("/"));
  EXPECT_TRUE(ok.IsUp) << ok.ErrorMessage;

  // Without the test CA the default trust store rejects the test certificate, giving ssl_error
  // with "certificate" in the text.
  HTTPProber system_roots(LocalOptions());
  ProbeResult bad = Probe(system_roots, "GET", server.URL("/"));
  EXPECT_FALSE(bad.IsUp);
  EXPECT_EQ(bad.ErrorType, "ssl_error");
  EXPECT_THAT(bad.ErrorMessage, HasSubstr("certificate"));
}

TEST(Probe, BrokenHTTP2FallsBackToHTTP11) {
  FakeHttpServer server(FakeHttpServer::Options{.tls = true, .break_h2 = true});
  server.Route("/", ScriptedResponse::Text(200, "h1"));
  HTTPProberOptions options = LocalOptions();
  options.ca_file = testing::GetTestCert().ca_file;
  HTTPProber prober(options);
  // The h2 handshake fails, and a second handshake offering only http/1.1 carries the single
  // request to the handler.
  ProbeResult r = Probe(prober, "GET", server.URL("/"));
  EXPECT_TRUE(r.IsUp) << r.ErrorMessage;
  ASSERT_EQ(server.RequestCount(), 1u);
  auto offers = server.AlpnOffers();
  ASSERT_GE(offers.size(), 2u);
  EXPECT_THAT(offers.front(), HasSubstr("h2"));
  EXPECT_EQ(offers.back(), "http/1.1");
}

TEST(Probe, HTTP11OnlyServerIsServedOverTheHTTP2Transport) {
  FakeHttpServer server(FakeHttpServer::Options{.tls = true});
  server.Route("/", ScriptedResponse::Text(200, "h1"));
  HTTPProberOptions options = LocalOptions();
  options.ca_file = testing::GetTestCert().ca_file;
  HTTPProber prober(options);
  EXPECT_TRUE(Probe(prober, "GET", server.URL("/")).IsUp);
  EXPECT_TRUE(Probe(prober, "GET", server.URL("/")).IsUp);
  EXPECT_EQ(server.RequestCount(), 2u);
  // Two probes share one connection.
  EXPECT_EQ(server.ConnectionCount(), 1);  // the shared transport keeps the connection
}

TEST(Probe, SendsDefaultAndCustomHeaders) {
  FakeHttpServer server;
  server.Route("/", ScriptedResponse::Text(200, "ok"));
  HTTPProber prober(LocalOptions());
  // A blank configured agent falls back to the default user agent, along with the default
  // browser-like header set including gzip.
  ASSERT_TRUE(prober.ProbeHTTPWithOptions("GET", server.URL("/"), " ", 5, false, 200, {}).IsUp);
  ASSERT_TRUE(prober
                  .ProbeHTTPWithOptions("GET", server.URL("/"), "Configured/1", 5, false, 200,
                                        HeaderMap{{"host", "evil.example"},
                                                  {"ACCEPT", "text/plain"},
                                                  {"x-trace-id", "abc"},
                                                  {"  ", "blank"},
                                                  {"user-agent", "Custom/2"}})
                  .IsUp);
  ASSERT_TRUE(
      prober.ProbeHTTPWithOptions("HEAD", server.URL("/"), "Configured/1", 5, false, 200, {}).IsUp);
  auto sent = server.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Header("User-Agent"), detail::kDefaultProbeUserAgent);
  EXPECT_THAT(sent[0].Header("Accept"), HasSubstr("text/html,application/xhtml+xml"));
  EXPECT_EQ(sent[0].Header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(sent[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(sent[0].Header("Pragma"), "no-cache");
  EXPECT_EQ(sent[0].Header("Accept-Encoding"), "gzip");

  EXPECT_EQ(sent[1].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(sent[1].Header("Accept"), "text/plain");
  EXPECT_EQ(sent[1].Header("User-Agent"), "Custom/2");
  bool canonical = false;
  for (const auto& [name, value] : sent[1].headers) {
    if (name == "X-Trace-Id" && value == "abc") canonical = true;
  }
  EXPECT_TRUE(canonical);

  EXPECT_EQ(sent[2].Header("User-Agent"), "Configured/1");
  // A HEAD request carries the configured agent and no Accept-Encoding.
  EXPECT_EQ(sent[2].Header("Accept-Encoding"), "");
}

TEST(Probe, ConnectPolicyRefusesARedirectToAPrivateAddress) {
  FakeHttpServer inner;
  inner.Route("/", ScriptedResponse::Text(200, "inside"));
  FakeHttpServer outer;
  outer.Route("/", ScriptedResponse::Redirect(302, inner.URL("/")));
  HTTPProberOptions options = LocalOptions();
  // The outer target stands in for a public site; everything else meets the real rule.
  const int public_port = outer.port();
  options.address_policy = [public_port](const hc::ConnectAddress& a) -> platform::Result<void> {
    if (a.port == public_port) return platform::Ok();
    return MonitorAddressPolicy()(a);
  };
  HTTPProber prober(options);
  // Only the outer port passes. The redirect to the inner server hits the real rule, so the inner
  // server never sees a request.
  ProbeResult r = Probe(prober, "GET", outer.URL("/"), 200, true);
  EXPECT_FALSE(r.IsUp);
  EXPECT_EQ(r.ErrorType, "connection_error");
  EXPECT_THAT(r.ErrorMessage, HasSubstr("private or local host not allowed"));
  EXPECT_EQ(inner.RequestCount(), 0u);
  EXPECT_GE(outer.RequestCount(), 1u);

  // Default options keep the guard on, so a loopback target is refused directly.
  HTTPProber guarded{HTTPProberOptions{}};
  ProbeResult direct = Probe(guarded, "GET", inner.URL("/"));
  EXPECT_EQ(direct.ErrorType, "connection_error");
  EXPECT_THAT(direct.ErrorMessage, HasSubstr("private or local host not allowed"));
  EXPECT_EQ(inner.RequestCount(), 0u);
}

TEST(Probe, PolicyRefusalsAreNotTriedAgain) {
  FakeHttpServer inner;
  inner.Route("/", ScriptedResponse::Text(200, "inside"));
  std::atomic<int> asked{0};
  HTTPProberOptions options = LocalOptions();
  options.retry_pause = std::chrono::milliseconds(400);
  options.address_policy = [&asked](const hc::ConnectAddress& a) -> platform::Result<void> {
    ++asked;
    return MonitorAddressPolicy()(a);
  };
  HTTPProber prober(options);
  ProbeResult r = Probe(prober, "GET", inner.URL("/"));
  EXPECT_FALSE(r.IsUp);
  EXPECT_EQ(r.ErrorType, "connection_error");
  EXPECT_THAT(r.ErrorMessage, HasSubstr("private or local host not allowed"));
  // The policy is asked once and the refusal is not retried, so ResponseMs stays under the 400 ms
  // pause.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_LT(r.ResponseMs, 400);  // no pause before a second try
  EXPECT_EQ(inner.RequestCount(), 0u);
}

TEST(Probe, TimeoutIsClamped) {
  FakeHttpServer server;
  auto slow = ScriptedResponse::Text(200, "late");
  slow.delay_ms = 1500;
  server.Route("/slow", slow);
  HTTPProber prober(LocalOptions());
  // 0 and 90 become 30 and 60 seconds, so a 1.5 s answer still counts.
  EXPECT_TRUE(Probe(prober, "GET", server.URL("/slow"), 200, false, 0).IsUp);
  EXPECT_TRUE(Probe(prober, "GET", server.URL("/slow"), 200, false, 90).IsUp);
}

TEST(ProbeHeaders, ParsesCustomHeadersJSON) {
  // Only a JSON object whose values are all strings parses, with surrounding whitespace allowed.
  // "{}" gives an empty map rather than nullopt.
  EXPECT_EQ(ParseCustomHeadersJSON(R"( {"X-A":"1","b":""} )"),
            (HeaderMap{{"X-A", "1"}, {"b", ""}}));
  EXPECT_EQ(ParseCustomHeadersJSON("{}"), HeaderMap{});
  // Empty text, null, arrays, non-string or null values, invalid JSON and bare strings all give
  // nullopt.
  for (const char* text : {"", "  ", "null", "<nil>", "[]", R"(["a"])", R"({"a":1})",
                           R"({"a":"x","b":null})", "{bad", R"("text")"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseCustomHeadersJSON(text), std::nullopt);
  }
}

TEST(ProbeRules, BetterResultAndHTTP11Test) {
  const ProbeResult up{200, 0, true, "", ""};
  const ProbeResult wrong{500, 0, false, "unexpected_status", ""};
  const ProbeResult timeout{0, 0, false, "timeout", "t"};
  const ProbeResult refused{0, 0, false, "connection_refused", "r"};
  const ProbeResult untyped{0, 0, false, "", ""};
  // Ranking seen here: up beats a wrong status, a wrong status beats a timeout, and an untyped
  // failure beats a timeout. A refusal does not beat a timeout, and equal results do not beat each
  // other.
  EXPECT_TRUE(detail::betterProbeResult(up, wrong));
  EXPECT_FALSE(detail::betterProbeResult(wrong, up));
  EXPECT_TRUE(detail::betterProbeResult(untyped, timeout));
  EXPECT_FALSE(detail::betterProbeResult(timeout, untyped));
  EXPECT_TRUE(detail::betterProbeResult(wrong, timeout));
  EXPECT_FALSE(detail::betterProbeResult(timeout, wrong));
  EXPECT_FALSE(detail::betterProbeResult(refused, timeout));
  EXPECT_FALSE(detail::betterProbeResult(wrong, wrong));

  struct Case {
    std::string type, cause;
    bool retry;
  } cases[] = {
      {"connection_error", "http2: client connection lost", true},
      {"connection_error", "read tcp: read: connection reset by peer", true},
      {"timeout", "unexpected EOF", true},
      {"ssl_error", "tls: handshake failure: stream error", true},
      {"connection_error", "dial tcp 1.2.3.4:80: connect: no route to host", false},
      {"connection_refused", "connect: connection reset", false},
      {"dns_error", "lookup x: no such host (eof)", false},
      {"unexpected_status", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    ProbeResult r{0, 0, false, c.type, "ignored"};
    EXPECT_EQ(detail::shouldRetryHTTP11(r, c.cause), c.retry);
  }
  // Only the cause counts, never the URL in front of it.
  EXPECT_EQ(detail::FailureCause(R"(Get "http://x/reset?\"eof\"": dial tcp: i/o timeout)"),
            "dial tcp: i/o timeout");
  EXPECT_EQ(detail::FailureCause("no prefix here"), "no prefix here");
}

TEST(ProbeRules, ClassifiesFailureKinds) {
  struct Case {
    hc::FailureKind kind;
    const char* type;
  } cases[] = {
      {hc::FailureKind::kRequest, "request_error"},
      {hc::FailureKind::kTimeout, "timeout"},
      {hc::FailureKind::kDNS, "dns_error"},
      {hc::FailureKind::kTLS, "ssl_error"},
      {hc::FailureKind::kRefused, "connection_refused"},
      {hc::FailureKind::kReset, "connection_error"},
      {hc::FailureKind::kTooManyRedirects, "connection_error"},
      {hc::FailureKind::kPolicy, "connection_error"},
      {hc::FailureKind::kConnection, "connection_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hc::FailureKindName(c.kind));
    // Reset, redirect limit, policy refusal and generic connection failures all share
    // connection_error.
    EXPECT_EQ(detail::classifyNetError(c.kind), c.type);
  }
  // Each hyphen-separated word is capitalised, and the rest is lower-cased. A name that is not a
  // valid header token, such as one with a space, is returned unchanged.
  EXPECT_EQ(detail::CanonicalHeaderKey("x-trace-ID"), "X-Trace-Id");
  EXPECT_EQ(detail::CanonicalHeaderKey("bad name"), "bad name");
}

}  // namespace
}  // namespace vorkel::monitor

namespace vorkel::monitor {
namespace {

TEST(Probe, BodyFailureAfterTheHeadersLetsTheStatusDecide) {
  FakeHttpServer server;
  // Headers promise more than ever arrives; the body stalls until the probe's time-out.
  auto partial = ScriptedResponse::Text(200, "abc");
  // Content-Length promises 100000 bytes, but only "abc" is sent, so the body read stalls until
  // the one-second timeout.
  partial.headers.push_back({"Content-Length", "100000"});
  server.Route("/partial", partial);
  auto partial_down = partial;
  partial_down.status = 503;
  server.Route("/partial503", partial_down);
  HTTPProber prober(LocalOptions());
  // The status was already received, so the body failure does not count: 200 is up and 503 is a
  // wrong status.
  ProbeResult up = Probe(prober, "GET", server.URL("/partial"), 200, false, 1);
  EXPECT_TRUE(up.IsUp) << up.ErrorMessage;
  EXPECT_EQ(up.StatusCode, 200);
  ProbeResult down = Probe(prober, "GET", server.URL("/partial503"), 200, false, 1);
  EXPECT_FALSE(down.IsUp);
  EXPECT_EQ(down.StatusCode, 503);
  EXPECT_EQ(down.ErrorType, "unexpected_status");
}

}  // namespace
}  // namespace vorkel::monitor
