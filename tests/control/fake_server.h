// A stand-in coordination server for the client tests: device access with real signature
// checks, token refresh and rotation, and routes a test adds. Built on TestServer, so it
// records every request. Knobs are plain fields set before the requests they affect.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "model/records.h"
#include "test_server.h"

namespace corvane::testing {

class FakeServer {
 public:
  using Route = std::function<Reply(const Recorded&)>;

  FakeServer();
  std::string Address() const { return server_.Address(); }
  std::vector<Recorded> Requests() const { return server_.Requests(); }
  // "METHOD target" of every request so far, in order.
  std::vector<std::string> Lines() const;
  void Clear() { server_.Clear(); }

  // key: "METHOD /api/path" (the target as sent, query included).
  void On(const std::string& key, Route route);
  // A protected route: 401 unless the bearer token is one this server issued and still honours.
  void OnAuthorized(const std::string& key, Route route);

  // Tokens handed out so far; a test may revoke access tokens or refresh tokens.
  void RevokeAccess();
  void RevokeRefresh();
  std::string LastAccess() const;
  std::string LastRefresh() const;
  std::string IssueRefresh();  // a refresh token the server honours, for a profile made by hand

  // Knobs.
  int challengeStatus = 200;
  std::string challengeOverride;  // sent instead of a fresh 43-character challenge
  std::function<void(model::DeviceAccess&)> tamper;  // edits the device-access answer
  std::string deviceID = "d-1";
  std::string userID = "u-1";
  bool rotateRefresh = true;
  int refreshStatus = 200;  // another status refuses every refresh with it  // false: the refresh answer carries an empty refresh token

  // What device access received last (body members).
  nlohmann::json lastDeviceBody;

 private:
  Reply handle(const Recorded& r);
  Reply deviceAccess(const Recorded& r);
  Reply refresh(const Recorded& r);
  model::Tokens issue();

  mutable std::mutex mu;  // guards the fields below
  std::map<std::string, Route> routes_;
  std::set<std::string> access_, refresh_;
  std::string lastAccess_, lastRefresh_, challenge_;
  int counter_ = 0;
  TestServer server_;  // last: stops before the state above goes away
};

}  // namespace corvane::testing
