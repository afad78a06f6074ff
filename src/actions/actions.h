// What a user can ask for (attach to a server, create, join, invite, leave, delete, approve,
// block, remove) as plain functions: the local checks of the typed input with their Russian
// messages, and the request sequences against the coordination server. The window and
// corvanectl both call these; neither repeats a check or a text.
//
// Checks are pure and run on any thread. The request functions block on the network; they
// run on a background thread with a Context that bounds them, and take the device client
// (control::API) they are given. None of them touches any UI.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/api.h"
#include "model/records.h"
#include "store/store.h"

namespace corvane::actions {

// Progress labels of the background jobs: the window shows Progress(label) while one runs
// and Finished(label) after it succeeded.
inline constexpr const char* kAttachLabel = "Подключение к серверу";
inline constexpr const char* kNetworkJobLabel = "Подключение сети";
inline constexpr const char* kInviteLabel = "Создание приглашения";
inline constexpr const char* kNetworkChangeLabel = "Изменение сети";
inline constexpr const char* kMemberChangeLabel = "Изменение участника";
std::string Progress(std::string_view label);
std::string Finished(std::string_view label);

inline constexpr const char* kRequestSentText = "Заявка отправлена владельцу сети";
inline constexpr const char* kInvitationTitle = "Приглашение";

// An input the local checks refuse: the window shows Text in a message box titled Title.
struct Invalid {
  std::string Title;
  std::string Text;
};
template <class T>
using Checked = std::expected<T, Invalid>;

// Server settings: the address normalised, the computer's name trimmed.
struct ServerInput {
  std::string Server;
  std::string DeviceName;
};
// Titles "Сервер" (the address's own error text) and "Имя компьютера" ("Укажите имя до 64
// байт": 1 to 64 bytes, none of "|", CR, LF, NUL).
Checked<ServerInput> CheckServer(std::string_view address, std::string_view deviceName);

inline constexpr const char* kModePassword = "password";
inline constexpr const char* kModeInvite = "invite";

struct CreateInput {
  std::string Name;      // trimmed
  std::string Password;  // as typed; sent in both modes
  std::string Mode;      // kModePassword or kModeInvite
};
// The name 2 to 80 bytes ("Создать сеть"); for password mode a password of 12 to 256 bytes
// equal to its confirmation byte for byte ("Пароль сети"). Passwords are never trimmed.
Checked<CreateInput> CheckCreate(std::string_view name, std::string_view password, std::string_view confirmation,
                                 bool inviteOnly);

struct JoinInput {
  std::string Name;      // trimmed
  std::string Password;  // as typed
  std::string Code;      // trimmed invitation code
};
// Only refuses when both the name and the code are empty ("Присоединиться").
Checked<JoinInput> CheckJoin(std::string_view name, std::string_view password, std::string_view code);

// The client after device access, with what the server said about this device.
struct Attached {
  std::unique_ptr<control::API> API;
  model::User User;
  std::string DeviceID;
  std::vector<model::NetworkView> Views;
};
// Builds the device client for `server` (normalised here), connects the device under
// `deviceName` (empty: the computer's default name), saves both into the store once the
// server has accepted them, and loads the networks.
Result<Attached> Attach(const Context& ctx, std::shared_ptr<store::Store> store, std::string_view server,
                        std::string_view deviceName);

// The list of networks of this client's device.
Result<std::vector<model::NetworkView>> Networks(const Context& ctx, control::API& api);

// A created or joined network and the list loaded again after it. When the network is not
// approved yet, Outcome is kRequestSentText; otherwise it is empty and the caller may switch
// the network on.
struct NetworkChange {
  model::Network Network;
  std::vector<model::NetworkView> Views;
  std::string Outcome;
};
Result<NetworkChange> Create(const Context& ctx, control::API& api, const CreateInput& input);
// With a code the invitation is resolved first and the network joined by its identifier;
// without one, by its name.
Result<NetworkChange> Join(const Context& ctx, control::API& api, const JoinInput& input);

// A new invitation code for the network (10 uses, 24 hours).
Result<std::string> Invite(const Context& ctx, control::API& api, const std::string& networkID);
// The window's message after the code was put on the clipboard.
std::string InvitationNotice(std::string_view networkName, std::string_view code);

// Confirmation questions; the caller asks them before Leave and Delete.
std::string LeaveQuestion(std::string_view networkName);
std::string DeleteQuestion(std::string_view networkName);
Status Leave(const Context& ctx, control::API& api, const std::string& networkID);
Status Delete(const Context& ctx, control::API& api, const std::string& networkID);

Status Approve(const Context& ctx, control::API& api, const std::string& networkID, const std::string& peerID);
Status Block(const Context& ctx, control::API& api, const std::string& networkID, const std::string& peerID);
Status Remove(const Context& ctx, control::API& api, const std::string& networkID, const std::string& peerID);

// Finding what a command names, by ID or by name (IDs first; a name must be unambiguous).
Result<const model::NetworkView*> FindNetwork(const std::vector<model::NetworkView>& views, std::string_view key);
Result<const model::Peer*> FindMember(const model::NetworkView& view, std::string_view key);

// This account owns the network.
bool Owns(const model::Network& network, std::string_view userID);
// The member commands (approve, block, remove) apply: the account owns the network, the
// peer is another computer, and for approve the peer is pending.
enum class MemberCommand { Approve, Block, Remove };
Status CheckMemberCommand(MemberCommand command, const model::NetworkView& view, const model::Peer& peer,
                          std::string_view userID, std::string_view deviceID);

}  // namespace corvane::actions
