/*
 * Builds URLs for the official hub's API and performs the single GET that hub calls share.
 * HubBaseURL picks the base address, and officialHubAPIURL joins it with a path and a query.
 * HubGet runs one request with a redirect limit and a body cap, and reports oversize bodies and
 * the kind of failure. A test-only atomic timeout, when positive, replaces every caller's own
 * timeout.
 */
#include "hub/hub_api.h"

#include <atomic>

#include "config/official_hub.h"
#include "config/product.h"
#include "platform/base/text.h"
#include "platform/httpclient/httpclient.h"
#include "platform/url/url.h"

namespace vorkel::hub {
namespace {

namespace hc = platform::httpclient;

// Milliseconds that replace every caller's timeout when positive; 0 means no override. It is
// atomic so tests may set it while requests run on other threads.
std::atomic<int64_t> test_timeout_ms{0};

}  // namespace

std::string HubBaseURL() {
  std::string base = config::OfficialHubPublicURL();
  if (base.empty()) base = config::GetBrandURL();
  return base;
}

std::string officialHubAPIURL(std::string_view path,
                              const std::map<std::string, std::string>& params) {
  std::string base = HubBaseURL();
  if (base.empty()) return "";
  // Blanks and every leading slash are dropped, so " //api/x" and "api/x" give the same
  // "<base>/api/x".
  std::string_view p = platform::TrimSpace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string out = base + "/" + std::string(p);
  std::string query;
  for (const auto& [key, value] : params) {  // std::map: ascending byte order
    // A pair with a blank key or value is left out entirely rather than sent as "key=". With
    // {"a":"1","b":" "} the query is just "a=1".
    if (platform::TrimSpace(key).empty() || platform::TrimSpace(value).empty()) continue;
    if (!query.empty()) query += '&';
    query += platform::url::QueryEscape(key) + "=" + platform::url::QueryEscape(value);
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string hubVersionAPIURL() {
  const config::BuildSettings& build = config::GetBuildSettings();
  return officialHubAPIURL("/api/v1/version", {{"current", build.BuildVersion},
                                               {"edition", "free"},
                                               {"product", config::OfficialProductCode()},
                                               {"release", build.BuildDate}});
}

platform::Result<HubReply> HubGet(const std::string& url, std::chrono::milliseconds timeout,
                                  size_t cap, HubGetFailure* failure) {
  hc::Request req;
  req.url = url;
  // The override is read once per call, so one request never mixes two timeouts.
  int64_t override_ms = test_timeout_ms.load();
  req.timeout = override_ms > 0 ? std::chrono::milliseconds(override_ms) : timeout;
  req.max_redirects = 10;
  // One byte beyond the cap tells an oversize body from one exactly at it.
  req.body_limit = cap + 1;
  hc::Failure detail;
  auto resp = hc::Do(hc::ClientOptions{}, req, &detail);
  if (!resp) {
    if (failure != nullptr) {
      *failure = detail.status != 0 ? HubGetFailure::kBodyRead : HubGetFailure::kTransport;
    }
    return resp.error();
  }
  HubReply reply;
  reply.status = resp->status;
  // With cap 1048576 the client may hand back up to 1048577 bytes; 1048577 marks the reply
  // oversize and drops the body, while the status is still returned.
  if (resp->body.size() > cap) {
    reply.oversize = true;
  } else {
    reply.body = std::move(resp->body);
  }
  return reply;
}

void SetHubTimeoutForTest(std::chrono::milliseconds timeout) {
  test_timeout_ms.store(timeout.count());
}

}  // namespace vorkel::hub
