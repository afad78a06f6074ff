// One function per endpoint of the coordination server's API, with its exact method, path,
// body and answer. The first three go without a bearer token (API::raw, used during device
// access and renewal with the client's lock held); all others go through API::Call.
//
// Identifiers are put into paths as given; only the invitation code and a typed network
// name are escaped as one path segment. The body member "device_id" is always the DeviceID
// of the client's profile. Refusals come back as Error::API with the server's status.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/api.h"
#include "model/records.h"

namespace corvane::control {

// 1. POST /auth/device/challenge {public_key} -> challenge
Result<std::string> DeviceChallenge(const Context& ctx, API& api, const std::string& publicKey);

// 2. POST /auth/device {name, public_key, challenge, signature, version} -> DeviceAccess
struct DeviceAccessBody {
  std::string name, publicKey, challenge, signature, version;
};
Result<model::DeviceAccess> DeviceAccessRequest(const Context& ctx, API& api, const DeviceAccessBody& body);

// 3. POST /auth/refresh {refresh_token} -> Tokens
Result<model::Tokens> RefreshTokens(const Context& ctx, API& api, const std::string& refreshToken);

// 4. POST /devices/{device}/challenge {} -> challenge
Result<std::string> SessionChallenge(const Context& ctx, API& api, const std::string& device);

// 5. POST /devices/{device}/session {network_id, challenge, signature, ephemeral_key,
//    local_endpoint} -> TunnelSession
struct SessionBody {
  std::string networkID, challenge, signature, ephemeralKey, localEndpoint;
};
Result<model::TunnelSession> StartSession(const Context& ctx, API& api, const std::string& device,
                                          const SessionBody& body);

// 6. POST /devices/{device}/heartbeat {generation}
Status Heartbeat(const Context& ctx, API& api, const std::string& device, const std::string& generation);

// 7. DELETE /devices/{device}/session {generation}. The caller sends it only for a non-empty
//    generation and under its own short time limit.
Status EndSession(const Context& ctx, API& api, const std::string& device, const std::string& generation);

// 8. GET /networks/{network}/members -> list of Peer
Result<std::vector<model::Peer>> NetworkMembers(const Context& ctx, API& api, const std::string& network);

// 9. GET /networks/state?device_id={device} -> list of NetworkView, for this client's device
Result<std::vector<model::NetworkView>> NetworkState(const Context& ctx, API& api);

// 10. POST /networks {name (trimmed), password, mode, max_members: 32, device_id} -> Network
inline constexpr int kNewNetworkMaxMembers = 32;
Result<model::Network> CreateNetwork(const Context& ctx, API& api, const std::string& name,
                                     const std::string& password, const std::string& mode);

// 11. GET /invite/{code (trimmed, escaped)} -> network_id
Result<std::string> LookupInvite(const Context& ctx, API& api, const std::string& code);

// 12. POST /networks/{network (trimmed, escaped)}/join {device_id, password, token} -> Network.
//     `network` is the network_id of an invitation, or the network name as typed.
Result<model::Network> JoinNetwork(const Context& ctx, API& api, const std::string& network,
                                   const std::string& password, const std::string& token);

// 13. POST /invite {network_id, uses: 10, hours: 24} -> token (the invitation code)
inline constexpr int kInviteUses = 10;
inline constexpr int kInviteHours = 24;
Result<std::string> CreateInvite(const Context& ctx, API& api, const std::string& network);

// 14. POST /networks/{network}/leave {device_id}
Status LeaveNetwork(const Context& ctx, API& api, const std::string& network);

// 15. DELETE /networks/{network}, no body
Status DeleteNetwork(const Context& ctx, API& api, const std::string& network);

// 16.-18. {} to DELETE /networks/{network}/members/{peer}, and POST .../block and .../approve
Status RemoveMember(const Context& ctx, API& api, const std::string& network, const std::string& peer);
Status BlockMember(const Context& ctx, API& api, const std::string& network, const std::string& peer);
Status ApproveMember(const Context& ctx, API& api, const std::string& network, const std::string& peer);

}  // namespace corvane::control
