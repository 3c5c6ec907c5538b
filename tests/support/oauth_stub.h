// A stand-in OAuth2 identity provider on 127.0.0.1: the authorize redirect, the token
// endpoint and the userinfo endpoint, with answers a test can switch.
//
//   /authorize  302 to the redirect_uri with code=<Code()> and the state sent
//   /token      the token answer (default 200 {"access_token":"stub-token",...}) for a POST
//               with grant_type=authorization_code and the right client credentials; 400
//               {"error":"invalid_grant"} otherwise
//   /userinfo   the userinfo answer (default a user "alice") for "Bearer stub-token"; 401
//               otherwise
//   /redirect   307 to /token, to catch a client that follows it
//
// Thread-safe: answers may be switched while requests run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/fake_http_server.h"

namespace vorkel::testing {

class OAuthStub {
 public:
  static constexpr const char* kClientID = "stub-client";
  static constexpr const char* kClientSecret = "stub-secret";
  static constexpr const char* kToken = "stub-token";

  struct Answer {
    int status = 200;
    std::string body;
    int delay_ms = 0;
  };

  OAuthStub();

  // Replaces the answer of a valid token or userinfo request.
  void SetToken(Answer answer);
  void SetUserinfo(Answer answer);
  // Shorthand: a 200 userinfo answer with this JSON body.
  void SetClaims(std::string json);

  // The code the authorize redirect hands out.
  static std::string Code() { return "stub-code"; }

  std::string URL(const std::string& path) const { return server_.URL(path); }
  // A ready section pointing at this stub; `redirect_uri` is where /authorize sends the
  // browser back.
  config::OAuth2Config Config(const std::string& redirect_uri) const;

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  ScriptedResponse Handle(const RecordedRequest& r);

  // Guards the members below.
  mutable std::mutex mu_;
  Answer token_;
  Answer userinfo_;

  FakeHttpServer server_;  // last: its threads stop before the answers go
};

}  // namespace vorkel::testing
