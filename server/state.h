// State: the coordination server's rules over its database and the live sessions. Every
// control-plane operation is one method; it returns the JSON answer or an APIError
// (Error::API) with a Russian message and the HTTP status.
//
// Thread-safe. Lock order: mu (database), then the Sessions lock, then the realtime hub's
// lock; notifications to the hub are sent only after a commit, once mu is released.
// Password hashing runs without any lock (and, in the server, off the I/O threads).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model/records.h"
#include "protocol/id.h"
#include "server/challenges.h"
#include "server/clock.h"
#include "server/db.h"
#include "server/limits.h"
#include "server/sessions.h"

namespace corvane::server {

using nlohmann::json;

inline constexpr std::chrono::seconds kAccessLifetime{15 * 60};
inline constexpr std::chrono::hours kRefreshLifetime{30 * 24};
inline constexpr int kRefreshPerDevice = 16;

// Limits no real user meets and an abuser soon does.
inline constexpr int64_t kNetworksPerUser = 16;
// New devices registered from one source address (an IPv6 /64) within an hour.
inline constexpr size_t kNewDevicesPerAddress = 30;
inline constexpr std::chrono::hours kNewDevicesWindow{1};
// Wrong network passwords from one device for one network within 15 minutes; then even
// the right one waits.
inline constexpr size_t kWrongPasswords = 5;
inline constexpr std::chrono::minutes kWrongPasswordsWindow{15};

// The IPv4 pool that networks' /24 subnets come from.
struct SubnetPool {
  uint32_t Base = 0;  // host order, aligned to the prefix
  int Prefix = 16;    // 8..24
  static Result<SubnetPool> Parse(std::string_view cidr);
  size_t Count() const { return size_t{1} << (24 - Prefix); }
  uint32_t Subnet(size_t i) const { return Base + static_cast<uint32_t>(i << 8); }
};

std::string FormatIPv4(uint32_t hostOrder);

struct Settings {
  std::string RelayAddress;  // host:port handed out with sessions
  std::string STUNAddress;
  SubnetPool Subnets;
};

// The device behind a bearer token.
struct Caller {
  ID Device;
  std::string UserID;
};

class State {
 public:
  // Receives the device IDs to tell that one network changed (members or sessions).
  using Notifier = std::function<void(const std::string& networkID, const std::vector<std::string>& devices)>;

  static Result<std::unique_ptr<State>> Open(const std::string& dbPath, Settings settings, Clock clock);

  void SetNotifier(Notifier n);
  // The relay and STUN addresses handed out with sessions; set before serving.
  void SetAddresses(std::string relay, std::string stun);
  Sessions& LiveSessions() { return sessions_; }
  const Clock& GetClock() const { return clock_; }

  // Endpoints without a bearer token.
  Result<json> DeviceChallenge(const json& body);
  // remote: the client's address, for the limit on new devices.
  Result<json> DeviceAccess(const json& body, std::string_view remote);
  Result<json> Refresh(const json& body);

  // "Bearer …" header value to the device it belongs to (401 otherwise).
  Result<Caller> Authenticate(std::string_view authorization);

  Result<json> SessionChallenge(const Caller& c, std::string_view device);
  Result<json> StartSession(const Caller& c, std::string_view device, const json& body);
  Result<json> Heartbeat(const Caller& c, std::string_view device, const json& body);
  Result<json> EndSession(const Caller& c, std::string_view device, const json& body);

  Result<json> Members(const Caller& c, std::string_view network);
  Result<json> NetworkState(const Caller& c, std::string_view deviceID);
  Result<json> CreateNetwork(const Caller& c, const json& body);
  Result<json> InviteLookup(const Caller& c, std::string_view code);
  Result<json> Join(const Caller& c, std::string_view network, const json& body);
  Result<json> Invite(const Caller& c, const json& body);
  Result<json> Leave(const Caller& c, std::string_view network, const json& body);
  Result<json> DeleteNetwork(const Caller& c, std::string_view network);
  enum class MemberAction { Remove, Block, Approve };
  Result<json> ActOnMember(const Caller& c, std::string_view network, std::string_view peer, MemberAction a);

  // Relay registrations and the presence sweep report network changes here.
  void NetworkChanged(const ID& network);
  // Presence changes, expired tokens, challenges and invitations.
  void Sweep();

 private:
  State(DB db, Settings settings, Clock clock);
  class Change;
  struct NetworkRow;
  struct MemberRow;

  Status migrate();
  Result<std::optional<NetworkRow>> findNetwork(const ID& id);
  Result<std::optional<NetworkRow>> findNetworkByName(std::string_view name);
  Result<std::optional<MemberRow>> findMember(const ID& network, const ID& device);
  Result<model::Network> networkFor(const NetworkRow& n, const std::optional<MemberRow>& m);
  Result<std::vector<model::Peer>> peersOf(const ID& network, const std::optional<ID>& except);
  Result<std::vector<std::string>> devicesOf(const ID& network);
  // The network, or the refusal "Сеть не найдена" (404).
  Result<NetworkRow> existingNetwork(const ID& id);
  Result<model::User> userOf(const std::string& userID);
  Result<json> issueTokens(const std::string& deviceID, bool withDevice);
  Status requireOwner(const Caller& c, const NetworkRow& n);
  // Refuses a user who already owns kNetworksPerUser networks.
  Status networkQuota(const Caller& c);
  Result<bool> isBlocked(const ID& network, const ID& device);
  Status touchDevice(const ID& device);

  Clock clock_;
  Settings settings_;
  Challenges challenges_;
  Sessions sessions_;
  WindowCounter newDevices_;
  WindowCounter wrongPasswords_;

  std::mutex mu;  // guards db_ and every multi-statement rule over it
  DB db_;

  std::mutex notifyMu;  // guards notify_
  Notifier notify_;
};

}  // namespace corvane::server
