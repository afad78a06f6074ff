#include "fake_server.h"

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace corvane::testing {

using nlohmann::json;

FakeServer::FakeServer() : server_([this](const Recorded& r) { return handle(r); }) {}

std::vector<std::string> FakeServer::Lines() const {
  std::vector<std::string> out;
  for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

void FakeServer::On(const std::string& key, Route route) {
  std::lock_guard lk(mu);
  routes_[key] = std::move(route);
}

void FakeServer::OnAuthorized(const std::string& key, Route route) {
  On(key, [this, route = std::move(route)](const Recorded& r) {
    std::string auth = r.Header("Authorization");
    bool ok;
    {
      std::lock_guard lk(mu);
      ok = auth.rfind("Bearer ", 0) == 0 && access_.count(auth.substr(7));
    }
    if (!ok) return Reply{401, R"({"error":"unauthorized"})"};
    return route(r);
  });
}

void FakeServer::RevokeAccess() {
  std::lock_guard lk(mu);
  access_.clear();
}

void FakeServer::RevokeRefresh() {
  std::lock_guard lk(mu);
  refresh_.clear();
}

std::string FakeServer::LastAccess() const {
  std::lock_guard lk(mu);
  return lastAccess_;
}

std::string FakeServer::LastRefresh() const {
  std::lock_guard lk(mu);
  return lastRefresh_;
}

std::string FakeServer::IssueRefresh() {
  std::lock_guard lk(mu);
  return issue().Refresh;
}

model::Tokens FakeServer::issue() {
  ++counter_;
  model::Tokens t{.Access = "access-" + std::to_string(counter_), .Refresh = "refresh-" + std::to_string(counter_),
                  .User = {.ID = userID, .Email = "", .Name = "Owner", .Admin = false, .Blocked = false}};
  access_.insert(t.Access);
  refresh_.insert(t.Refresh);
  lastAccess_ = t.Access;
  lastRefresh_ = t.Refresh;
  return t;
}

Reply FakeServer::handle(const Recorded& r) {
  std::string key = r.method + " " + r.target;
  if (key == "POST /api/auth/device/challenge") {
    if (challengeStatus != 200) return Reply{challengeStatus, R"({"error":"no such route"})"};
    std::lock_guard lk(mu);
    if (!challengeOverride.empty()) {
      challenge_ = challengeOverride;
    } else {
      uint8_t raw[32];
      (void)crypto::RandomBytes(raw);
      challenge_ = Base64Encode(raw);
    }
    return Reply{200, json{{"Challenge", challenge_}, {"expires_in", 60}}.dump()};
  }
  if (key == "POST /api/auth/device") return deviceAccess(r);
  if (key == "POST /api/auth/refresh") return refresh(r);
  Route route;
  {
    std::lock_guard lk(mu);
    auto it = routes_.find(key);
    if (it != routes_.end()) route = it->second;
  }
  if (!route) return Reply{404, R"({"error":"not found"})"};
  return route(r);
}

Reply FakeServer::deviceAccess(const Recorded& r) {
  json b = json::parse(r.body, nullptr, false);
  std::lock_guard lk(mu);
  lastDeviceBody = b;
  if (!b.is_object()) return Reply{400, R"({"error":"bad body"})"};
  std::string name = b.value("name", ""), key = b.value("public_key", ""), challenge = b.value("challenge", ""),
              signature = b.value("signature", ""), version = b.value("version", "");
  auto pub = Base64Decode(key);
  auto sig = Base64Decode(signature);
  std::string message = "Corvane device access|" + challenge + "|" + key + "|" + name + "|" + version;
  if (challenge != challenge_ || !pub || !sig || !crypto::Ed25519Verify(*pub, AsBytes(message), *sig))
    return Reply{401, R"({"error":"bad signature"})"};
  model::Tokens t = issue();
  model::DeviceAccess a{.Access = t.Access,
                        .Refresh = t.Refresh,
                        .User = t.User,
                        .Device = {.ID = deviceID, .UserID = userID, .Name = name, .PublicKey = key, .Blocked = false}};
  if (tamper) tamper(a);
  return Reply{200, model::Encode(a)};
}

Reply FakeServer::refresh(const Recorded& r) {
  json b = json::parse(r.body, nullptr, false);
  std::lock_guard lk(mu);
  if (refreshStatus != 200) return Reply{refreshStatus, R"({"error":"refresh is down"})"};
  std::string token = b.is_object() ? b.value("refresh_token", "") : "";
  if (!refresh_.count(token)) return Reply{401, R"({"error":"invalid refresh token"})"};
  refresh_.erase(token);
  model::Tokens t = issue();
  if (!rotateRefresh) {
    refresh_.erase(t.Refresh);
    t.Refresh.clear();
  }
  return Reply{200, model::Encode(t)};
}

}  // namespace corvane::testing
