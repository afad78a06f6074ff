// Every endpoint function sends exactly its request and decodes its answer.
#include <gtest/gtest.h>

#include "client.h"
#include "control/endpoints.h"

namespace corvane::control {
namespace {

using testing::ClientFixture;
using testing::Recorded;
using testing::Reply;

// An identifier that would change the query if it were escaped.
const std::string kDevice = "d/1&x=+%41";

struct Expect {
  int number;
  std::function<Status(API&)> call;
  std::string method, target;
  std::optional<std::string> body;  // exact bytes; absent: no body and no Content-Type
  bool bearer = true;
};

TEST(Endpoints, ExactRequests) {
  ClientFixture f;
  f.server.deviceID = kDevice;
  Context ctx = Context::Background();
  const auto reply = [&](const std::string& key, std::string body) {
    f.server.OnAuthorized(key, [body](const Recorded&) { return Reply{200, body}; });
  };
  const std::string network = R"({"id":"n-1","name":"Моя сеть","status":"approved","max_members":32})";
  reply("POST /api/devices/" + kDevice + "/challenge", R"({"challenge":"ch-2"})");
  reply("POST /api/devices/" + kDevice + "/session",
        R"({"relay_address":"1.2.3.4:7000","relay_key":"rk","generation":"g-1","network":{"id":"n-1"},
            "peers":[{"id":"p-1","last_seen":"2024-01-01T00:00:00Z"}]})");
  reply("POST /api/devices/" + kDevice + "/heartbeat", "");
  reply("DELETE /api/devices/" + kDevice + "/session", "{}");
  reply("GET /api/networks/n-1/members", R"([{"id":"p-1"},{"id":"p-2"}])");
  reply("GET /api/networks/state?device_id=" + kDevice, "[{\"network\":" + network + ",\"peers\":[]}]");
  reply("POST /api/networks", network);
  reply("GET /api/invite/a%2Fb%20c", R"({"network_id":"n-7","name":"x"})");
  reply("POST /api/networks/My%20net%2F1/join", network);
  // "." and ".." are names like any other and must reach the server as sent.
  reply("POST /api/networks/../join", network);
  reply("POST /api/networks/./join", network);
  reply("GET /api/invite/..", R"({"network_id":"n-8","name":"x"})");
  reply("POST /api/invite", R"({"token":"INV-1","expires_at":"later"})");
  reply("POST /api/networks/n-1/leave", "");
  reply("DELETE /api/networks/n-1", "");
  reply("DELETE /api/networks/n-1/members/p-1", "");
  reply("POST /api/networks/n-1/members/p-1/block", "");
  reply("POST /api/networks/n-1/members/p-1/approve", "");

  auto api = f.Device();
  ASSERT_TRUE(api->ConnectDevice(ctx, "pc"));
  ASSERT_EQ(api->Profile().DeviceID, kDevice);

