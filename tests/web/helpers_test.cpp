/*
 * Table tests for the web helpers: converting database cells to text and to int64, picking a
 * client IP from forwarding headers or the socket address, keeping redirect targets to local
 * paths, and deciding whether an admin request wants a JSON answer. Each table lists inputs beside
 * the exact result the helper must return.
 */
#include "web/helpers.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/http/request.h"

namespace vorkel::web {
namespace {

using platform::mysql::DateTime;
using platform::mysql::Value;

TEST(CellConversions, ToString) {
  // DateTime cells print in the local zone, so TZ is fixed to UTC to get the +0000 UTC suffix.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    Value cell;
    std::string want;
  };
  // Null gives empty, and floats print in shortest form with an exponent for large or tiny values:
  // 1234567.0 is 1.234567e+06, 0.0001 stays plain and 0.00001 is 1e-05. The float 0.1f prints as
  // 0.1, not its widened double digits.
  const std::vector<Case> cases = {
      {Value(), ""},
      {Value::Bytes("abc"), "abc"},
      {Value("text"), "text"},
      {Value(int64_t{5}), "5"},
      {Value(int64_t{-12}), "-12"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Value(true), "true"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(21.0), "21"},
      {Value(0.5), "0.5"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(0.1f), "0.1"},
      {Value(DateTime{2024, 3, 5, 7, 8, 9, 0}), "2024-03-05 07:08:09 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(toString(c.cell), c.want);
  }
}

TEST(CellConversions, ToInt64) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    Value cell;
    int64_t want;
  };
  // A string must be a whole signed decimal with no spaces, or the result is 0. Doubles truncate
  // toward zero, out-of-range values such as twenty 9s or 1e30 saturate at the int64 limits, the
  // largest uint64 gives max, and a bool gives 0.
  const std::vector<Case> cases = {
      {Value(), 0},
      {Value(int64_t{42}), 42},
      {Value("42"), 42},
      {Value(" 42"), 0},
      {Value("42 "), 0},
      {Value("-7"), -7},
      {Value("+7"), 7},
      {Value("-"), 0},
      {Value("4x"), 0},
      {Value::Bytes("19"), 19},
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(1e30), max},
      {Value(std::string(20, '9')), max},
      {Value("-" + std::string(20, '9')), min},
      {Value("9223372036854775807"), max},
      {Value("-9223372036854775808"), min},
      {Value(uint64_t{18446744073709551615ull}), max},
      {Value(true), 0},
  };
  for (const Case& c : cases) {
    // ToText labels the failing row by its cell content.
    SCOPED_TRACE(c.cell.ToText());
    EXPECT_EQ(toInt64(c.cell), c.want);
  }
}

