// Test kit for corvane-server: a live server in this process on free loopback ports with a
// clock the test moves, devices driven by the project's own control-plane client, and a
// UDP endpoint that speaks the relay and STUN protocols with the project's protocol code.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "control/api.h"
#include "control/endpoints.h"
#include "crypto/crypto.h"
#include "model/records.h"
#include "protocol/channel.h"
#include "protocol/relay.h"
#include "server/server.h"
#include "store/store.h"

namespace corvane::server::testing {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every server in a test binary listens here; ports are chosen by the system.
Options LoopbackOptions();

class LiveServer {
 public:
  explicit LiveServer(Options o = LoopbackOptions());
  void Advance(std::chrono::seconds d) { clock_->offset += d.count(); }
  // Stops the server's clock where it is (Advance still moves it).
  void Freeze();
  Server& operator*() { return *server_; }
  Server* operator->() { return server_.get(); }
  std::string URL() const;  // "http://127.0.0.1:port"

 private:
  struct TestClock {
    std::atomic<int64_t> offset{0};  // seconds
    std::atomic<int64_t> frozen{0};  // nanoseconds since the epoch; 0 while running
  };
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::unique_ptr<Server> server_;
};

inline Context TestContext() { return Context::Background().WithTimeout(20s); }

// A computer: its own store, its device-mode client, its identity after device access.
struct Device {
  std::shared_ptr<store::Store> store;
  std::unique_ptr<control::API> api;
  std::string id;
  std::string userID;
  crypto::Ed25519Private key{};
};
Device Connect(const std::string& url, const std::string& name);

struct Granted {
  model::TunnelSession session;
  crypto::X25519KeyPair ephemeral;
  crypto::Key32 relayKey{};
  std::string challenge, signature;
};
// Session start as the engine performs it: challenge, signed announcement, session request.
Result<Granted> StartSession(Device& d, const std::string& network, const std::string& localEndpoint = "");

// The text a member signs for its session, which the other members verify.
std::string Announcement(const std::string& challenge, const std::string& device, const std::string& network,
                         const std::string& ephemeralKey, const std::string& localEndpoint);

// A blocking IPv4 UDP socket on 127.0.0.1 with a random port.
class UDPPeer {
 public:
  UDPPeer();
  ~UDPPeer();
  UDPPeer(const UDPPeer&) = delete;
  UDPPeer& operator=(const UDPPeer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SendTo(ByteView d, uint16_t port);
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = 2000ms);

  // Hello, challenge, answer (MAC under key), confirmation. True if confirmed.
  bool Register(uint16_t relayPort, const protocol::ID& device, const crypto::Key32& key,
                const protocol::Nonce& nonce);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

protocol::ID MustID(const std::string& text);
protocol::Nonce RandomNonce();
// A sealing channel from one member's session to another's.
std::unique_ptr<protocol::Channel> ChannelBetween(const Granted& self, const std::string& selfID, const Granted& peer,
                                                  const std::string& peerID, const std::string& network);

}  // namespace corvane::server::testing
