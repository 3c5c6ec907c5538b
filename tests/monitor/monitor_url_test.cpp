/*
 * Tests the monitor URL check, the private-address test, the connect-time address policy and the
 * label helpers. URL validation runs through a fake resolver with a fixed table, so no case needs
 * a network. That includes lookups that return private, mapped, empty or missing answers. The
 * refusal cases show which rule answers first: syntax, then local names and address literals, then
 * the lookup.
 */
#include "monitor/monitor_url.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "monitor/monitor_labels.h"

namespace vorkel::monitor {
namespace {

using platform::Result;

// Answers from a fixed table; any other name fails as an unknown host does.
HostResolver FakeResolver() {
  // The table is static so the captureless lambda below can reach it.
  static const std::map<std::string, std::vector<std::string>> kHosts = {
      {"example.com", {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
      {"mapped.example", {"::ffff:192.168.1.1"}},
      {"nothing.example", {}},
  };
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    auto it = kHosts.find(host);
    // ValidateMonitorURL prefixes this message with dns lookup failed, as the last refusal case
    // shows.
    if (it == kHosts.end()) return platform::Errorf("lookup %s: no such host", host);
    return it->second;
  };
}

TEST(MonitorURL, AcceptsAndNormalises) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"https://example.com/path?q=1", "https://example.com/path?q=1"},
      {"  http://example.com/  \n", "http://example.com/"},
      {"HTTPS://example.com/A", "https://example.com/A"},
      {"http://example.com:8080", "http://example.com:8080"},
      {"http://93.184.216.34/x", "http://93.184.216.34/x"},
      {"http://[2606:2800:220:1::1]:443/", "http://[2606:2800:220:1::1]:443/"},
  };
  // The address-literal hosts are not keys of the fake table, yet they pass, so literals are
  // checked without a lookup. Whitespace is trimmed and the scheme lowercased, while path case and
  // the port are kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = ValidateMonitorURL(c.raw, FakeResolver());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MonitorURL, RefusesWithTheFirstRuleThatApplies) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", "invalid monitor url"},
      {"   ", "invalid monitor url"},
      {"ftp://example.com/", "invalid monitor url"},
      {"http:///path", "invalid monitor url"},
      {"http://:80/", "invalid monitor url"},
      {"http://[::1", "invalid monitor url"},
      {"example.com/path", "invalid monitor url"},
      {"http://example.com/" + std::string(2049 - 19, 'a'), "invalid monitor url"},
      {"http://localhost/", "private or local host not allowed"},
      {"http://LocalHost:8080/", "private or local host not allowed"},
      {"http://app.localhost/", "private or local host not allowed"},
      {"http://127.0.0.1/", "private or local host not allowed"},
      {"http://[::1]/", "private or local host not allowed"},
      {"http://0.0.0.0/", "private or local host not allowed"},
      {"http://10.1.2.3/", "private or local host not allowed"},
      {"http://[fe80::1]/", "private or local host not allowed"},
      {"http://[::ffff:127.0.0.1]/", "private or local host not allowed"},
      {"http://mixed.example/", "private or local host not allowed"},
      {"http://mapped.example/", "private or local host not allowed"},
      {"http://nothing.example/", "dns lookup empty"},
      {"http://missing.example/", "dns lookup failed: lookup missing.example: no such host"},
  };
  // Malformed input, including a 2049-byte URL, gets the generic message. Localhost in any case,
  // and names under it, are refused even though they are not in the fake table, so that rule runs
  // before the lookup. A resolved host is refused if any one of its addresses is private,
  // including an IPv4-mapped one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = ValidateMonitorURL(c.raw, FakeResolver());
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(MonitorURL, AcceptsUpTo2048Bytes) {
  // The prefix is 19 bytes, so 2029 more make exactly 2048, the longest URL accepted.
  std::string raw = "http://example.com/" + std::string(2048 - 19, 'a');
  ASSERT_EQ(raw.size(), 2048u);
  EXPECT_TRUE(ValidateMonitorURL(raw, FakeResolver()).ok());
}

