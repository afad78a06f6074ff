/*
 * Builds the main window's menu bar and the tree's right-click menu, and sends every menu command
 * to its handler. Each handler reads the tree's current row through selection and checks that the
 * API and the needed network or peer exist. It then either acts at once on the UI thread or starts
 * a background job through work, whose results return through post. Commands that only open
 * windows run even while a job is busy; all the others are dropped until the job ends.
 */
#include <cstdio>
#include <filesystem>

#include "actions/actions.h"
#include "base/encoding.h"
#include "base/version.h"
#include "control/url.h"
#include "crypto/crypto.h"
#include "desktop/ui.h"
#include "sys/paths.h"
#include "sys/process.h"
#include "update/update.h"

namespace corvane::desktop {
namespace {

constexpr const char* kHelpText =
    "1. Укажите один и тот же домен сервера на компьютерах.\n"
    "2. На первом нажмите «Создать сеть»: имя и пароль.\n"
    "3. На втором — «Присоединиться»: то же имя и пароль.\n"
    "4. VPN включится автоматически. В списке появятся IP.\n\n"
    "Кнопка ON/OFF включает выбранную сеть. Правая кнопка мыши открывает Ping и копирование IP.\n"
    "Одновременно активна одна сеть; остальные остаются в списке.";
constexpr const char* kAboutText =
    "\nВиртуальная локальная сеть для Windows 10/11 x64.\n"
    "Доступ устройства сохраняется на этом компьютере.\n"
    "Аккаунт и Email не требуются.";
constexpr const char* kUpdateLabel = "Проверка обновлений";
constexpr const char* kPingLabel = "Ping";

// One menu entry: its text and the command id passed to action.
struct Item {
  const char* text;  // nullptr: a separator
  int command;
};
struct Popup {
  const char* title;
  std::vector<Item> items;
};

// Built once, on first use; both of the first two Система entries open the same settings dialog.
const std::vector<Popup>& menuBar() {
  static const std::vector<Popup> bar = {
      {"Система",
       {{"Сервер и настройки…", kSettings},
        {"Изменить имя компьютера…", kSettings},
        {nullptr, 0},
        {"Выход", kExit}}},
      {"Сеть",
       {{"Создать сеть…", kCreate},
        {"Присоединиться к сети…", kJoin},
        {nullptr, 0},
        {"Подключить выбранную сеть", kConnect},
        {"Отключить VPN", kDisconnect},
        {"Обновить список", kRefresh},
        {"Создать приглашение", kInvite},
        {"Покинуть сеть", kLeave},
        {"Удалить сеть", kDelete}}},
      {"Справка",
       {{"Как подключить компьютеры", kHelp},
        {"Просмотреть журнал", kLog},
        {"Проверить обновления", kUpdate},
        {"О программе", kAbout}}},
  };
  return bar;
}

void append(HMENU menu, UINT flags, UINT_PTR id, const std::string& text) {
  AppendMenuW(menu, flags, id, Widen(text).c_str());
}

// What the selected row of the tree stands for: its network and, for a peer row, the peer.
struct Selection {
  const model::NetworkView* view = nullptr;
  const model::Peer* peer = nullptr;
};

// The network is the first view whose ID matches the row. For a peer row the peer is searched for
// in each matching view, and it stays null if no view lists it.
Selection selection(const UI& u) {
  TreeEntry entry = selectedEntry(u);
  Selection s;
  for (const auto& v : u.views) {
    if (v.Network.ID != entry.NetworkID) continue;
    if (!s.view) s.view = &v;
    if (entry.PeerID.empty()) break;
    for (const auto& p : v.Peers)
      if (p.ID == entry.PeerID) {
        s.peer = &p;
        return s;
      }
  }
  return s;
}

// ping.exe writes in console code page 866. The first call measures the wide length, the second
// converts into a buffer of that size, and the result is turned back into the program's narrow
// text.
std::string decodeOEM866(const std::string& bytes) {
  if (bytes.empty()) return {};
  int n = MultiByteToWideChar(866, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(866, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return Narrow(w);
}

void ping(UI& u, const std::string& ip) {
  work(u, kPingLabel, [&u, ip](const Context& ctx) -> Status {
    // Three echo requests, each waiting at most 1500 ms.
    const std::string args[] = {"-n", "3", "-w", "1500", ip};
    auto program = sys::FindOnPath(L"ping.exe");
    Result<std::string> out = program ? sys::RunCaptured(ctx, *program, args) : std::unexpected(program.error());
    // A cancelled job shows nothing.
    if (ctx.Done()) return Ok();
    // ping.exe's own failures are in its output; only a failure to start it has no text.
    std::string shown = out ? decodeOEM866(*out) : out.error().Text();
    // The message box opens on the UI thread; ip and the text are copied into the posted task.
    post(u, [&u, ip, shown] { notice(u.window, "Ping " + ip, shown); });
    return Ok();
  });
}

void details(UI& u, const model::NetworkView& view, const model::Peer& peer) {
  crypto::Digest digest = crypto::SHA256(AsBytes(peer.PublicKey));
  // The first 12 bytes of the SHA-256 of the peer's public key, which hex-encode to 24 characters.
  std::string fingerprint = HexEncode(ByteView(digest.data(), 12));
  std::string connection = peer.Online ? "В сети" : "Не в сети";
  // While the engine runs, its status row for this peer replaces the plain online state with the
  // route. When the latency is known (not negative) the delay is added, as in "… · 42 мс".
  if (u.engine) {
    for (const auto& row : u.engine->Status()) {
      if (row.Peer.ID != peer.ID) continue;
      connection = RouteWord(row.Route);
      if (row.Latency >= 0) connection += " · " + std::to_string(row.Latency) + " мс";
      break;
    }
  }
  notice(u.window, "Информация",
         "Компьютер: " + peer.Name + "\nСеть: " + view.Network.Name + "\nIP: " + peer.IP +
             "\nСоединение: " + connection + "\nКлюч: " + fingerprint);
}

void invite(UI& u, std::shared_ptr<control::API> api, const model::Network& network) {
  // Only the network's ID and name are captured, so the job does not depend on the tree's views
  // staying as they are.
  work(u, actions::kInviteLabel, [&u, api, id = network.ID, name = network.Name](const Context& ctx) -> Status {
    auto code = actions::Invite(ctx, *api, id);
    if (!code) return std::unexpected(code.error());
    post(u, [&u, name, code = *code] {
      // A failed copy only shows in the hint; the code is still shown in the notice.
      if (auto st = clipboard(u.window, code); !st) setHint(u, st.error().Text());
      notice(u.window, actions::kInvitationTitle, actions::InvitationNotice(name, code));
    });
    return Ok();
  });
}

void changeNetwork(UI& u, std::shared_ptr<control::API> api, const model::Network& network, bool remove) {
  std::string question = remove ? actions::DeleteQuestion(network.Name) : actions::LeaveQuestion(network.Name);
  // MB_DEFBUTTON2 makes No the default button, so pressing Enter neither leaves nor deletes.
  if (MessageBoxW(u.window, Widen(question).c_str(), L"Corvane", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
    return;
  // The active network is switched off before the server is asked to drop it.
  if (network.ID == u.activeID) disconnect(u, true);
  work(u, actions::kNetworkChangeLabel, [&u, api, id = network.ID, remove](const Context& ctx) -> Status {
    Status st = remove ? actions::Delete(ctx, *api, id) : actions::Leave(ctx, *api, id);
    // Only a success refreshes the list; a failure is returned as the job's status.
    if (st) post(u, [&u] { poll(u); });
    return st;
  });
}

void changeMember(UI& u, std::shared_ptr<control::API> api, const model::NetworkView& view, const model::Peer& peer,
                  int command) {
  auto kind = command == kApproveMember ? actions::MemberCommand::Approve
              : command == kBlockMember ? actions::MemberCommand::Block
                                        : actions::MemberCommand::Remove;
  // The action rules decide whether this user and device may change this member; when they refuse,
  // no request is sent.
  if (!actions::CheckMemberCommand(kind, view, peer, u.userID, deviceID(u))) return;
  work(u, actions::kMemberChangeLabel,
       [&u, api, kind, id = view.Network.ID, peerID = peer.ID](const Context& ctx) -> Status {
         Status st = kind == actions::MemberCommand::Approve ? actions::Approve(ctx, *api, id, peerID)
                     : kind == actions::MemberCommand::Block ? actions::Block(ctx, *api, id, peerID)
                                                             : actions::Remove(ctx, *api, id, peerID);
         if (st) post(u, [&u] { poll(u); });
         return st;
       });
}

void checkUpdate(UI& u) {
  std::string server = u.store->Snapshot().Server;
  // Without a saved server there is nothing to check against, so nothing happens.
  if (server.empty()) return;
  work(u, kUpdateLabel, [&u, server](const Context& ctx) -> Status {
    auto checked = update::Check(ctx, server);
    if (!checked.status) return checked.status;
    // Already up to date: the installed version is shown and nothing is downloaded.
    if (!update::Newer(checked.manifest.Version, kVersion)) {
      post(u, [&u] { notice(u.window, "Обновления", "Установлена версия " + std::string(kVersion)); });
      return Ok();
    }
    auto stage = update::Stage(ctx, server, checked.manifest);
    if (!stage) return std::unexpected(stage.error());
    // The VPN is switched off on the UI thread before the install begins.
    post(u, [&u] { disconnect(u, false); });
    if (auto st = update::Install(*stage); !st) {
      // Nobody else would ever remove it.
      std::error_code ignored;
      std::filesystem::remove_all(*stage, ignored);
      return st;
    }
    // After a successful install the window closes through its normal close path.
    post(u, [&u] { PostMessageW(u.window, WM_CLOSE, 0, 0); });
    return Ok();
  });
}

void openLog() {
  auto dir = sys::UserConfigDir();
  auto notepad = sys::FindOnPath(L"notepad.exe");
  // Without a config directory or notepad.exe the command does nothing.
  if (!dir || !notepad) return;
  const std::string args[] = {sys::PathText(*dir / "Corvane" / "client.log")};
  (void)sys::StartProgram(*notepad, args);
}

// Three states: if the VPN is wanted, it is switched off. If a server is attached, the selected
// network is connected. If there is no server yet, the saved one is attached or, when none is
// saved, the first-run server dialog opens.
void switchVPN(UI& u, const Selection& s) {
  if (u.wanted) {
    disconnect(u, true);
    renderTree(u);
    setHint(u, "VPN отключён");
  } else if (u.api) {
    if (s.view)
      connect(u, s.view->Network.ID);
    else
      setHint(u, "Создайте сеть или выберите её в списке");
  } else {
    store::Config c = u.store->Snapshot();
    if (!c.Server.empty())
      attach(u, c.Server, c.DeviceName);
    else
      openDialog(u, "server", true);
  }
}

}  // namespace

void menu(UI& u) {
  HMENU bar = CreateMenu();
  for (const auto& popup : menuBar()) {
    HMENU sub = CreatePopupMenu();
    // The popup's handle is its menu item id, as MF_POPUP requires.
    append(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), popup.title);
    for (const auto& item : popup.items) {
      if (item.text)
        append(sub, 0, item.command, item.text);
      else
        AppendMenuW(sub, MF_SEPARATOR, 0, nullptr);
    }
  }
  SetMenu(u.window, bar);
}

void contextMenu(UI& u) {
  HWND tree = u.control(kTree);
  POINT at{};
  GetCursorPos(&at);
  TVHITTESTINFO hit{};
  hit.pt = at;
  ScreenToClient(tree, &hit.pt);
  // The row under the pointer is selected first, so the menu acts on the row that was clicked and
  // not on the one selected before.
  if (auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit))))
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));

  Selection s = selection(u);
  if (!s.view) return;
  TreeEntry entry = selectedEntry(u);
  // Destroys the popup menu on every return path.
  struct owned {
    HMENU h;
    ~owned() { DestroyMenu(h); }
  } popup{CreatePopupMenu()};
  bool owner = actions::Owns(s.view->Network, u.userID);
  if (!entry.PeerID.empty()) {
    append(popup.h, 0, kCopyIP, "Копировать IP");
    append(popup.h, 0, kPing, "Ping");
    append(popup.h, 0, kDetails, "Информация");
    // Member actions are offered only to the network's owner, and never on this computer's own
    // row; Принять appears only for a pending peer.
    if (owner && entry.PeerID != deviceID(u)) {
      append(popup.h, 0, kRemoveMember, "Удалить участника");
      append(popup.h, 0, kBlockMember, "Заблокировать");
      if (s.peer && s.peer->Status == "pending") append(popup.h, 0, kApproveMember, "Принять");
    }
  } else {
    append(popup.h, 0, kConnect, "Подключить сеть");
    append(popup.h, 0, kDisconnect, "Отключить VPN");
    if (owner) {
      append(popup.h, 0, kInvite, "Создать приглашение");
      append(popup.h, 0, kDelete, "Удалить сеть");
    } else {
      append(popup.h, 0, kLeave, "Покинуть сеть");
    }
  }
  // TPM_RETURNCMD returns the chosen id instead of posting WM_COMMAND, so the choice is dispatched
  // here; 0 means the menu was dismissed.
  int chosen = TrackPopupMenu(popup.h, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, u.window, nullptr);
  if (chosen != 0) action(u, chosen);
}

