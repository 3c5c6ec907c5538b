/*
 * Feeds DescribeFailure hand-built FailureInput values to check which FailureKind and cause text
 * each curl code yields, with no transfer running. One easy handle serves every case and is
 * cleaned up at the end.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/httpclient/failure_internal.h"

namespace vorkel::platform::httpclient::detail {
namespace {

// Failures that a loopback test cannot provoke: name resolution, connect time-outs, HTTP/2.
TEST(HttpClientFailure, DescribesFailuresWithoutALiveTransfer) {
  CURL* easy = curl_easy_init();
  struct Case {
    int code;
    bool deadline_passed;
    std::string proxy;
    FailureKind kind;
    std::string cause;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, false, "", FailureKind::kDNS,
       "dial tcp: lookup no-such.example: no such host"},
      {CURLE_COULDNT_RESOLVE_PROXY, false, "http://proxy.example:3128", FailureKind::kDNS,
       "proxyconnect tcp: dial tcp: lookup http://proxy.example:3128: no such host"},
      {CURLE_OPERATION_TIMEDOUT, false, "", FailureKind::kTimeout,
       "dial tcp 192.0.2.1:443: i/o timeout"},
      {CURLE_OPERATION_TIMEDOUT, true, "", FailureKind::kTimeout,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {CURLE_HTTP2_STREAM, false, "", FailureKind::kConnection,
       "http2: stream error: stream error detected"},
      {CURLE_GOT_NOTHING, false, "", FailureKind::kConnection, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    FailureInput in;
    in.easy = easy;
    in.code = c.code;
    // Only the HTTP/2 case has error-buffer text, which the cause repeats in lower case after an
    // http2 prefix.
    in.errbuf = c.code == CURLE_HTTP2_STREAM ? "Stream error detected" : "";
    in.host = "no-such.example";
    in.port = 443;
    in.https = true;
    in.proxy = c.proxy;
    // Only timeouts get a last address. With deadline_passed false the cause names the dial to
    // that address; with it true, the overall deadline while awaiting headers.
    in.last_addr = c.code == CURLE_OPERATION_TIMEDOUT ? "192.0.2.1:443" : "";
    in.deadline_passed = c.deadline_passed;
    FailureOutput out = DescribeFailure(in);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.cause, c.cause);
  }
  curl_easy_cleanup(easy);
}

}  // namespace
}  // namespace vorkel::platform::httpclient::detail
