#include "control/endpoints.h"

#include "control/text.h"

namespace corvane::control {
namespace {

using nlohmann::json;

template <class T>
Result<T> answer(Status s, T value) {
  if (!s) return std::unexpected(s.error());
  return value;
}

}  // namespace

Result<std::string> DeviceChallenge(const Context& ctx, API& api, const std::string& publicKey) {
  std::string challenge;
  auto s = api.raw(ctx, "POST", "/auth/device/challenge", "", json{{"public_key", publicKey}},
                   Member("challenge", challenge));
  return answer(s, challenge);
}

Result<model::DeviceAccess> DeviceAccessRequest(const Context& ctx, API& api, const DeviceAccessBody& b) {
  model::DeviceAccess out;
  json body{{"name", b.name},
            {"public_key", b.publicKey},
            {"challenge", b.challenge},
            {"signature", b.signature},
            {"version", b.version}};
  auto s = api.raw(ctx, "POST", "/auth/device", "", body, Into(out));
  return answer(s, out);
}

Result<model::Tokens> RefreshTokens(const Context& ctx, API& api, const std::string& refreshToken) {
  model::Tokens out;
  auto s = api.raw(ctx, "POST", "/auth/refresh", "", json{{"refresh_token", refreshToken}}, Into(out));
  return answer(s, out);
}

Result<std::string> SessionChallenge(const Context& ctx, API& api, const std::string& device) {
  std::string challenge;
  auto s = api.Call(ctx, "POST", "/devices/" + device + "/challenge", json::object(), Member("challenge", challenge));
  return answer(s, challenge);
}

Result<model::TunnelSession> StartSession(const Context& ctx, API& api, const std::string& device,
                                          const SessionBody& b) {
  model::TunnelSession out;
  json body{{"network_id", b.networkID},
            {"challenge", b.challenge},
            {"signature", b.signature},
            {"ephemeral_key", b.ephemeralKey},
            {"local_endpoint", b.localEndpoint}};
  auto s = api.Call(ctx, "POST", "/devices/" + device + "/session", body, Into(out));
  return answer(s, out);
}

Status Heartbeat(const Context& ctx, API& api, const std::string& device, const std::string& generation) {
  return api.Call(ctx, "POST", "/devices/" + device + "/heartbeat", json{{"generation", generation}});
}

Status EndSession(const Context& ctx, API& api, const std::string& device, const std::string& generation) {
  return api.Call(ctx, "DELETE", "/devices/" + device + "/session", json{{"generation", generation}});
}

Result<std::vector<model::Peer>> NetworkMembers(const Context& ctx, API& api, const std::string& network) {
  std::vector<model::Peer> out;
  auto s = api.Call(ctx, "GET", "/networks/" + network + "/members", std::nullopt, Into(out));
  return answer(s, out);
}

Result<std::vector<model::NetworkView>> NetworkState(const Context& ctx, API& api) {
  std::vector<model::NetworkView> out;
  auto s = api.Call(ctx, "GET", "/networks/state?device_id=" + api.Profile().DeviceID, std::nullopt, Into(out));
  return answer(s, out);
}

Result<model::Network> CreateNetwork(const Context& ctx, API& api, const std::string& name,
                                     const std::string& password, const std::string& mode) {
  model::Network out;
  json body{{"name", TrimSpace(name)},
            {"password", password},
            {"mode", mode},
            {"max_members", kNewNetworkMaxMembers},
            {"device_id", api.Profile().DeviceID}};
  auto s = api.Call(ctx, "POST", "/networks", body, Into(out));
  return answer(s, out);
}

Result<std::string> LookupInvite(const Context& ctx, API& api, const std::string& code) {
  std::string network;
  auto s = api.Call(ctx, "GET", "/invite/" + EscapePathSegment(TrimSpace(code)), std::nullopt,
                    Member("network_id", network));
  return answer(s, network);
}

Result<model::Network> JoinNetwork(const Context& ctx, API& api, const std::string& network,
                                   const std::string& password, const std::string& token) {
  model::Network out;
  json body{{"device_id", api.Profile().DeviceID}, {"password", password}, {"token", token}};
  auto s = api.Call(ctx, "POST", "/networks/" + EscapePathSegment(TrimSpace(network)) + "/join", body, Into(out));
  return answer(s, out);
}

Result<std::string> CreateInvite(const Context& ctx, API& api, const std::string& network) {
  std::string token;
  json body{{"network_id", network}, {"uses", kInviteUses}, {"hours", kInviteHours}};
  auto s = api.Call(ctx, "POST", "/invite", body, Member("token", token));
  return answer(s, token);
}

Status LeaveNetwork(const Context& ctx, API& api, const std::string& network) {
  return api.Call(ctx, "POST", "/networks/" + network + "/leave", json{{"device_id", api.Profile().DeviceID}});
}

Status DeleteNetwork(const Context& ctx, API& api, const std::string& network) {
  return api.Call(ctx, "DELETE", "/networks/" + network);
}

Status RemoveMember(const Context& ctx, API& api, const std::string& network, const std::string& peer) {
  return api.Call(ctx, "DELETE", "/networks/" + network + "/members/" + peer, json::object());
}

Status BlockMember(const Context& ctx, API& api, const std::string& network, const std::string& peer) {
  return api.Call(ctx, "POST", "/networks/" + network + "/members/" + peer + "/block", json::object());
}

Status ApproveMember(const Context& ctx, API& api, const std::string& network, const std::string& peer) {
  return api.Call(ctx, "POST", "/networks/" + network + "/members/" + peer + "/approve", json::object());
}

}  // namespace corvane::control
