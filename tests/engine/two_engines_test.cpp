// Two engines on one corvane-server: an IP packet goes through the relay while no direct path
// is known, then directly once probes have found one. The server is a real one on loopback
// (see two_engines_server.h), so this runs for every build that has engines, Windows included.
#include <gtest/gtest.h>

#include "adapter/memory_adapter.h"
#include "control/api.h"
#include "control/endpoints.h"
#include "engine/engine.h"
#include "engine_fixture.h"
#include "store/store.h"
#include "two_engines_server.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;

Context TestContext() { return Context::Background().WithTimeout(20s); }

// One computer: its own in-memory store and device client, then its engine.
struct Side {
  std::shared_ptr<store::Store> store = std::make_shared<store::Store>(store::Config{});
  std::unique_ptr<control::API> api;
  std::string id;
  adapter::MemoryAdapter* adapter = nullptr;  // owned by the engine
  std::unique_ptr<Engine> engine;
  std::string ip;

  void Connect(const std::string& url, const std::string& name) {
    auto a = control::NewDeviceAPI(store, url);
    ASSERT_TRUE(a) << a.error().Text();
    api = std::move(*a);
    auto st = api->ConnectDevice(TestContext(), name);
    ASSERT_TRUE(st) << st.error().Text();
    id = api->Profile().DeviceID;
    ASSERT_FALSE(id.empty());
  }
  void Start(const std::string& network, bool probeLoopback) {
    Options o;
    // Both engines live on this machine and can reach each other only over loopback.
    o.probeLoopback = probeLoopback;
    auto factory = [this](const model::Network& n) -> Result<std::unique_ptr<adapter::Adapter>> {
      ip = n.IP;
      auto a = std::make_unique<adapter::MemoryAdapter>();
      adapter = a.get();
      return a;
    };
    auto e = engine::Start(Context::Background(), *api, network, factory, nullptr, o);
    ASSERT_TRUE(e) << e.error().Text();
    engine = std::move(*e);
  }
  std::string RouteTo(const std::string& peer, int64_t* latency = nullptr) {
    for (const auto& row : engine->Status())
      if (row.Peer.ID == peer) {
        if (latency) *latency = row.Latency;
        return row.Route;
      }
    return "";
  }
};

class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    server = OpenTestServer();
    ASSERT_FALSE(server.url.empty()) << "CORVANE_TEST_SERVER is not set: run this test through with_server.sh";
  }

  // Both devices in one new password network, both engines started.
  void Join(const std::string& networkName, bool probeLoopback) {
    ASSERT_NO_FATAL_FAILURE(a.Connect(server.url, "a"));
    ASSERT_NO_FATAL_FAILURE(b.Connect(server.url, "b"));
    auto net = control::CreateNetwork(TestContext(), *a.api, networkName, "correct horse battery", "password");
    ASSERT_TRUE(net) << net.error().Text();
    auto joined = control::JoinNetwork(TestContext(), *b.api, net->ID, "correct horse battery", "");
    ASSERT_TRUE(joined) << joined.error().Text();
    ASSERT_NO_FATAL_FAILURE(a.Start(net->ID, probeLoopback));
    ASSERT_NO_FATAL_FAILURE(b.Start(net->ID, probeLoopback));
    ASSERT_NE(a.ip, b.ip);
  }

  // Each sees the other once its member list names it online.
  void AwaitPeers() {
    auto reachable = [](Side& s, const std::string& peer) {
      auto r = s.RouteTo(peer);
      return r == kRouteRelay || r == kRouteDirect;
    };
    ASSERT_TRUE(Eventually([&] { return reachable(a, b.id); }, 15s)) << "a sees b as " << a.RouteTo(b.id);
    ASSERT_TRUE(Eventually([&] { return reachable(b, a.id); }, 15s)) << "b sees a as " << b.RouteTo(a.id);
  }

  static void Carry(Side& from, Side& to, uint8_t fill) {
    auto packet = IPPacket(from.ip, to.ip, fill);
    from.adapter->Inject(packet);
    auto got = to.adapter->Take(3000ms);
    ASSERT_TRUE(got) << "no packet from " << from.ip << " to " << to.ip;
    EXPECT_EQ(*got, packet);
  }

  void TearDown() override {
    if (a.engine) a.engine->Close();
    if (b.engine) b.engine->Close();
  }

  TestServer server;
  Side a, b;
};

TEST_F(TwoEngines, RelayFirstThenDirect) {
  ASSERT_NO_FATAL_FAILURE(Join("Лаборатория", true));
  ASSERT_NO_FATAL_FAILURE(AwaitPeers());
  ASSERT_NO_FATAL_FAILURE(Carry(a, b, 0xAB));

  // Probes every 2 s find the direct path; then packets go straight.
  int64_t latency = -2;
  ASSERT_TRUE(Eventually([&] { return a.RouteTo(b.id, &latency) == kRouteDirect; }, 15s))
      << "a sees b as " << a.RouteTo(b.id);
  EXPECT_GE(latency, 0);
  ASSERT_TRUE(Eventually([&] { return b.RouteTo(a.id) == kRouteDirect; }, 15s)) << "b sees a as " << b.RouteTo(a.id);
  ASSERT_NO_FATAL_FAILURE(Carry(b, a, 0x5A));
  ASSERT_NO_FATAL_FAILURE(Carry(a, b, 0xA5));
  EXPECT_EQ(a.RouteTo(b.id), kRouteDirect);
  EXPECT_EQ(b.RouteTo(a.id), kRouteDirect);
}

// Without loopback probes no direct path exists, so the relay carries every packet both ways.
TEST_F(TwoEngines, RelayAloneCarriesBothWays) {
  ASSERT_NO_FATAL_FAILURE(Join("Relay only", false));
  ASSERT_NO_FATAL_FAILURE(AwaitPeers());
  ASSERT_NO_FATAL_FAILURE(Carry(a, b, 0xAB));
  ASSERT_NO_FATAL_FAILURE(Carry(b, a, 0x5A));
  EXPECT_EQ(a.RouteTo(b.id), kRouteRelay);
  EXPECT_EQ(b.RouteTo(a.id), kRouteRelay);
}

}  // namespace
}  // namespace corvane::engine