  const auto value = [](auto result, auto check) -> Status {
    if (!result) return std::unexpected(result.error());
    check(*result);
    return Ok();
  };
  const auto refused = [](auto result) -> Status {  // 1-3 reach the server, which says no here
    EXPECT_FALSE(result);
    return Ok();
  };
  const std::string dev = R"("device_id":")" + kDevice + R"(")";
  const Expect cases[] = {
      {1, [&](API& a) { return value(DeviceChallenge(ctx, a, "PUB"), [](auto c) { EXPECT_EQ(c.size(), 43u); }); },
       "POST", "/api/auth/device/challenge", R"({"public_key":"PUB"})", false},
      {2, [&](API& a) { return refused(DeviceAccessRequest(ctx, a, {"n", "k", "c", "s", "0.2.0"})); },
       "POST", "/api/auth/device", R"({"challenge":"c","name":"n","public_key":"k","signature":"s","version":"0.2.0"})",
       false},
      {3, [&](API& a) { return refused(RefreshTokens(ctx, a, "r-x")); },
       "POST", "/api/auth/refresh", R"({"refresh_token":"r-x"})", false},
      {4, [&](API& a) { return value(SessionChallenge(ctx, a, kDevice), [](auto c) { EXPECT_EQ(c, "ch-2"); }); },
       "POST", "/api/devices/" + kDevice + "/challenge", "{}"},
      {5, [&](API& a) {
         return value(StartSession(ctx, a, kDevice, {"n-1", "ch-2", "sig", "eph", "192.168.1.5:4000"}), [](auto s) {
           EXPECT_EQ(s.Generation, "g-1");
           EXPECT_EQ(s.RelayKey, "rk");
           ASSERT_EQ(s.Peers.size(), 1u);
           EXPECT_EQ(s.Peers[0].LastSeen.UnixSeconds(), 1704067200);
         });
       },
       "POST", "/api/devices/" + kDevice + "/session",
       R"({"challenge":"ch-2","ephemeral_key":"eph","local_endpoint":"192.168.1.5:4000","network_id":"n-1","signature":"sig"})"},
      {6, [&](API& a) { return Heartbeat(ctx, a, kDevice, "g-1"); },
       "POST", "/api/devices/" + kDevice + "/heartbeat", R"({"generation":"g-1"})"},
      {7, [&](API& a) { return EndSession(ctx, a, kDevice, "g-1"); },
       "DELETE", "/api/devices/" + kDevice + "/session", R"({"generation":"g-1"})"},
      {8, [&](API& a) { return value(NetworkMembers(ctx, a, "n-1"), [](auto p) { EXPECT_EQ(p.size(), 2u); }); },
       "GET", "/api/networks/n-1/members", std::nullopt},
      {9, [&](API& a) {
         return value(NetworkState(ctx, a), [](auto v) {
           ASSERT_EQ(v.size(), 1u);
           EXPECT_EQ(v[0].Network.Name, "Моя сеть");
         });
       },
       "GET", "/api/networks/state?device_id=" + kDevice, std::nullopt},
      {10, [&](API& a) {
         return value(CreateNetwork(ctx, a, "  Моя сеть \n", "p@ss word", "password"),
                      [](auto n) { EXPECT_EQ(n.MaxMembers, 32); });
       },
       "POST", "/api/networks", "{" + dev + R"(,"max_members":32,"mode":"password","name":"Моя сеть","password":"p@ss word"})"},
      {11, [&](API& a) { return value(LookupInvite(ctx, a, " a/b c "), [](auto id) { EXPECT_EQ(id, "n-7"); }); },
       "GET", "/api/invite/a%2Fb%20c", std::nullopt},
      {12, [&](API& a) { return value(JoinNetwork(ctx, a, "  My net/1 ", "", "INV 1"), [](auto n) { EXPECT_EQ(n.ID, "n-1"); }); },
       "POST", "/api/networks/My%20net%2F1/join", "{" + dev + R"(,"password":"","token":"INV 1"})"},
      {13, [&](API& a) { return value(CreateInvite(ctx, a, "n-1"), [](auto t) { EXPECT_EQ(t, "INV-1"); }); },
       "POST", "/api/invite", R"({"hours":24,"network_id":"n-1","uses":10})"},
      {14, [&](API& a) { return LeaveNetwork(ctx, a, "n-1"); },
       "POST", "/api/networks/n-1/leave", "{" + dev + "}"},
      {15, [&](API& a) { return DeleteNetwork(ctx, a, "n-1"); }, "DELETE", "/api/networks/n-1", std::nullopt},
      {16, [&](API& a) { return RemoveMember(ctx, a, "n-1", "p-1"); },
       "DELETE", "/api/networks/n-1/members/p-1", "{}"},
      {17, [&](API& a) { return BlockMember(ctx, a, "n-1", "p-1"); },
       "POST", "/api/networks/n-1/members/p-1/block", "{}"},
      {18, [&](API& a) { return ApproveMember(ctx, a, "n-1", "p-1"); },
       "POST", "/api/networks/n-1/members/p-1/approve", "{}"},
      {19, [&](API& a) { return value(JoinNetwork(ctx, a, "..", "", ""), [](auto n) { EXPECT_EQ(n.ID, "n-1"); }); },
       "POST", "/api/networks/../join", "{" + dev + R"(,"password":"","token":""})"},
      {20, [&](API& a) { return value(JoinNetwork(ctx, a, ".", "", ""), [](auto n) { EXPECT_EQ(n.ID, "n-1"); }); },
       "POST", "/api/networks/./join", "{" + dev + R"(,"password":"","token":""})"},
      {21, [&](API& a) { return value(LookupInvite(ctx, a, ".."), [](auto id) { EXPECT_EQ(id, "n-8"); }); },
       "GET", "/api/invite/..", std::nullopt},
  };
  for (const Expect& e : cases) {
    f.server.Clear();
    auto s = e.call(*api);
    ASSERT_TRUE(s) << e.number << ": " << s.error().Text();
    auto reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), 1u) << e.number;
    const Recorded& r = reqs[0];
    EXPECT_EQ(r.method, e.method) << e.number;
    EXPECT_EQ(r.target, e.target) << e.number;
    if (e.body) {
      EXPECT_EQ(r.body, *e.body) << e.number;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << e.number;
    } else {
      EXPECT_EQ(r.body, "") << e.number;
      EXPECT_FALSE(r.Has("Content-Type")) << e.number;
    }
    if (e.bearer)
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + f.server.LastAccess()) << e.number;
    else
      EXPECT_FALSE(r.Has("Authorization")) << e.number;
  }
}

TEST(Endpoints, RefusalsKeepTheirStatus) {
  ClientFixture f;
  for (int status : {401, 403, 409}) {
    f.server.OnAuthorized("POST /api/devices/d-1/heartbeat", [status](const Recorded&) {
      return Reply{status, R"({"error":"stop"})"};
    });
    auto api = f.Device();
    ASSERT_TRUE(api->ConnectDevice(Context::Background(), "pc"));
    auto s = Heartbeat(Context::Background(), *api, "d-1", "g");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Status(), status);
    EXPECT_EQ(s.error().Text(), "stop");
  }
}

}  // namespace
}  // namespace corvane::control
