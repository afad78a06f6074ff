#include <chrono>

#include "actions/actions.h"
#include "app/status_socket.h"
#include "control/endpoints.h"
#include "ctl/ctl.h"
#include "protocol/id.h"

namespace corvane::ctl {
namespace {

using namespace std::chrono_literals;

// The same limit the window gives its jobs.
Context jobContext() { return Context::Background().WithTimeout(75s); }

std::unexpected<Error> refused(const actions::Invalid& invalid) { return Fail(invalid.Text); }

Result<actions::Attached> attachSaved(const std::shared_ptr<store::Store>& store) {
  auto c = store->Snapshot();
  if (c.Server.empty()) return Fail("Сервер не задан: укажите его командой «corvanectl server АДРЕС»");
  return actions::Attach(jobContext(), store, c.Server, c.DeviceName);
}

std::string role(const model::Network& n, const std::string& userID) {
  return !userID.empty() && n.OwnerID == userID ? "владелец" : "участник";
}

std::string latencyText(int64_t ms) { return ms < 0 ? "—" : std::to_string(ms) + " мс"; }

// Columns padded to the widest cell, counting UTF-8 characters rather than bytes.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  auto width = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  std::vector<size_t> w;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); i++) {
      if (w.size() <= i) w.push_back(0);
      w[i] = std::max(w[i], width(r[i]));
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(w[i] - width(r[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string networkLine(const model::Network& n) {
  std::string line = n.Name + "  " + n.ID + "  " + n.Subnet + "  IP " + (n.IP.empty() ? "—" : n.IP) + "  " +
                     (n.Mode == actions::kModeInvite ? "по приглашению" : "по паролю") + "  статус " + n.Status;
  if (n.Blocked) line += "  заблокирована";
  return line;
}

Output networkChange(const actions::NetworkChange& change) {
  Output out;
  out.text = networkLine(change.Network) + "\n";
  if (!change.Outcome.empty()) out.text += change.Outcome + "\n";
  out.json = {{"network", model::ToJSON(change.Network)}, {"outcome", change.Outcome}};
  return out;
}

Output finished(const char* label) {
  return {actions::Finished(label) + "\n", {{"done", true}}};
}

Result<Output> server(const Request& rq, const std::shared_ptr<store::Store>& store) {
  auto c = store->Snapshot();
  if (!rq.address && !rq.name) {
    Output out;
    out.text = "Сервер: " + (c.Server.empty() ? std::string("не задан") : c.Server) + "\nИмя компьютера: " +
               c.DeviceName + "\n";
    out.json = {{"server", c.Server}, {"device_name", c.DeviceName}};
    return out;
  }
  std::string address = rq.address.value_or(c.Server);
  if (address.empty()) return Fail("Сервер не задан: укажите его командой «corvanectl server АДРЕС»");
  std::string name = rq.name.value_or(c.DeviceName.empty() ? store::DefaultDeviceName() : c.DeviceName);
  auto input = actions::CheckServer(address, name);
  if (!input) return refused(input.error());
  auto a = actions::Attach(jobContext(), store, input->Server, input->DeviceName);
  if (!a) return std::unexpected(a.error());
  Output out;
  out.text = actions::Finished(actions::kAttachLabel) + "\nСервер: " + input->Server + "\nИмя компьютера: " +
             input->DeviceName + "\nУстройство: " + a->DeviceID + "\n";
  out.json = {{"server", input->Server},
              {"device_name", input->DeviceName},
              {"device_id", a->DeviceID},
              {"user_id", a->User.ID}};
  return out;
}

Output list(const actions::Attached& a) {
  Output out;
  out.json = nlohmann::json::array();
  if (a.Views.empty()) out.text = "Сетей нет: создайте сеть или присоединитесь к ней\n";
  for (const auto& v : a.Views) {
    out.text += networkLine(v.Network) + "  (" + role(v.Network, a.User.ID) + ")\n";
    std::vector<std::vector<std::string>> rows;
    nlohmann::json peers = nlohmann::json::array();
    for (const auto& p : v.Peers) {
      std::string who = p.Name + (p.ID == a.DeviceID ? " (это устройство)" : "");
      rows.push_back({"  " + who, p.IP.empty() ? "—" : p.IP, p.UserID == v.Network.OwnerID ? "владелец" : "участник",
                      p.Status, p.Online ? "в сети" : "не в сети", p.ID});
      auto j = model::ToJSON(p);
      j["role"] = p.UserID == v.Network.OwnerID ? "owner" : "member";
      j["self"] = p.ID == a.DeviceID;
      peers.push_back(std::move(j));
    }
    out.text += table(rows);
    auto n = model::ToJSON(v.Network);
    n["role"] = !a.User.ID.empty() && v.Network.OwnerID == a.User.ID ? "owner" : "member";
    out.json.push_back({{"network", std::move(n)}, {"peers", std::move(peers)}});
  }
  return out;
}

Result<Output> create(const Request& rq, control::API& api, const Input& in) {
  std::string password, confirmation;
  if (!rq.inviteOnly) {
    // The name alone (as for invite mode) before the password is asked for.
    if (auto name = actions::CheckCreate(rq.network, "", "", true); !name)
      return refused(name.error());
    auto p = in.secret("Пароль сети: ");
    if (!p) return std::unexpected(p.error());
    password = *p;
    auto c = in.secret("Подтвердите пароль: ");
    if (!c) return std::unexpected(c.error());
    confirmation = *c;
  }
  auto input = actions::CheckCreate(rq.network, password, confirmation, rq.inviteOnly);
  if (!input) return refused(input.error());
  auto change = actions::Create(jobContext(), api, *input);
  if (!change) return std::unexpected(change.error());
  return networkChange(*change);
}

Result<Output> join(const Request& rq, control::API& api, const Input& in) {
  if (auto check = actions::CheckJoin(rq.network, "", rq.code); !check) return refused(check.error());
  std::string password;
  if (rq.code.empty()) {
    auto p = in.secret("Пароль сети: ");
    if (!p) return std::unexpected(p.error());
    password = *p;
  }
  auto input = actions::CheckJoin(rq.network, password, rq.code);
  if (!input) return refused(input.error());
  auto change = actions::Join(jobContext(), api, *input);
  if (!change) return std::unexpected(change.error());
  return networkChange(*change);
}

Result<Output> status(const Request& rq, const std::shared_ptr<store::Store>& store) {
  std::string network = rq.network;
  // A name is turned into the network's ID by the server; an ID needs no server at all.
  if (!network.empty() && !protocol::ParseID(network)) {
    auto a = attachSaved(store);
    if (!a) return std::unexpected(a.error());
    auto v = actions::FindNetwork(a->Views, network);
    if (!v) return std::unexpected(v.error());
    network = (*v)->Network.ID;
  }
  auto path = app::FindStatusSocket(network);
  if (!path) return std::unexpected(path.error());
  auto rows = app::QueryStatus(*path);
  if (!rows) return std::unexpected(rows.error());
  Output out;
  out.json = nlohmann::json::parse(app::EncodeStatus(*rows));
  std::vector<std::vector<std::string>> cells{{"Участник", "Виртуальный адрес", "Маршрут", "Задержка", "Ошибка"}};
  for (const auto& r : *rows)
    cells.push_back({r.Peer.Name, r.Peer.IP.empty() ? "—" : r.Peer.IP, r.Route, latencyText(r.Latency),
                     r.LastError.empty() ? "—" : r.LastError});
  out.text = table(cells);
  return out;
}

Result<bool> confirmed(const Request& rq, const Input& in, const std::string& question) {
  if (rq.yes) return true;
  return in.confirm(question);
}

}  // namespace

Result<Output> Run(const Request& rq, const std::shared_ptr<store::Store>& store, const Input& in) {
  if (rq.command == "server") return server(rq, store);
  if (rq.command == "status") return status(rq, store);

  auto a = attachSaved(store);
  if (!a) return std::unexpected(a.error());
  control::API& api = *a->API;
  if (rq.command == "list") return list(*a);
  if (rq.command == "create") return create(rq, api, in);
  if (rq.command == "join") return join(rq, api, in);

  auto view = actions::FindNetwork(a->Views, rq.network);
  if (!view) return std::unexpected(view.error());
  const model::Network& net = (*view)->Network;
  auto ctx = jobContext();

  if (rq.command == "invite") {
    auto code = actions::Invite(ctx, api, net.ID);
    if (!code) return std::unexpected(code.error());
    return Output{*code + "\n",
                  {{"network_id", net.ID}, {"code", *code}, {"uses", control::kInviteUses},
                   {"hours", control::kInviteHours}}};
  }
  if (rq.command == "leave" || rq.command == "delete") {
    bool leave = rq.command == "leave";
    auto yes = confirmed(rq, in, leave ? actions::LeaveQuestion(net.Name) : actions::DeleteQuestion(net.Name));
    if (!yes) return std::unexpected(yes.error());
    if (!*yes) return Fail("Отменено");
    auto st = leave ? actions::Leave(ctx, api, net.ID) : actions::Delete(ctx, api, net.ID);
    if (!st) return std::unexpected(st.error());
    return finished(actions::kNetworkChangeLabel);
  }

  auto peer = actions::FindMember(**view, rq.member);
  if (!peer) return std::unexpected(peer.error());
  using enum actions::MemberCommand;
  auto command = rq.command == "approve" ? Approve : rq.command == "block" ? Block : Remove;
  if (auto ok = actions::CheckMemberCommand(command, **view, **peer, a->User.ID, a->DeviceID); !ok)
    return std::unexpected(ok.error());
  const std::string& id = (*peer)->ID;
  auto st = command == Approve ? actions::Approve(ctx, api, net.ID, id)
            : command == Block ? actions::Block(ctx, api, net.ID, id)
                               : actions::Remove(ctx, api, net.ID, id);
  if (!st) return std::unexpected(st.error());
  return finished(actions::kMemberChangeLabel);
}

}  // namespace corvane::ctl
