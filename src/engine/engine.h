// Engine: one running VPN session of this device in one network.
//
// Start builds it: session key, signed session announcement, the one UDP socket, the
// adapter, the peer table, and four tasks (receive, readAdapter, maintain, realtime), each on
// its own thread. The owner waits for Done(), then calls Close(), which stops everything
// once and releases the session at the server. Status() may be called from any thread at
// any time, also after Close.
//
// Locks: `mu` guards the engine's mutable state (marked below). Order: mu, then a channel's
// own lock, then the store's lock (key pinning). Control-plane requests and OnStatus are
// never made while mu is held. The API outlives the engine; the owner guarantees it.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "base/context.h"
#include "base/error.h"
#include "control/api.h"
#include "crypto/crypto.h"
#include "engine/clock.h"
#include "engine/udp_socket.h"
#include "engine/websocket.h"
#include "model/records.h"
#include "protocol/channel.h"
#include "protocol/id.h"
#include "protocol/relay.h"
#include "protocol/stun.h"

namespace corvane::engine {

// Route words of a status row.
inline constexpr const char* kRouteSelf = "Это устройство";
inline constexpr const char* kRouteOffline = "Offline";
inline constexpr const char* kRouteDirect = "P2P";
inline constexpr const char* kRouteRelay = "Relay";
inline constexpr const char* kRouteConnecting = "Подключение";

struct PeerStatus {
  model::Peer Peer;
  std::string Route;
  int64_t Latency = -1;  // milliseconds; -1 when unknown
  std::string LastError;
};

using StatusCallback = std::function<void(const std::string&)>;

// Platform edges that tests replace. Empty members mean the real thing.
struct Options {
  std::shared_ptr<Clock> clock;
  // Dials the realtime WebSocket; default WebSocket::Dial.
  std::function<Result<std::unique_ptr<WebSocket>>(const Context&, const std::string& url, const std::string& token)>
      dial;
  // Engines that share one machine in tests reach each other only over loopback, which real
  // peers never announce; this lets such endpoints be probed.
  bool probeLoopback = false;
};

class Engine;

// Starts an engine for networkID (canonical lower-case UUID text) with the device client
// `api`. On failure nothing is left running and the granted session, if any, is released.
Result<std::unique_ptr<Engine>> Start(const Context& ctx, control::API& api, const std::string& networkID,
                                      adapter::Factory factory, StatusCallback onStatus, Options options = {});

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Fires (Done().Done() is true, Done().Wait() returns) once the engine was cancelled.
  const Context& Done() const { return ctx; }
  // Stops the engine once; concurrent and later callers wait for the one shutdown.
  // Must not be called from the engine's own tasks.
  void Close();
  std::vector<PeerStatus> Status() const;
  // This socket's public address as STUN last reported it ("a.b.c.d:port"), or empty.
  std::string External() const;
  // The session as granted (its Peers as of the last member sync).
  model::TunnelSession Session() const;

  struct peer {
    model::Peer info;
    std::unique_ptr<protocol::Channel> channel;
    std::optional<UDPAddress> direct;
    std::optional<TimePoint> lastDirect;
    std::array<uint8_t, protocol::kProbeSize> probe{};
    std::optional<TimePoint> sent;
    int64_t latency = -1;
    std::optional<std::array<uint8_t, 4>> ip;  // info.IP, parsed once per update
  };

 private:
  friend Result<std::unique_ptr<Engine>> Start(const Context&, control::API&, const std::string&, adapter::Factory,
                                               StatusCallback, Options);
  friend struct EngineTestAccess;
  Engine(control::API& api, const Context& parent, Options options);

  // Tasks.
  void receive();
  void readAdapter();
  void maintain();
  void realtime();

  corvane::Status update(const std::vector<model::Peer>& members);
  void route(peer& p, uint8_t kind, ByteView payload);        // mu held
  void sendRelay(ByteView datagram);                          // mu held
  void probePeer(peer& p);                                    // mu held
  void hello();                                               // mu not held
  void syncPeers();
  bool heartbeat();  // false: the engine was stopped
  void say(const std::string& text) const;
  void signalWake();
  // Cancels and closes the socket (and the adapter): how a task stops the engine.
  void stop(bool closeAdapter);
  // A relay registration message or a STUN answer, handled (mu not held); false for
  // anything else.
  bool receiveService(ByteView d, const UDPAddress& from, bool fromRelay);
  void handlePeerDatagram(ByteView d, const protocol::ID& sender, const UDPAddress& from, bool fromRelay);  // mu held
  // Sleeps on the engine's clock until d has passed or ctx ends; false if it ended.
  bool sleep(Duration d);

  control::API& api;
  std::shared_ptr<Clock> clock;
  Options options;

  // Fixed once Start has run the tasks.
  model::TunnelSession session;  // session.Peers is guarded by mu
  protocol::ID self, network;
  crypto::Key32 privateKey{};
  crypto::Key32 key{};  // relay key
  std::optional<protocol::RelayMAC> relayMAC;  // keyed with `key`
  std::unique_ptr<UDPSocket> conn;
  UDPAddress relay, stun;
  std::unique_ptr<adapter::Adapter> adapter;
  Context ctx;
  protocol::Nonce nonce{};
  TimePoint started;
  StatusCallback OnStatus;
  std::vector<std::thread> tasks;
  std::optional<std::array<uint8_t, 4>> ownIP;  // session.Network.IP

  // wake: capacity-1 signal to the maintenance task.
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool wakePending = false;
  // The realtime task's sleeps.
  std::mutex sleepMu;
  std::condition_variable sleepCv;
  Context::HookId cancelHook = 0;

  mutable std::mutex mu;  // guards the fields below; taken before a channel's and the store's lock
  std::map<protocol::ID, peer*> peers;
  std::map<std::string, std::unique_ptr<peer>> channels;
  uint64_t relaySequence = 0;
  bool relayReady = false;
  TimePoint lastSync;
  std::string errorText;
  stun::TransactionID stunTransaction{};
  std::string external;

  std::mutex closeMu;  // serialises Close
  bool closed = false;
};

}  // namespace corvane::engine