void action(UI& u, int command) {
  // These commands only open windows or programs, so they work even while a job runs.
  switch (command) {
    case kSettings:
      return openDialog(u, "server", false);
    case kExit:
      PostMessageW(u.window, WM_CLOSE, 0, 0);
      return;
    case kCreate:
      return openDialog(u, "create", false);
    case kJoin:
      return openDialog(u, "join", false);
    case kHelp:
      return notice(u.window, "Как подключить компьютеры", kHelpText);
    case kLog:
      return openLog();
    case kAbout:
      return notice(u.window, "О Corvane", "Corvane " + std::string(kVersion) + kAboutText);
  }
  // Everything below may start a job or change the connection, so it waits until the running job
  // ends.
  if (u.busy) return;

  Selection s = selection(u);
  // A copy of the API pointer; each job started below holds its own.
  std::shared_ptr<control::API> api = u.api;
  switch (command) {
    case kSwitch:
      return switchVPN(u, s);
    case kUpdate:
      return checkUpdate(u);
    case kInvite:
      if (api && s.view) invite(u, api, s.view->Network);
      return;
    case kLeave:
    case kDelete:
      if (api && s.view) changeNetwork(u, api, s.view->Network, command == kDelete);
      return;
    case kConnect:
      if (api && s.view) connect(u, s.view->Network.ID);
      return;
    case kDisconnect:
      disconnect(u, true);
      renderTree(u);
      setHint(u, "VPN отключён");
      return;
    case kRefresh:
      return poll(u);
    case kCopyIP:
      if (s.peer && !s.peer->IP.empty()) {
        auto st = clipboard(u.window, s.peer->IP);
        setHint(u, st ? "IP скопирован: " + s.peer->IP : st.error().Text());
      }
      return;
    case kPing:
      // The address is passed to ping.exe only when it parses as IPv4 or IPv6.
      if (s.peer && (control::ParseIPv4(s.peer->IP) || control::ParseIPv6(s.peer->IP))) ping(u, s.peer->IP);
      return;
    case kDetails:
      // A peer is found only inside a matching view, so the view is set whenever the peer is.
      if (s.peer) details(u, *s.view, *s.peer);
      return;
    case kRemoveMember:
    case kBlockMember:
    case kApproveMember:
      if (api && s.view && s.peer) changeMember(u, api, *s.view, *s.peer, command);
      return;
  }
}

}  // namespace corvane::desktop