TEST(MonitorURL, ClassifiesPrivateAddresses) {
  struct Case {
    const char* ip;
    bool is_private;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"169.254.10.1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"224.0.0.251", true},
      {"ff02::1", true},
      {"ff12::1", true},
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.0.1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"::ffff:10.0.0.1", true},
      {"8.8.8.8", false},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"224.0.1.1", false},
      {"ff05::1", false},
      {"2001:db8::1", false},
      {"fec0::1", false},
      {"192.169.0.1", false},
      {"not an ip", false},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(isPrivateIP(c.ip), c.is_private);
  }
}

TEST(MonitorURL, ConnectPolicyRefusesPrivateAddressesButNotProxies) {
  auto policy = MonitorAddressPolicy();
  platform::httpclient::ConnectAddress loopback{"127.0.0.1", 80, false};
  // Loopback is refused with the same message that URL validation uses.
  auto refused = policy(loopback);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "private or local host not allowed");
  EXPECT_TRUE(policy({"93.184.216.34", 443, false}).ok());
  // With the last field set, a private address is allowed through.
  EXPECT_TRUE(policy({"10.0.0.5", 3128, true}).ok());
}

TEST(MonitorLabels, FormatsIntervalsStatesAndChoices) {
  struct Interval {
    int64_t seconds;
    const char* want;
  } intervals[] = {{0, "0 秒"},       {-5, "-5 秒"},    {90, "90 秒"},    {60, "1 分钟"},
                   {5400, "90 分钟"}, {7200, "2 小时"}, {3600, "1 小时"}, {3660, "61 分钟"}};
  // Whole hours show in hours, other whole minutes in minutes, and everything else, including 0
  // and negatives, in seconds. Neither 5400 nor 3660 is a whole number of hours, so they show as
  // 90 and 61 minutes.
  for (const auto& c : intervals) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatInterval(c.seconds), c.want);
  }
  EXPECT_EQ(StateLabel(1), "正常");
  EXPECT_EQ(StateLabel(2), "异常");
  // Only states 1 and 2 have their own labels and badge classes; every other value shares the
  // unknown ones.
  EXPECT_EQ(StateLabel(0), "未知");
  EXPECT_EQ(StateLabel(7), "未知");
  EXPECT_EQ(StateBadgeClass(1), "success");
  EXPECT_EQ(StateBadgeClass(2), "danger");
  EXPECT_EQ(StateBadgeClass(-1), "secondary");

  using V = std::vector<int64_t>;
  // Choices are the entries of the fixed list at or above the given minimum. 300 is kept because
  // the bound is inclusive, and a minimum above every entry yields just the minimum itself.
  EXPECT_EQ(IntervalChoices(0), (V{60, 300, 600, 900, 1800, 3600}));
  EXPECT_EQ(IntervalChoices(-1), (V{60, 300, 600, 900, 1800, 3600}));
  EXPECT_EQ(IntervalChoices(120), (V{300, 600, 900, 1800, 3600}));
  EXPECT_EQ(IntervalChoices(300), (V{300, 600, 900, 1800, 3600}));
  EXPECT_EQ(IntervalChoices(7200), (V{7200}));
}

TEST(MonitorLabels, ErrorTypeLabelsComeFromTheLocale) {
  // Labels come from the locale files in the language directory of the source tree, which must
  // load before any lookup.
  i18n::SetLanguageBaseDir(std::string(VORKEL_SOURCE_DIR) + "/language");
  ASSERT_TRUE(i18n::InitLocales().ok());
  for (const char* type : {"unexpected_status", "request_error", "timeout", "dns_error",
                           "ssl_error", "connection_refused", "connection_error"}) {
    SCOPED_TRACE(type);
    const std::string label = ErrorTypeLabel(type);
    EXPECT_NE(label, type);
    EXPECT_FALSE(label.empty());
    // Known types are trimmed before lookup, so padded input gives the same label.
    EXPECT_EQ(ErrorTypeLabel(std::string(" ") + type + " "), label);
  }
  // Empty input maps to a dash, while blank-only input and unknown types come back unchanged.
  EXPECT_EQ(ErrorTypeLabel(""), "-");
  EXPECT_EQ(ErrorTypeLabel("   "), "   ");
  EXPECT_EQ(ErrorTypeLabel("strange_failure"), "strange_failure");
}

}  // namespace
}  // namespace vorkel::monitor
