/*
 * Fronts a FakeHttpServer with a handler that maps request paths to four named endpoints. Each
 * endpoint has a scripted answer, a redirect count and a hit counter under mu_. A request to an
 * endpoint with redirects goes through a chain of "/hop/<endpoint>/<n>" redirects counting down to
 * 0, and only the final request counts as a hit.
 */
#include "support/fake_hub.h"

namespace vorkel::testing {

FakeHub::FakeHub() {
  // Every endpoint answers 404 until Set replaces it.
  for (const char* e : {"version", "notices", "ipgeo-v4", "ipgeo-v6"}) {
    endpoints_[e].answer = ScriptedResponse::Text(404, "404 page not found\n");
  }
  // The handler takes the place of the server's route table, so Route entries never apply here.
  server_.SetHandler([this](const RecordedRequest& r) { return Answer(r); });
}

std::string FakeHub::URL() const {
  std::string u = server_.URL("/");
  u.pop_back();
  return u;
}

size_t FakeHub::Hits(const std::string& endpoint) const {
  std::scoped_lock lock(mu_);
  auto it = endpoints_.find(endpoint);
  return it == endpoints_.end() ? 0 : it->second.hits;
}

void FakeHub::Set(const std::string& endpoint, ScriptedResponse answer, int redirects) {
  std::scoped_lock lock(mu_);
  // Setting an endpoint also resets its hit count to 0.
  endpoints_[endpoint] = Endpoint{std::move(answer), redirects, 0};
}

ScriptedResponse FakeHub::JSON(std::string body, int status) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

ScriptedResponse FakeHub::Envelope(const std::string& data, bool success,
                                   const std::string& message) {
  return JSON(std::string("{\"success\":") + (success ? "true" : "false") + ",\"message\":\"" +
              message + "\",\"data\":" + data + "}");
}

ScriptedResponse FakeHub::SizedJSON(size_t size) {
  // "[" + padding + "]": valid JSON of exactly `size` bytes.
  std::string body = "[" + std::string(size >= 2 ? size - 2 : 0, ' ') + "]";
  return JSON(body.substr(0, size));
}

std::string FakeHub::EndpointOf(const RecordedRequest& r) {
  if (r.path == "/api/v1/version") return "version";
  if (r.path == "/api/v1/notices") return "notices";
  if (r.path == "/api/v1/ipgeo") {
    // Any target containing "kind=v6" is ipgeo-v6; every other ipgeo request is ipgeo-v4.
    return r.target.find("kind=v6") != std::string::npos ? "ipgeo-v6" : "ipgeo-v4";
  }
  return "";
}

ScriptedResponse FakeHub::Answer(const RecordedRequest& r) {
  std::scoped_lock lock(mu_);
  // Redirect hops: /hop/<endpoint>/<remaining>.
  std::string endpoint;
  int remaining = 0;
  // With redirects set to 2, a request is sent to "/hop/version/1", then to "/hop/version/0",
  // which returns the answer and counts the hit.
  if (r.path.rfind("/hop/", 0) == 0) {
    std::string rest = r.path.substr(5);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return ScriptedResponse::Text(404, "bad hop\n");
    endpoint = rest.substr(0, slash);
    remaining = std::stoi(rest.substr(slash + 1));
  } else {
    endpoint = EndpointOf(r);
    auto it = endpoints_.find(endpoint);
    if (it == endpoints_.end()) return ScriptedResponse::Text(404, "404 page not found\n");
    remaining = it->second.redirects;
  }
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return ScriptedResponse::Text(404, "404 page not found\n");
  if (remaining > 0) {
    return ScriptedResponse::Redirect(302,
                                      "/hop/" + endpoint + "/" + std::to_string(remaining - 1));
  }
  ++it->second.hits;
  return it->second.answer;
}

}  // namespace vorkel::testing
