// Talking to the official hub: endpoint URLs built from one base address, and the plain GET
// every hub call makes (a fresh client, a time-out over the whole exchange, at most 10
// redirects, the environment's proxy, the body read up to a cap).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorkel::hub {

// The hub base address: config::OfficialHubPublicURL(), else config::GetBrandURL(); "" when
// neither is set.
std::string HubBaseURL();

// Base + "/" + `path` without surrounding blanks and leading slashes, then "?" and the pairs
// whose key and value are both non-blank, form-encoded, in key order. "" without a base.
std::string officialHubAPIURL(std::string_view path,
                              const std::map<std::string, std::string>& params);

// The version endpoint with current, edition "free", product and release.
std::string hubVersionAPIURL();

// Time-outs of the hub calls.
inline constexpr std::chrono::milliseconds kVersionCheckTimeout{15000};
inline constexpr std::chrono::milliseconds kNoticesTimeout{15000};
inline constexpr std::chrono::milliseconds kOTAPackageTimeout{20000};
inline constexpr std::chrono::milliseconds kIpgeoPackageTimeout{25000};
// Body cap where the call names none.
inline constexpr size_t kDefaultHubBodyCap = 1u << 20;

struct HubReply {
  int status = 0;
  std::string body;       // at most `cap` bytes; empty when oversize
  bool oversize = false;  // the body went beyond the cap (and was not read further)
};

// The kinds of failed hub GET.
enum class HubGetFailure {
  kTransport,  // no answer: connecting, time-out, redirects
  kBodyRead,   // the headers came, the body broke off
};

// GETs `url`. Errors carry the client's text ("Get \"url\": ..."); *failure, when given,
// receives which kind.
platform::Result<HubReply> HubGet(const std::string& url, std::chrono::milliseconds timeout,
                                  size_t cap, HubGetFailure* failure = nullptr);

// Makes every hub call use `timeout` instead of its own (0 restores them). Tests only.
void SetHubTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace vorkel::hub
