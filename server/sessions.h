// Live tunnel sessions and their relay registrations, kept in memory only: a restarted
// server has no sessions, and heartbeats of earlier ones are answered 409 so clients start
// afresh. Relay keys therefore never reach the disk.
//
// One session per device. A session exists only for an approved, unblocked member: State
// checks that when it grants one and revokes the session whenever the membership changes,
// so the relay needs nothing but this table to decide whether a frame may pass.
//
// Thread-safe: State (HTTP threads) and the relay thread share it. mu is a leaf lock:
// nothing else is locked while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "protocol/id.h"
#include "protocol/relay.h"
#include "server/clock.h"

namespace corvane::server {

using protocol::ID;

// An IPv4 UDP address as the relay saw it.
struct Addr4 {
  std::array<uint8_t, 4> IP{};
  uint16_t Port = 0;
  std::string String() const;
  bool operator==(const Addr4&) const = default;
};

// A member counts as online while heartbeats keep coming within this time.
inline constexpr std::chrono::seconds kPresence{90};
// A session silent for this long is forgotten altogether.
inline constexpr std::chrono::hours kForget{1};

struct Session {
  ID Device;
  ID Network;
  std::string Generation;
  crypto::Key32 RelayKey{};
  // Keyed once per session: every relayed frame is checked under it.
  std::shared_ptr<const protocol::RelayMAC> MAC;
  // The announcement, handed to the other members as received.
  std::string EphemeralKey, Signature, Challenge, LocalEndpoint;
  TimePoint Started, LastHeartbeat;
  bool Revoked = false;       // membership lost; heartbeats get 403
  bool ShownOffline = false;  // the sweep already told the network it went offline
  // Relay registration.
  std::optional<Addr4> Registered;
  protocol::Nonce RegisteredNonce{};
  uint64_t LastRelaySequence = 0;
};

class Sessions {
 public:
  explicit Sessions(Clock clock) : clock_(std::move(clock)) {}

  // What the members view shows of a device's session in a network.
  struct View {
    std::string EphemeralKey, Signature, Challenge, LocalEndpoint, Endpoint;
    bool Online = false;
  };
  std::optional<View> ViewOf(const ID& device, const ID& network) const;

  // Installs s as the device's only session; returns the network of a session it replaced.
  std::optional<ID> Replace(Session s);

  enum class Beat { Fresh, Revived, Stale, Revoked };
  // Fresh/Revived also give the session's network (Revived: it had been shown offline).
  Beat Heartbeat(const ID& device, std::string_view generation, ID* network);
  // Ends the session if generation is the current one; gives its network.
  std::optional<ID> End(const ID& device, std::string_view generation);
  // Revokes the device's session if it belongs to network; true if one was revoked.
  bool Revoke(const ID& device, const ID& network);
  void RevokeNetwork(const ID& network);
  // The network of the device's current, unrevoked session.
  std::optional<ID> NetworkOf(const ID& device) const;

  // Relay: whether a hello from device deserves a challenge.
  bool CanRegister(const ID& device) const;
  struct Registration {
    ID Network;
    std::shared_ptr<const protocol::RelayMAC> MAC;
    bool Changed = false;  // a new public endpoint for the members view
  };
  // Checks a "CVA1" (already parsed into a) under the device's current relay key and, if it
  // verifies, registers (device, nonce, source).
  std::optional<Registration> Register(ByteView answer, const protocol::AnswerMsg& a, const Addr4& source);
  // Every check a "CVR1" must pass; gives the receiver's registered address.
  std::optional<Addr4> Route(ByteView frame, const protocol::RelayFrame& f, const Addr4& source);

  // Marks sessions that went silent as offline (giving their networks once) and forgets
  // those silent for an hour.
  std::vector<ID> Sweep();

 private:
  bool live(const Session& s, TimePoint now) const { return !s.Revoked && now - s.LastHeartbeat <= kPresence; }

  Clock clock_;
  mutable std::mutex mu;  // guards sessions_
  std::map<ID, Session> sessions_;
};

}  // namespace corvane::server
