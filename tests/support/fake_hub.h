// A fake official hub on 127.0.0.1 for the hub client tests: the version, notices and
// IP-database endpoints with switchable answers (any status and body, slow answers, dropped
// connections, bodies of any size) and optional redirect chains in front of each. Point the
// build settings' hub address at URL() to reach it.
//
// Thread-safe; the server threads read the answers under the server's own lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/fake_http_server.h"

namespace vorkel::testing {

class FakeHub {
 public:
  // The endpoints: "version", "notices", "ipgeo-v4", "ipgeo-v6".
  FakeHub();

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string URL() const;
  // Everything the server received.
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  size_t RequestCount() const { return server_.RequestCount(); }
  // Requests that reached `endpoint` itself (redirect hops not counted).
  size_t Hits(const std::string& endpoint) const;

  // The answer of an endpoint, given after `redirects` redirect hops.
  void Set(const std::string& endpoint, ScriptedResponse answer, int redirects = 0);

  // Answers: a JSON body with status 200 (or `status`), a hub envelope around `data` (JSON
  // text), a body of exactly `size` bytes that is valid JSON while size >= 2.
  static ScriptedResponse JSON(std::string body, int status = 200);
  static ScriptedResponse Envelope(const std::string& data, bool success = true,
                                   const std::string& message = "");
  static ScriptedResponse SizedJSON(size_t size);

 private:
  struct Endpoint {
    ScriptedResponse answer;
    int redirects = 0;
    size_t hits = 0;
  };
  ScriptedResponse Answer(const RecordedRequest& r);
  static std::string EndpointOf(const RecordedRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, Endpoint> endpoints_;  // guarded by mu_
  FakeHttpServer server_;                      // last: stops before the members above go
};

}  // namespace vorkel::testing
