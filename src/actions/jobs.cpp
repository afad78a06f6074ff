// The request sequences of the commands, each through the device client it is given.
#include "actions/actions.h"
#include "control/endpoints.h"
#include "control/server.h"

namespace corvane::actions {
namespace {

Result<NetworkChange> reload(const Context& ctx, control::API& api, model::Network network) {
  auto views = control::NetworkState(ctx, api);
  if (!views) return std::unexpected(views.error());
  NetworkChange change{std::move(network), std::move(*views), {}};
  if (change.Network.Status != "approved") change.Outcome = kRequestSentText;
  return change;
}

}  // namespace

Result<Attached> Attach(const Context& ctx, std::shared_ptr<store::Store> store, std::string_view server,
                        std::string_view deviceName) {
  auto canonical = control::NormalizeServer(server);
  if (!canonical) return std::unexpected(canonical.error());
  std::string name = deviceName.empty() ? store::DefaultDeviceName() : std::string(deviceName);
  auto api = control::NewDeviceAPI(store, *canonical);
  if (!api) return std::unexpected(api.error());
  if (auto st = (*api)->ConnectDevice(ctx, name); !st) return std::unexpected(st.error());
  if (auto st = store->Update([&](store::Config& c) {
        c.Server = *canonical;
        c.DeviceName = name;
      });
      !st)
    return std::unexpected(st.error());
  auto views = control::NetworkState(ctx, **api);
  if (!views) return std::unexpected(views.error());
  Attached out;
  out.User = (*api)->User();
  out.DeviceID = (*api)->Profile().DeviceID;
  out.API = std::move(*api);
  out.Views = std::move(*views);
  return out;
}

Result<std::vector<model::NetworkView>> Networks(const Context& ctx, control::API& api) {
  return control::NetworkState(ctx, api);
}

Result<NetworkChange> Create(const Context& ctx, control::API& api, const CreateInput& input) {
  auto network = control::CreateNetwork(ctx, api, input.Name, input.Password, input.Mode);
  if (!network) return std::unexpected(network.error());
  return reload(ctx, api, std::move(*network));
}

Result<NetworkChange> Join(const Context& ctx, control::API& api, const JoinInput& input) {
  std::string target = input.Name;
  if (!input.Code.empty()) {
    auto id = control::LookupInvite(ctx, api, input.Code);
    if (!id) return std::unexpected(id.error());
    target = *id;
  }
  auto network = control::JoinNetwork(ctx, api, target, input.Password, input.Code);
  if (!network) return std::unexpected(network.error());
  return reload(ctx, api, std::move(*network));
}

Result<std::string> Invite(const Context& ctx, control::API& api, const std::string& networkID) {
  return control::CreateInvite(ctx, api, networkID);
}

Status Leave(const Context& ctx, control::API& api, const std::string& networkID) {
  return control::LeaveNetwork(ctx, api, networkID);
}

Status Delete(const Context& ctx, control::API& api, const std::string& networkID) {
  return control::DeleteNetwork(ctx, api, networkID);
}

Status Approve(const Context& ctx, control::API& api, const std::string& networkID, const std::string& peerID) {
  return control::ApproveMember(ctx, api, networkID, peerID);
}

Status Block(const Context& ctx, control::API& api, const std::string& networkID, const std::string& peerID) {
  return control::BlockMember(ctx, api, networkID, peerID);
}

Status Remove(const Context& ctx, control::API& api, const std::string& networkID, const std::string& peerID) {
  return control::RemoveMember(ctx, api, networkID, peerID);
}

}  // namespace corvane::actions
