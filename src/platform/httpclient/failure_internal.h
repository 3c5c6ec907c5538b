// Turns a failed libcurl transfer into a failure kind and a cause text.
#pragma once

#include <optional>
#include <string>

#include "platform/httpclient/httpclient.h"

namespace vorkel::platform::httpclient::detail {

struct FailureInput {
  void* easy = nullptr;  // the CURL handle, for the transfer's info
  int code = 0;          // CURLcode
  const char* errbuf = "";
  std::string host;  // the URL's host and port
  int port = 0;
  bool https = false;
  std::string proxy;                   // the proxy used, "" for none
  std::string last_addr;               // "ip:port" of the last address a socket was opened to
  std::optional<std::string> refusal;  // the address policy's refusal
  bool cancelled = false;
  bool deadline_passed = false;  // the request's own time-out ran out
  bool in_body = false;          // the final response's headers had arrived
  bool sink_failed = false;
  int write_errno = 0;
  bool h2 = false;  // the link had negotiated HTTP/2
};

struct FailureOutput {
  FailureKind kind = FailureKind::kConnection;
  std::string cause;  // the text after `Get "url": `
  int sys_errno = 0;
};

FailureOutput DescribeFailure(const FailureInput& in);

}  // namespace vorkel::platform::httpclient::detail