TEST(RequestHelpers, GetClientIP) {
  struct Case {
    std::string forwarded_for;
    std::string real_ip;
    std::string remote;
    std::string want;
  };
  // X-Forwarded-For wins and its first item is taken even when blank, as with a leading comma;
  // next comes X-Real-IP; last the remote address with port and IPv6 brackets stripped. An address
  // without a port, or not an IP at all, comes back trimmed and otherwise as is.
  const std::vector<Case> cases = {
      {"203.0.113.5, 10.0.0.1", "198.51.100.1", "192.0.2.1:1234", "203.0.113.5"},
      {" 203.0.113.5 ", "", "192.0.2.1:1234", "203.0.113.5"},
      {",203.0.113.5", "", "192.0.2.1:1234", ""},
      {"", " 198.51.100.1 ", "192.0.2.1:1234", "198.51.100.1"},
      {"  ", "", "192.0.2.1:1234", "192.0.2.1"},
      {"", "", "[2001:db8::1]:443", "2001:db8::1"},
      {"", "", " 192.0.2.9:80 ", "192.0.2.9"},
      {"", "", "2001:db8::1", "2001:db8::1"},
      {"", "", "unix-socket", "unix-socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarded_for + "|" + c.real_ip + "|" + c.remote);
    auto r = platform::http::NewRequest("GET", "/");
    ASSERT_TRUE(r.ok());
    if (!c.forwarded_for.empty()) r->header.Set("X-Forwarded-For", c.forwarded_for);
    if (!c.real_ip.empty()) r->header.Set("X-Real-IP", c.real_ip);
    r->remote_addr = c.remote;
    EXPECT_EQ(getClientIP(*r), c.want);
  }
}

TEST(RequestHelpers, LimitClientIPBelievesHeadersOnlyFromALocalProxy) {
  struct Case {
    std::vector<std::string> forwarded_for;
    std::string real_ip;
    std::string remote;
    std::string want;
  };
  // Headers count only when the remote address is loopback: 127.0.0.x, ::1 or the IPv4-mapped
  // 127.0.0.1. The last non-blank X-Forwarded-For item across all header lines is used first, then
  // X-Real-IP, then the loopback address itself, as with the all-blank " , " line.
  const std::vector<Case> cases = {
      // A client reaching the server directly cannot choose its key.
      {{"203.0.113.5"}, "198.51.100.1", "192.0.2.1:1234", "192.0.2.1"},
      {{}, "", "[2001:db8::1]:443", "2001:db8::1"},
      // Behind a proxy on this host: the item the proxy appended, not the client's own.
      {{"6.6.6.6, 203.0.113.5"}, "", "127.0.0.1:5000", "203.0.113.5"},
      {{"6.6.6.6", "203.0.113.5 , "}, "", "[::1]:5000", "203.0.113.5"},
      {{}, " 198.51.100.1 ", "127.0.0.2:5000", "198.51.100.1"},
      {{" , "}, "", "[::ffff:127.0.0.1]:5000", "::ffff:127.0.0.1"},
      {{}, "", "127.0.0.1:5000", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    auto r = platform::http::NewRequest("GET", "/");
    ASSERT_TRUE(r.ok());
    // Add rather than Set, so several separate header lines reach the helper.
    for (const std::string& v : c.forwarded_for) r->header.Add("X-Forwarded-For", v);
    if (!c.real_ip.empty()) r->header.Set("X-Real-IP", c.real_ip);
    r->remote_addr = c.remote;
    EXPECT_EQ(limitClientIP(*r), c.want);
  }
}

TEST(RequestHelpers, SafeRedirect) {
  struct Case {
    std::string target;
    std::string want;
  };
  // Only a path with a single leading slash passes, after trimming. Protocol-relative and
  // leading-backslash forms, absolute URLs, other schemes, relative paths, empty input and any
  // control character all give empty, while a backslash later in the path is kept.
  const std::vector<Case> cases = {
      {"/user/monitors", "/user/monitors"},
      {"  /user/monitors?x=1 ", "/user/monitors?x=1"},
      {"/", "/"},
      {"//evil.example/", ""},
      {"/\\evil.example/", ""},
      {"\\\\evil.example", ""},
      {"https://evil.example/", ""},
      {"javascript:alert(1)", ""},
      {"user/monitors", ""},
      {"", ""},
      {"/a\r\nSet-Cookie: x=1", ""},
      {"/a\tb", ""},
      {"/a\\b", "/a\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(safeRedirect(c.target), c.want);
  }
}

TEST(RequestHelpers, AdminIsAjax) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string requested_with;
    std::string accept;
    bool want;
  };
  // X-Requested-With must be exactly XMLHttpRequest. Otherwise an Accept naming application/json,
  // or _ajax=1 in the body or query, counts, but _ajax=true does not.
  const std::vector<Case> cases = {
      {"POST", "/admin/settings/mail", "", "XMLHttpRequest", "", true},
      {"POST", "/admin/settings/mail", "", "xmlhttprequest", "", false},
      {"POST", "/admin/settings/mail", "", "xmlhttprequest", "text/html, application/json", true},
      {"POST", "/admin/settings/mail", "_ajax=1", "", "", true},
      {"POST", "/admin/settings/mail?_ajax=1", "", "", "", true},
      {"POST", "/admin/settings/mail", "_ajax=true", "", "", false},
      {"POST", "/admin/settings/mail", "", "", "text/html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body + " " + c.requested_with + " " + c.accept);
    auto r = platform::http::NewRequest(c.method, c.target, c.body);
    ASSERT_TRUE(r.ok());
    // Sent as a form so that _ajax in the body is read as a form field.
    if (!c.body.empty()) r->header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!c.requested_with.empty()) r->header.Set("X-Requested-With", c.requested_with);
    if (!c.accept.empty()) r->header.Set("Accept", c.accept);
    EXPECT_EQ(adminIsAjax(*r), c.want);
  }
}

}  // namespace
}  // namespace vorkel::web
