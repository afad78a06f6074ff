// Test fixture for the engine: a stand-in control plane (FakeServer with the session routes),
// a scripted relay and STUN server on loopback UDP, fake peers that sign their sessions and
// seal datagrams with real channels, an in-memory adapter and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/memory_adapter.h"
#include "client.h"
#include "crypto/crypto.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "model/records.h"
#include "protocol/channel.h"
#include "protocol/relay.h"

namespace corvane::engine {

// Reaches the engine's private state; tests only.
struct EngineTestAccess {
  static corvane::Status Update(Engine& e, const std::vector<model::Peer>& m) { return e.update(m); }
  static uint16_t Port(Engine& e) { return e.conn->LocalPort(); }
  template <class F>
  static auto Locked(Engine& e, F f) {
    std::lock_guard lk(e.mu);
    return f(e);
  }
  static Engine::peer* Peer(Engine& e, const std::string& id) {
    auto it = e.peers.find(*protocol::ParseID(id));
    return it == e.peers.end() ? nullptr : it->second;
  }
  static bool RelayReady(Engine& e) { return Locked(e, [](Engine& x) { return x.relayReady; }); }
  static std::string ErrorText(Engine& e) { return Locked(e, [](Engine& x) { return x.errorText; }); }
  static size_t Routable(Engine& e) { return Locked(e, [](Engine& x) { return x.peers.size(); }); }
  static size_t Channels(Engine& e) { return Locked(e, [](Engine& x) { return x.channels.size(); }); }
  static void AddDummyChannels(Engine& e, size_t n) {
    Locked(e, [n](Engine& x) {
      for (size_t i = 0; i < n; i++) x.channels.emplace("dummy|" + std::to_string(i), nullptr);
      return 0;
    });
  }
  static protocol::Nonce Nonce(Engine& e) { return e.nonce; }
  static const crypto::Key32& RelayKey(Engine& e) { return e.key; }
};

// Polls pred for up to `limit` of real time.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A UDP socket whose datagrams a background thread collects.
class Capture {
 public:
  Capture();
  ~Capture();
  uint16_t Port() const { return sock_->LocalPort(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  UDPAddress Addr() const { return {{127, 0, 0, 1}, Port()}; }
  struct Datagram {
    Bytes data;
    UDPAddress from;
  };
  // The next datagram for which keep is true (others are dropped), within `wait`.
  std::optional<Datagram> Next(std::chrono::milliseconds wait = std::chrono::milliseconds(3000),
                               const std::function<bool(const Datagram&)>& keep = nullptr);
  // Datagrams that arrive within `wait` and pass keep.
  std::vector<Datagram> Drain(std::chrono::milliseconds wait, const std::function<bool(const Datagram&)>& keep = nullptr);
  void Send(ByteView d, const UDPAddress& to) { sock_->SendTo(d, to); }

 private:
  std::unique_ptr<UDPSocket> sock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  std::thread thread_;
};

struct FakePeer {
  std::string id, name, ip;
  crypto::Ed25519Private device{};
  crypto::X25519KeyPair session{};
  std::string challenge = "peer-challenge";
  std::string endpoint, localEndpoint;

  FakePeer(std::string id, std::string name, std::string ip);
  // The member record as the control plane reports it, signed for `network`.
  model::Peer Record(const std::string& network) const;
  void NewSessionKey();
  // A channel to the engine (whose session key and ID are given).
  std::unique_ptr<protocol::Channel> ChannelTo(const std::string& enginePublic, const std::string& network,
                                               const std::string& engineID) const;
};

// An IPv4 packet of 28 bytes (header + 8 bytes of payload) from src to dst.
Bytes IPPacket(const std::string& src, const std::string& dst, uint8_t fill = 0xAB);

struct EngineFixture {
  static constexpr const char* kSelf = "11111111-1111-4111-8111-111111111111";
  static constexpr const char* kNetwork = "22222222-2222-4222-8222-222222222222";
  static constexpr const char* kSelfIP = "10.77.0.1";

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Capture relay, stunServer;
  adapter::MemoryAdapter* adapter = nullptr;  // owned by the engine
  bool factoryCalled = false;

  std::mutex mu;  // guards the fields below
  std::vector<model::Peer> members;  // without this device, which is added when served
  int membersStatus = 200, heartbeatStatus = 200;
  bool listSelf = true;
  std::string selfIPListed = kSelfIP;
  std::string relayKey;  // URL-safe Base64 of 32 bytes, fresh per fixture
  std::string generation = "gen-1";
  std::vector<std::string> notices;
  std::string sessionBody;  // what the session request carried

  // After the state its routes read: the server goes first, with any request that an engine
  // abandoned at its end still being answered.
  testing::ClientFixture client;
  std::unique_ptr<control::API> api;

  EngineFixture();
  Result<std::unique_ptr<Engine>> Start(const std::string& network = kNetwork, Options options = {});
  // Start that must succeed; a realtime dial that always fails is used unless options say otherwise.
  std::unique_ptr<Engine> MustStart(Options options = {});
  std::string EnginePublic();  // the engine's session key as it announced it
  std::vector<std::string> Notices();
  size_t Count(const std::string& line);  // requests whose "METHOD target" equals line
  // Completes the relay registration: hello, challenge, answer, confirmation.
  void RegisterRelay(Engine& e);
  void SetMembers(std::vector<model::Peer> m);
  // Waits until the maintenance and realtime tasks both wait on the clock: whatever the last
  // move of time set off has been handled.
  void Settle() { EXPECT_TRUE(Eventually([&] { return clock->Waiters() == 2; })); }
};

}  // namespace corvane::engine
