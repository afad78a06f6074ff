// The local checks of typed input and the fixed texts around the commands.
#include "actions/actions.h"
#include "control/server.h"
#include "control/text.h"

namespace corvane::actions {

std::string Progress(std::string_view label) { return std::string(label) + "…"; }
std::string Finished(std::string_view label) { return std::string(label) + ": готово"; }

Checked<ServerInput> CheckServer(std::string_view address, std::string_view deviceName) {
  auto server = control::NormalizeServer(control::TrimSpace(address));
  if (!server) return std::unexpected(Invalid{"Сервер", server.error().Text()});
  std::string name = control::TrimSpace(deviceName);
  if (name.empty() || name.size() > 64 || name.find_first_of(std::string_view("|\r\n\0", 4)) != std::string::npos)
    return std::unexpected(Invalid{"Имя компьютера", "Укажите имя до 64 байт"});
  return ServerInput{*server, name};
}

Checked<CreateInput> CheckCreate(std::string_view name, std::string_view password, std::string_view confirmation,
                                 bool inviteOnly) {
  CreateInput in{control::TrimSpace(name), std::string(password), inviteOnly ? kModeInvite : kModePassword};
  if (in.Name.size() < 2 || in.Name.size() > 80) return std::unexpected(Invalid{"Создать сеть", "Имя сети: 2–80 байт"});
  if (!inviteOnly && (password.size() < 12 || password.size() > 256 || password != confirmation))
    return std::unexpected(Invalid{"Пароль сети", "Введите пароль от 12 символов и одинаковое подтверждение"});
  return in;
}

Checked<JoinInput> CheckJoin(std::string_view name, std::string_view password, std::string_view code) {
  JoinInput in{control::TrimSpace(name), std::string(password), control::TrimSpace(code)};
  if (in.Name.empty() && in.Code.empty())
    return std::unexpected(Invalid{"Присоединиться", "Введите имя сети или код приглашения"});
  return in;
}

std::string InvitationNotice(std::string_view networkName, std::string_view code) {
  return "Сеть: " + std::string(networkName) + "\nКод: " + std::string(code) +
         "\n\nКод скопирован. Действует 24 часа, до 10 подключений.";
}

std::string LeaveQuestion(std::string_view networkName) {
  return "Покинуть сеть «" + std::string(networkName) + "»?";
}

std::string DeleteQuestion(std::string_view networkName) {
  return "Удалить сеть «" + std::string(networkName) + "» для всех участников?";
}

Result<const model::NetworkView*> FindNetwork(const std::vector<model::NetworkView>& views, std::string_view key) {
  for (const auto& v : views)
    if (v.Network.ID == key) return &v;
  const model::NetworkView* found = nullptr;
  for (const auto& v : views) {
    if (v.Network.Name != key) continue;
    if (found) return Fail("Несколько сетей с именем «" + std::string(key) + "»: укажите ID сети");
    found = &v;
  }
  if (!found) return Fail("Сеть «" + std::string(key) + "» не найдена");
  return found;
}

Result<const model::Peer*> FindMember(const model::NetworkView& view, std::string_view key) {
  for (const auto& p : view.Peers)
    if (p.ID == key) return &p;
  const model::Peer* found = nullptr;
  for (const auto& p : view.Peers) {
    if (p.Name != key) continue;
    if (found) return Fail("Несколько участников с именем «" + std::string(key) + "»: укажите ID устройства");
    found = &p;
  }
  if (!found) return Fail("В сети «" + view.Network.Name + "» нет участника «" + std::string(key) + "»");
  return found;
}

bool Owns(const model::Network& network, std::string_view userID) {
  return !userID.empty() && network.OwnerID == userID;
}

Status CheckMemberCommand(MemberCommand command, const model::NetworkView& view, const model::Peer& peer,
                          std::string_view userID, std::string_view deviceID) {
  if (!Owns(view.Network, userID)) return Fail("Участниками управляет только владелец сети");
  if (peer.ID == deviceID) return Fail("Это устройство нельзя принять, заблокировать или удалить из сети");
  if (command == MemberCommand::Approve && peer.Status != "pending") return Fail("Участник не ждёт принятия");
  return Ok();
}

}  // namespace corvane::actions
