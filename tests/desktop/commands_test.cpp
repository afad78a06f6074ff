// The menus, the context menu, the commands, the dialogs and the clipboard of the real window
// against corvane-server, used as a user would: menu commands, clicks, typed fields, message
// boxes answered. ping.exe and notepad.exe are the recording stand-ins of tools/, found first on
// the PATH.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "actions/actions.h"
#include "base/encoding.h"
#include "base/version.h"
#include "control/endpoints.h"
#include "crypto/crypto.h"
#include "window_fixture.h"

namespace corvane::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Sends with a 5-second timeout so a hung window cannot stall the test; a timeout or failure
// yields 0.
LRESULT ask(HWND w, UINT msg, WPARAM wp = 0, LPARAM lp = 0) {
  DWORD_PTR out = 0;
  if (!SendMessageTimeoutW(w, msg, wp, lp, SMTO_NORMAL, 5000, &out)) return 0;
  return static_cast<LRESULT>(out);
}

// Empty for a null handle; reads the length first, allows one more character for the terminator,
// then trims to the count actually copied.
std::string textOf(HWND w) {
  if (!w) return "";
  auto n = ask(w, WM_GETTEXTLENGTH);
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  n = ask(w, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
  buf.resize(static_cast<size_t>(n));
  return Narrow(buf);
}

// A visible top-level window of `thread` with this class, or 0.
HWND findWindow(DWORD thread, const wchar_t* cls) {
  // Carries the wanted class into the callback and the match out of it through the LPARAM.
  struct Find {
    const wchar_t* cls;
    HWND found = nullptr;
  } find{cls};
  // Returning FALSE stops the enumeration at the first visible match; hidden windows of the class
  // are skipped.
  EnumThreadWindows(
      thread,
      [](HWND w, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Find*>(p);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (std::wstring(name) != f->cls || !IsWindowVisible(w)) return TRUE;
        f->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

// The failure markers can never equal an expected address or code, so a comparison against them
// fails with a readable message.
std::string clipboardText() {
  if (!OpenClipboard(nullptr)) return "<clipboard busy>";
  std::string out = "<no CF_UNICODETEXT>";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = Narrow(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

// A message box as seen: its caption and its message text.
struct Box {
  std::string title, text;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Box& b) { return o << "[" << b.title << "] " << b.text; }

struct MenuItem {
  std::string text;  // empty for a separator
  int id = 0;
  bool operator==(const MenuItem&) const = default;
};
std::ostream& operator<<(std::ostream& o, const MenuItem& m) { return o << "{" << m.text << ", " << m.id << "}"; }

// Reads each item by position; separators come back with empty text, and the id comes from the
// item info.
std::vector<MenuItem> itemsOf(HMENU menu) {
  std::vector<MenuItem> out;
  int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; i++) {
    wchar_t buf[128] = {};
    GetMenuStringW(menu, i, buf, 128, MF_BYPOSITION);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_ID;
    GetMenuItemInfoW(menu, i, TRUE, &info);
    out.push_back({(info.fType & MFT_SEPARATOR) ? "" : Narrow(buf), static_cast<int>(info.wID)});
  }
  return out;
}

// The first 12 bytes of the SHA-256 of the public key as 24 hex digits, the form the details box
// shows.
std::string fingerprint(const std::string& publicKey) {
  auto d = crypto::SHA256(AsBytes(publicKey));
  return HexEncode(ByteView(d.data(), 12));
}

// The arguments the stand-ins recorded, one list per start.
std::vector<std::vector<std::string>> recorded(const fs::path& log) {
  // Each "---" line opens a new run; lines before the first marker are dropped.
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "---")
      runs.emplace_back();
    else if (!runs.empty())
      runs.back().push_back(line);
  }
  return runs;
}

// The folder of this test executable, where the recording ping and notepad programs lie.
fs::path exeDir() {
  wchar_t buf[MAX_PATH];
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(buf).parent_path();
}

class Commands : public WindowTest {
 protected:
  // A skipped fixture returns before touching PATH, and TearDown restores PATH only if it was
  // saved.
  void SetUp() override {
    WindowTest::SetUp();
    if (IsSkipped()) return;
    // The stand-ins lie beside this test; put them first on the PATH, with logs of their own.
    wchar_t path[32768];
    // 32768 characters is the largest a variable can be, so the whole PATH fits.
    DWORD n = GetEnvironmentVariableW(L"PATH", path, 32768);
    oldPath = std::wstring(path, n);
    SetEnvironmentVariableW(L"PATH", (exeDir().wstring() + L";" + oldPath).c_str());
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // Log names carry the process id, so test processes running side by side write separate logs.
    pingLog = fs::path(tmp) / ("corvane-ping-" + std::to_string(GetCurrentProcessId()) + ".log");
    notepadLog = fs::path(tmp) / ("corvane-notepad-" + std::to_string(GetCurrentProcessId()) + ".log");
    // Logs left by an earlier run are removed so that recorded() sees only this test's starts.
    fs::remove(pingLog);
    fs::remove(notepadLog);
    SetEnvironmentVariableW(L"CORVANE_PING_LOG", pingLog.wstring().c_str());
    SetEnvironmentVariableW(L"CORVANE_NOTEPAD_LOG", notepadLog.wstring().c_str());
  }
  // Restores PATH, clears any ping delay a test set, and removes both logs, ignoring errors for
  // logs never written.
  void TearDown() override {
    WindowTest::TearDown();
    if (!oldPath.empty()) SetEnvironmentVariableW(L"PATH", oldPath.c_str());
    SetEnvironmentVariableW(L"CORVANE_PING_SLEEP_MS", nullptr);
    std::error_code ignored;
    fs::remove(pingLog, ignored);
    fs::remove(notepadLog, ignored);
  }

  // The server lets only so many new devices in from one address, so the tests share theirs:
  // the same keys every time, and no network left over from an earlier test.
  void Device(Computer& c, const std::string& name) {
    // static: one store per device name for the whole program, so every test reuses the same
    // device and its keys.
    static std::map<std::string, std::shared_ptr<store::Store>> stores;
    auto& st = stores[name];
    if (!st) st = MakeStore(name);
    // The config is rebuilt from scratch except Profiles, which is carried over; server, name,
    // theme and AllowHTTP are reset each time.
    ASSERT_TRUE(st->Update([&](store::Config& c) {
      store::Config fresh;
      fresh.Server = url;
      fresh.DeviceName = name;
      fresh.Theme = "dark";
      fresh.AllowHTTP = true;
      fresh.Profiles = c.Profiles;
      c = fresh;
    }));
    ASSERT_NO_FATAL_FAILURE(c.Connect(st, name));
    auto views = control::NetworkState(TestContext(), *c.api);
    ASSERT_TRUE(views) << views.error().Text();
    // Each network left by an earlier test is deleted when this device owns it and left otherwise.
    for (const auto& v : *views) {
      auto done = v.Network.OwnerID == c.api->User().ID ? control::DeleteNetwork(TestContext(), *c.api, v.Network.ID)
                                                         : control::LeaveNetwork(TestContext(), *c.api, v.Network.ID);
      ASSERT_TRUE(done) << done.error().Text();
    }
  }

  // The window's own device ("Окно") owning a network `owned` (password mode) with the member
  // "Гость"; `suffix` keeps names unique on the shared server.
  void Prepare(const std::string& suffix) {
    // The window's device comes first; s then points at the store the window will open.
    ASSERT_NO_FATAL_FAILURE(Device(self, "Окно"));
    ASSERT_NO_FATAL_FAILURE(Device(guest, "Гость"));
    s = self.store;
    owned = self.Create("Своя-" + suffix);
    ASSERT_FALSE(owned.ID.empty());
    // The guest joins by password, so the owned network shows three rows: the network, Окно and
    // Гость.
    ASSERT_NO_FATAL_FAILURE(guest.Join(owned.ID));
  }

  // A network of the guest's that this computer has joined.
  model::Network Foreign(const std::string& suffix) {
    // Created by the guest and joined by self, so it shows a network row plus both devices.
    auto n = guest.Create("Чужая-" + suffix);
    self.Join(n.ID);
    return n;
  }

  // Waits up to 30 s for the attach hint, then until the tree shows exactly `rows` rows.
  void OpenAttached(size_t rows) {
    ASSERT_NO_FATAL_FAILURE(Open(s));
    ASSERT_TRUE(WaitTextIs(kHint, "Подключение к серверу: готово", 30s));
    ASSERT_TRUE(WaitRows([&](const auto& r) { return r.size() == rows; })) << Joined(Rows());
  }

  // Refills the members field and returns a pointer into it, so the pointer is valid only until
  // the next call.
  const model::Peer* Member(Computer& asker, const std::string& network, const std::string& device) {
    members = asker.Members(network);
    for (const auto& p : members)
      if (p.ID == device) return &p;
    return nullptr;
  }

  // The next message box of the window's thread, answered with `button`.
  std::optional<Box> Answer(int button = IDOK, std::chrono::milliseconds limit = 10s) {
    HWND box = nullptr;
    // Polls for the dialog class that message boxes use on the window's thread, up to the limit.
    Eventually([&] { return (box = findWindow(windowThread, L"#32770")) != nullptr; }, limit);
    if (!box) return std::nullopt;
    // Caption and text are read before the box is answered.
    Box b{textOf(box), textOf(GetDlgItem(box, 0xFFFF))};
    // The posted button command closes the box as a click would; the wait after it keeps the next
    // call from finding this box again.
    PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(button), 0);
    Eventually([&] { return !IsWindow(box) || !IsWindowVisible(box); }, 5s);
    return b;
  }
  // Sleeps for the whole wait first, then checks that no message box is open.
  bool NoBox(std::chrono::milliseconds wait = 1s) {
    std::this_thread::sleep_for(wait);
    return findWindow(windowThread, L"#32770") == nullptr;
  }

  // Finds the window's own dialogs by their class.
  HWND Dialog(std::chrono::milliseconds limit = 5s) {
    HWND d = nullptr;
    Eventually([&] { return (d = findWindow(windowThread, L"CorvaneDialogV2")) != nullptr; }, limit);
    return d;
  }
  void Fill(HWND dialog, int id, const std::string& value) {
    std::wstring w = Widen(value);
    // WM_SETTEXT fills the field as if typed, so the dialog's own checks still run on submit.
    ask(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()));
  }
  // Posts IDOK as if the default button were pressed.
  void Submit(HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDOK, 0); }

  // The first row, a network's or a peer's, that begins with `prefix`.
  HTREEITEM Item(const std::string& prefix) {
    for (const Row& r : Rows())
      if (r.text.starts_with(prefix)) return r.item;
    return nullptr;
  }
  // Selects the row under the network `network` that begins with `prefix`.
  bool SelectMember(const std::string& network, const std::string& prefix) {
    // under is true while the rows follow a network row beginning with `network`; only deeper rows
    // below it are candidates.
    bool under = false;
    for (const Row& r : Rows()) {
      if (r.depth == 0) under = r.text.starts_with(network);
      if (!under || r.depth == 0 || !r.text.starts_with(prefix)) continue;
      // Selects through the caret, which the window sees as a selection change.
      ask(Control(kTree), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(r.item));
      return true;
    }
    return false;
  }
  std::string SelectedText() {
    for (const Row& r : Rows())
      if (r.selected) return r.text;
    return {};
  }

  // Opens the context menu as the menu key does, with the pointer over the row that begins
  // with `under` (or away from the tree when empty); returns its items and then picks the item
  // with command `pick` (0: dismisses it). No menu: nullopt.
  std::optional<std::vector<MenuItem>> ContextMenu(const std::string& under = "", int pick = 0,
                                                    const std::string& shot = "") {
    // The window is raised only when a screenshot name is given.
    if (!shot.empty()) {
      // The window where the screenshot will have it, before the menu is placed.
      SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
      std::this_thread::sleep_for(300ms);
    }
    // With `under` empty the pointer goes to a fixed screen point, and the menu follows the
    // current selection.
    POINT at{1020, 760};
    if (!under.empty()) {
      RECT r{};
      HTREEITEM item = Item(under);
      // TVM_GETITEMRECT reads the item handle from the start of the rectangle it fills; TRUE asks
      // for the text part only.
      std::memcpy(&r, &item, sizeof item);  // TVM_GETITEMRECT takes the item in the rectangle
      if (!ask(Control(kTree), TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r))) return std::nullopt;
      // 5 pixels into the row's text at its vertical middle, then converted to screen coordinates.
      at = {r.left + 5, (r.top + r.bottom) / 2};
      ClientToScreen(Control(kTree), &at);
    }
    SetCursorPos(at.x, at.y);
    // An lParam of -1 is how a context menu from the keyboard arrives.
    PostMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(Control(kTree)), -1);
    HWND popup = nullptr;
    HMENU menu = nullptr;
    Eventually(
        [&] {
          // #32768 is the popup menu class; MN_GETHMENU returns its menu once it is visible.
          popup = FindWindowW(L"#32768", nullptr);
          menu = popup && IsWindowVisible(popup) ? reinterpret_cast<HMENU>(ask(popup, MN_GETHMENU)) : nullptr;
          return menu != nullptr;
        },
        2s);
    if (!menu) return std::nullopt;
    auto items = itemsOf(menu);
    if (!shot.empty() && !ScreenshotDir().empty()) Screenshot(ScreenshotDir() + "\\" + shot + ".bmp");
    // A popup opens with nothing highlighted, so the first Down highlights item 0 and steps is
    // position + 1. For kDetails at position 2 that is three Downs and Return; pick 0 or an absent
    // id gives Escape.
    int steps = 0;
    for (size_t i = 0; pick && i < items.size(); i++)
      if (items[i].id == pick) steps = static_cast<int>(i) + 1;
    for (int i = 0; i < steps; i++) PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(popup, WM_KEYDOWN, steps ? VK_RETURN : VK_ESCAPE, 0);
    // Waits for the popup to close so the next step cannot race the menu.
    Eventually([&] { return !IsWindowVisible(popup); }, 5s);
    return items;
  }

  std::wstring oldPath;
  fs::path pingLog, notepadLog;
  // The store the window opens, set by Prepare or by the test itself.
  std::shared_ptr<store::Store> s;
  Computer self, guest;
  model::Network owned;
  // A member so that pointers returned by Member stay valid until its next call.
  std::vector<model::Peer> members;
};

TEST_F(Commands, MenuBarHasEveryItemWithItsCommand) {
  ASSERT_NO_FATAL_FAILURE(Prepare("меню"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  HMENU bar = GetMenu(window);
  ASSERT_TRUE(bar);
  auto top = itemsOf(bar);
  ASSERT_EQ(top.size(), 3u);
  // Both settings items send command 101; separators appear as empty text with id 0.
  const std::vector<std::pair<std::string, std::vector<MenuItem>>> want = {
      {"Система", {{"Сервер и настройки…", 101}, {"Изменить имя компьютера…", 101}, {"", 0}, {"Выход", 106}}},
      {"Сеть",
       {{"Создать сеть…", 200},
        {"Присоединиться к сети…", 201},
        {"", 0},
        {"Подключить выбранную сеть", 204},
        {"Отключить VPN", 205},
        {"Обновить список", 208},
        {"Создать приглашение", 202},
        {"Покинуть сеть", 203},
        {"Удалить сеть", 206}}},
      {"Справка",
       {{"Как подключить компьютеры", 400},
        {"Просмотреть журнал", 401},
        {"Проверить обновления", 105},
        {"О программе", 402}}},
  };
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(top[i].text, want[i].first);
    EXPECT_EQ(itemsOf(GetSubMenu(bar, static_cast<int>(i))), want[i].second) << want[i].first;
  }
}

TEST_F(Commands, HelpAboutAndLogAnswerAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Prepare("справка"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  // Help opens a message box whose text is checked only at its first and last lines.
  Command(kHelp);
  auto help = Answer();
  ASSERT_TRUE(help);
  EXPECT_EQ(help->title, "Как подключить компьютеры");
  EXPECT_TRUE(help->text.starts_with("1. Укажите один и тот же домен сервера на компьютерах.\n")) << help->text;
  EXPECT_TRUE(help->text.ends_with("Одновременно активна одна сеть; остальные остаются в списке.")) << help->text;

  Command(kAbout);
  auto about = Answer();
  ASSERT_TRUE(about);
  EXPECT_EQ(*about, (Box{"О Corvane", "Corvane " + std::string(kVersion) +
                                          "\nВиртуальная локальная сеть для Windows 10/11 x64.\nДоступ устройства "
                                          "сохраняется на этом компьютере.\nАккаунт и Email не требуются."}));

  Command(kLog);
  // The log command starts notepad; one recorded run, whose only argument is the log path, is
  // expected.
  ASSERT_TRUE(Eventually([&] { return recorded(notepadLog).size() == 1; })) << "notepad.exe was not started";
  wchar_t appdata[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
  // The log lies in a Corvane folder under APPDATA.
  EXPECT_EQ(recorded(notepadLog)[0],
            std::vector<std::string>{Narrow(std::wstring(appdata, n)) + "\\Corvane\\client.log"});
}

// While a job runs only the exit, the help, the log and the about box respond.
TEST_F(Commands, BusyWindowIgnoresAllButHelpAboutLogAndExit) {
  ASSERT_NO_FATAL_FAILURE(Prepare("занят"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  // The variable asks the ping program to wait 4000 ms, keeping the job running while the commands
  // below are tried.
  SetEnvironmentVariableW(L"CORVANE_PING_SLEEP_MS", L"4000");
  ASSERT_TRUE(Select("○  Гость"));
  Click(kPing);
  ASSERT_TRUE(WaitTextIs(kHint, "Ping…", 5s));

  Command(kCreate);
  Command(kJoin);
  Command(kSettings);
  Click(kCopyIP);
  Command(kInvite);
  Command(kDelete);
  // Neither create, join, settings, invite nor delete opened a dialog, and the copy click did not
  // replace the hint.
  EXPECT_EQ(Dialog(1s), nullptr) << "a dialog opened while busy";
  EXPECT_EQ(Hint(), "Ping…");
  Command(kAbout);
  auto about = Answer();
  ASSERT_TRUE(about);
  EXPECT_EQ(about->title, "О Corvane");
  // The ping's own box follows once the job has ended.
  auto ping = Answer(IDOK, 15s);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->title.starts_with("Ping ")) << *ping;
  EXPECT_TRUE(WaitTextIs(kHint, "Ping: готово"));
}

TEST_F(Commands, PingRunsHiddenPingExeAndShowsItsCp866Output) {
  ASSERT_NO_FATAL_FAILURE(Prepare("пинг"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  // Member supplies the guest's IP and key as the server lists them.
  auto* g = Member(self, owned.ID, guest.id);
  ASSERT_TRUE(g);
  ASSERT_TRUE(Select("○  Гость"));
  Click(kPing);
  auto box = Answer(IDOK, 15s);
  ASSERT_TRUE(box);
  // The ping output is read as code page 866 and shown converted; the box title carries the
  // address.
  EXPECT_EQ(*box, (Box{"Ping " + g->IP, "Ответ от " + g->IP + ": время<1мс\r\n"}));
  EXPECT_TRUE(WaitTextIs(kHint, "Ping: готово"));
  // One run: three echoes with a 1500 ms wait, address last.
  EXPECT_EQ(recorded(pingLog), (std::vector<std::vector<std::string>>{{"-n", "3", "-w", "1500", g->IP}}));

  // A network row has no peer: nothing starts.
  ASSERT_TRUE(Select(owned.Name));
  Click(kPing);
  EXPECT_TRUE(NoBox());
  // Still one run, so the network row started nothing.
  EXPECT_EQ(recorded(pingLog).size(), 1u);
}

// Closing the window cancels the ping's job, which kills ping.exe instead of waiting for it.
TEST_F(Commands, ClosingTheWindowKillsARunningPing) {
  ASSERT_NO_FATAL_FAILURE(Prepare("пинг-стоп"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  // With a 60 s delay, only killing the job can end it within the 20 s checked below.
  SetEnvironmentVariableW(L"CORVANE_PING_SLEEP_MS", L"60000");
  ASSERT_TRUE(Select("○  Гость"));
  Click(kPing);
  ASSERT_TRUE(WaitTextIs(kHint, "Ping…", 5s));
  // The run is recorded once the ping program has started, so the close below happens while it
  // runs.
  ASSERT_TRUE(Eventually([&] { return recorded(pingLog).size() == 1; }));
  auto start = std::chrono::steady_clock::now();
  Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the window waited for ping.exe";
  // No ping box is shown once the window has closed.
  EXPECT_TRUE(NoBox(0s));
}

TEST_F(Commands, CopyIPPutsExactlyTheAddressOnTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(Prepare("буфер"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  auto* g = Member(self, owned.ID, guest.id);
  ASSERT_TRUE(g);
  ASSERT_TRUE(Select("○  Гость"));
  Click(kCopyIP);
  // The hint echoes the copied address.
  ASSERT_TRUE(WaitTextIs(kHint, "IP скопирован: " + g->IP));
  EXPECT_EQ(clipboardText(), g->IP);

  // Another window holds the clipboard open.
  HWND holder = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  // A message-only window holds the clipboard open, so the window's copy must fail.
  ASSERT_TRUE(OpenClipboard(holder));
  set(Control(kHint), "");
  // The hint was cleared first, so the busy message can only come from this click.
  Click(kCopyIP);
  EXPECT_TRUE(WaitTextIs(kHint, "Буфер обмена занят"));
  CloseClipboard();
  DestroyWindow(holder);
  // The earlier address is still there, so nothing was written while the clipboard was held.
  EXPECT_EQ(clipboardText(), g->IP) << "the clipboard was changed while it was busy";
}

TEST_F(Commands, DetailsShowNameNetworkIPStateAndKeyFingerprint) {
  ASSERT_NO_FATAL_FAILURE(Prepare("инфо"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  auto* g = Member(self, owned.ID, guest.id);
  ASSERT_TRUE(g);
  ASSERT_TRUE(Select("○  Гость"));
  // Picks the details item from the menu of the selected guest row, with the pointer away from the
  // tree.
  auto items = ContextMenu("", kDetails);
  ASSERT_TRUE(items);
  auto box = Answer();
  ASSERT_TRUE(box);
  std::string key = fingerprint(g->PublicKey);
  // 12 bytes in hex give 24 characters.
  EXPECT_EQ(key.size(), 24u);
  // The box lists computer, network, IP, connection state and key fingerprint, one per line.
  EXPECT_EQ(*box, (Box{"Информация", "Компьютер: Гость\nСеть: " + owned.Name + "\nIP: " + g->IP +
                                         "\nСоединение: Не в сети\nКлюч: " + key}));
}

TEST_F(Commands, ContextMenuOffersWhatTheRowAndOwnershipAllow) {
  ASSERT_NO_FATAL_FAILURE(Prepare("меню2"));
  // A network of the guest's that this computer joined, and an invite-only one of ours in which
  // the guest waits for approval.
  auto foreign = Foreign("меню2");
  ASSERT_FALSE(HasFatalFailure());
  // An empty password with mode "invite" creates an invite-only network owned by self.
  auto invite = control::CreateNetwork(TestContext(), *self.api, "Закрытая-меню2", "", "invite");
  ASSERT_TRUE(invite) << invite.error().Text();
  auto pending = control::JoinNetwork(TestContext(), *guest.api, invite->ID, "", "");
  ASSERT_TRUE(pending) << pending.error().Text();
  // The guest's request to the invite-only network stays pending.
  ASSERT_EQ(pending->Status, "pending");
  // Nine rows: three networks, each with its own row and two member rows.
  ASSERT_NO_FATAL_FAILURE(OpenAttached(9));

  // Peer rows get copy, ping and details; the owner also gets remove and block, and a pending
  // member adds approve.
  const std::vector<MenuItem> peerBasic = {{"Копировать IP", 300}, {"Ping", 301}, {"Информация", 302}};
  const std::vector<MenuItem> peerOwner = {{"Копировать IP", 300},     {"Ping", 301},          {"Информация", 302},
                                           {"Удалить участника", 303}, {"Заблокировать", 304}};
  auto peerPending = peerOwner;
  peerPending.push_back({"Принять", 305});
  const std::vector<MenuItem> networkOwner = {
      {"Подключить сеть", 204}, {"Отключить VPN", 205}, {"Создать приглашение", 202}, {"Удалить сеть", 206}};
  const std::vector<MenuItem> networkMember = {
      {"Подключить сеть", 204}, {"Отключить VPN", 205}, {"Покинуть сеть", 203}};

  struct Case {
    std::string network, row;  // the row is the network's own when empty
    std::vector<MenuItem> want;
  };
  // Self's row gets only the basic items; the foreign network offers leave in place of invite and
  // delete, and its guest row only the basic items.
  const Case cases[] = {
      {owned.Name, "", networkOwner},
      {owned.Name, "○  Гость", peerOwner},
      {owned.Name, "○  Окно", peerBasic},
      {invite->Name, "", networkOwner},
      {invite->Name, "◷  Гость", peerPending},
      {foreign.Name, "", networkMember},
      {foreign.Name, "○  Гость", peerBasic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " / " + c.row);
    if (c.row.empty())
      ASSERT_TRUE(Select(c.network));
    else
      ASSERT_TRUE(SelectMember(c.network, c.row)) << Joined(Rows());
    auto items = ContextMenu();
    ASSERT_TRUE(items) << "no menu";
    EXPECT_EQ(*items, c.want);
  }

  ASSERT_TRUE(Select(owned.Name));
  // The menu over the guest row, saved as the context-menu screenshot when a folder is set; pick 0
  // dismisses it.
  EXPECT_EQ(ContextMenu("○  Гость", 0, "context-menu"), peerOwner);

  // The pointer over a row selects it first.
  ASSERT_TRUE(Select(owned.Name));
  auto items = ContextMenu(foreign.Name);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, networkMember);
  // Compares only the name prefix, since the selected row's text may go on past the name.
  EXPECT_EQ(SelectedText().substr(0, foreign.Name.size()), foreign.Name);
}

TEST_F(Commands, NoRowSelectedShowsNoMenu) {
  ASSERT_NO_FATAL_FAILURE(Prepare("пусто"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  // An item of 0 clears the selection.
  ask(Control(kTree), TVM_SELECTITEM, TVGN_CARET, 0);
  EXPECT_FALSE(ContextMenu());
}

TEST_F(Commands, ApproveFromTheContextMenuLetsThePendingGuestIn) {
  ASSERT_NO_FATAL_FAILURE(Prepare("принять"));
  auto invite = control::CreateNetwork(TestContext(), *self.api, "Закрытая-принять", "", "invite");
  ASSERT_TRUE(invite) << invite.error().Text();
  (void)control::JoinNetwork(TestContext(), *guest.api, invite->ID, "", "");
  // Six rows: two networks, each with self and the guest.
  ASSERT_NO_FATAL_FAILURE(OpenAttached(6));
  auto* g = Member(self, invite->ID, guest.id);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->Status, "pending");

  ASSERT_TRUE(SelectMember(invite->Name, "◷  Гость")) << Joined(Rows());
  ASSERT_TRUE(ContextMenu("", kApproveMember));
  EXPECT_TRUE(WaitTextIs(kHint, "Изменение участника: готово"));
  EXPECT_TRUE(Eventually([&] {
    auto* m = Member(self, invite->ID, guest.id);
    return m && m->Status == "approved";
  }));
}

TEST_F(Commands, RemoveAndBlockFromTheContextMenu) {
  ASSERT_NO_FATAL_FAILURE(Prepare("убрать"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  ASSERT_TRUE(SelectMember(owned.Name, "○  Гость"));
  ASSERT_TRUE(ContextMenu("", kRemoveMember));
  EXPECT_TRUE(WaitTextIs(kHint, "Изменение участника: готово"));
  // Two rows remain once the guest is removed.
  EXPECT_TRUE(WaitRows([](const auto& r) { return r.size() == 2; })) << Joined(Rows());
  EXPECT_EQ(Member(self, owned.ID, guest.id), nullptr);

  // Back in by the password, then blocked: the password no longer lets it in.
  ASSERT_NO_FATAL_FAILURE(guest.Join(owned.ID));
  // Refresh reloads the list so that the rejoined guest appears.
  Command(kRefresh);
  ASSERT_TRUE(WaitRows([](const auto& r) { return r.size() == 3; })) << Joined(Rows());
  ASSERT_TRUE(SelectMember(owned.Name, "○  Гость"));
  ASSERT_TRUE(ContextMenu("", kBlockMember));
  EXPECT_TRUE(WaitTextIs(kHint, "Изменение участника: готово"));
  EXPECT_TRUE(WaitRows([](const auto& r) { return r.size() == 2; })) << Joined(Rows());
  auto again = control::JoinNetwork(TestContext(), *guest.api, owned.ID, kPassword, "");
  ASSERT_FALSE(again);
  // Once blocked, the password join is answered with 403.
  EXPECT_EQ(again.error().Status(), 403) << again.error().Text();
}

TEST_F(Commands, InvitationIsCopiedAndShown) {
  ASSERT_NO_FATAL_FAILURE(Prepare("код"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  ASSERT_TRUE(Select(owned.Name));
  Command(kInvite);
  auto box = Answer(IDOK, 15s);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->title, "Приглашение");
  // The invite command put the code on the clipboard, where it is read back.
  std::string code = clipboardText();
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(box->text, actions::InvitationNotice(owned.Name, code));
  EXPECT_TRUE(WaitTextIs(kHint, "Создание приглашения: готово"));

  // The code lets a third computer in at once.
  Computer third;
  ASSERT_NO_FATAL_FAILURE(Device(third, "Третий"));
  // Name and password empty, code only.
  auto joined = actions::Join(TestContext(), *third.api, {"", "", code});
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->Network.Status, "approved");
}

TEST_F(Commands, DeleteAndLeaveAskFirstAndNoChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare("удалить"));
  auto foreign = Foreign("удалить");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(OpenAttached(6));

  ASSERT_TRUE(Select(owned.Name));
  Command(kDelete);
  // IDNO declines; the question is the one DeleteQuestion builds, and all six rows remain.
  auto no = Answer(IDNO);
  ASSERT_TRUE(no);
  EXPECT_EQ(*no, (Box{"Corvane", actions::DeleteQuestion(owned.Name)}));
  EXPECT_EQ(Rows().size(), 6u);
  EXPECT_FALSE(Item(owned.Name) == nullptr);

  Command(kDelete);
  ASSERT_TRUE(Answer(IDYES));
  EXPECT_TRUE(WaitTextIs(kHint, "Изменение сети: готово"));
  // Deleting the owned network takes its three rows away.
  EXPECT_TRUE(WaitRows([](const auto& r) { return r.size() == 3; })) << Joined(Rows());

  ASSERT_TRUE(Select(foreign.Name));
  Command(kLeave);
  auto leave = Answer(IDYES);
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->text, actions::LeaveQuestion(foreign.Name));
  // Leaving the foreign network empties the tree.
  EXPECT_TRUE(WaitRows([](const auto& r) { return r.empty(); })) << Joined(Rows());
  // Only the guest is still a member of the network self left.
  EXPECT_TRUE(guest.Members(foreign.ID).size() == 1);
}

// Leaving the network that is switched on switches it off first, for good.
TEST_F(Commands, LeavingTheActiveNetworkSwitchesItOff) {
  ASSERT_NO_FATAL_FAILURE(Prepare("активная"));
  auto foreign = Foreign("активная");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(OpenAttached(6));
  ASSERT_TRUE(Select(foreign.Name));
  Click(kSwitch);
  // Switching records the network as the one to connect to.
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().AutoConnect && s->Snapshot().NetworkID == foreign.ID; }));
  Command(kLeave);
  ASSERT_TRUE(Answer(IDYES));
  EXPECT_TRUE(WaitTextIs(kHint, "Изменение сети: готово"));
  // AutoConnect is cleared, and the status label reports the VPN as off.
  EXPECT_FALSE(s->Snapshot().AutoConnect);
  EXPECT_EQ(Text(kStatusLabel), "VPN отключён");
}

TEST_F(Commands, SwitchWithNothingSelectedExplainsItself) {
  ASSERT_NO_FATAL_FAILURE(Prepare("выбор"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  // Clears the selection before switching.
  ask(Control(kTree), TVM_SELECTITEM, TVGN_CARET, 0);
  Click(kSwitch);
  EXPECT_TRUE(WaitTextIs(kHint, "Создайте сеть или выберите её в списке"));
  Command(kDisconnect);
  // Disconnect answers even with nothing selected.
  EXPECT_TRUE(WaitTextIs(kHint, "VPN отключён"));
}

TEST_F(Commands, UpdateCheckNeedsHTTPS) {
  ASSERT_NO_FATAL_FAILURE(Prepare("обновление"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  Command(kUpdate);
  // The server URL is plain HTTP, allowed for the device through AllowHTTP, yet the update check
  // refuses it.
  EXPECT_TRUE(WaitTextIs(kHint, "Обновления загружаются только через HTTPS"));
}

// --- dialogs ---

TEST_F(Commands, DialogChecksRefuseBadInputWithTheirMessages) {
  ASSERT_NO_FATAL_FAILURE(Prepare("проверки"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  const std::string passwordText = "Введите пароль от 12 символов и одинаковое подтверждение";
  // 81 bytes, one over the 80-byte limit.
  std::string name81(80, 'x');
  name81 += "y";
  std::string cyr65;
  for (int i = 0; i < 32; i++) cyr65 += "ж";
  cyr65 += "z";  // 65 bytes, 33 letters
  struct Case {
    int command;
    std::string first, second, third;
    int choice;  // -1: leave it
    Box want;
  };
  // The server check's own message for an empty server, so the expectation follows its wording.
  auto serverError = actions::CheckServer("", "x").error().Text;
  // The name check comes first: 1 byte, a padded "x" that trims to 1 byte, and 81 bytes fail,
  // while "ж" is 2 bytes and passes to the password check. An 11-character password and a pair
  // differing by a trailing space fail. Choice 1 does not skip the name check. Join needs a name
  // or a code, and whitespace counts as empty. Settings refuses an empty server, and names of 65
  // bytes, with '|', or of spaces only.
  const Case cases[] = {
      {kCreate, "z", "", "", -1, {"Создать сеть", "Имя сети: 2–80 байт"}},
      {kCreate, "ж", "", "", -1, {"Пароль сети", passwordText}},
      {kCreate, "  x  ", "", "", -1, {"Создать сеть", "Имя сети: 2–80 байт"}},
      {kCreate, name81, "", "", -1, {"Создать сеть", "Имя сети: 2–80 байт"}},
      {kCreate, "жж", "01234567890", "01234567890", -1, {"Пароль сети", passwordText}},
      {kCreate, "жж", "correct horse ", "correct horse", -1, {"Пароль сети", passwordText}},
      {kCreate, "x", "", "", 1, {"Создать сеть", "Имя сети: 2–80 байт"}},
      {kJoin, "", "пароль", "", -1, {"Присоединиться", "Введите имя сети или код приглашения"}},
      {kJoin, "  ", "", " \t ", -1, {"Присоединиться", "Введите имя сети или код приглашения"}},
      {kSettings, "", "Окно", "", -1, {"Сервер", serverError}},
      {kSettings, url, cyr65, "", -1, {"Имя компьютера", "Укажите имя до 64 байт"}},
      {kSettings, url, "Окно|2", "", -1, {"Имя компьютера", "Укажите имя до 64 байт"}},
      {kSettings, url, "   ", "", -1, {"Имя компьютера", "Укажите имя до 64 байт"}},
  };
  // A refused input leaves the dialog open with its fields, so one dialog serves each kind.
  HWND d = nullptr;
  // The command whose dialog is open, 0 for none.
  int open = 0;
  // Cancels the open dialog and waits until it is gone, so the next command opens a fresh one.
  auto closeIt = [&] {
    if (!d) return;
    PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(Eventually([&] { return !IsWindow(d); }, 5s));
    d = nullptr;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + " " + c.first + " / " + c.second);
    // A dialog is opened only when the command changes; cases with the same command reuse the open
    // one.
    if (open != c.command) {
      ASSERT_NO_FATAL_FAILURE(closeIt());
      Command(c.command);
      d = Dialog();
      ASSERT_TRUE(d);
      open = c.command;
    }
    Fill(d, 1000, c.first);
    Fill(d, 1001, c.second);
    // The settings dialog has no field 1002.
    if (c.command != kSettings) Fill(d, 1002, c.third);
    if (c.choice >= 0) ask(GetDlgItem(d, 1030), CB_SETCURSEL, c.choice);
    Submit(d);
    auto box = Answer();
    ASSERT_TRUE(box);
    EXPECT_EQ(*box, c.want);
    // A refused input leaves the dialog open with the second field as typed.
    EXPECT_TRUE(IsWindowVisible(d)) << "the dialog closed on a refused input";
    EXPECT_EQ(textOf(GetDlgItem(d, 1001)), c.second) << "the fields were not kept";
  }
  closeIt();
}

TEST_F(Commands, DialogsHaveTheirTitlesFieldsAndOnlyOneOpens) {
  ASSERT_NO_FATAL_FAILURE(Prepare("окна"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  struct Case {
    int command;
    std::string title;
    std::vector<std::pair<int, std::string>> texts;
    std::string shot;
  };
  const Case cases[] = {
      {kSettings, "Настройки Corvane",
       {{10, "Домен сервера"}, {1000, url}, {11, "Имя компьютера"}, {1001, "Окно"}, {12, "Тема"},
        {1040, "Подключать последнюю сеть при запуске"}, {1, "Сохранить"}, {2, "Отмена"}},
       "dialog-settings"},
      {kCreate, "Создать сеть",
       {{10, "Имя сети"}, {11, "Пароль сети"}, {12, "Подтвердите пароль"}, {13, "Доступ"},
        {14, "Пароль сети — от 12 символов."}, {1, "Создать"}},
       "dialog-create"},
      {kJoin, "Присоединиться к сети",
       {{10, "Имя сети"}, {11, "Пароль сети"}, {12, "Или код приглашения"},
        {13, "Укажите имя и пароль либо только код."}, {1, "Присоединиться"}},
       "dialog-join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Command(c.command);
    HWND d = Dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(textOf(d), c.title);
    for (const auto& [id, want] : c.texts) EXPECT_EQ(textOf(GetDlgItem(d, id)), want) << id;
    // The main window is disabled while a dialog is open.
    EXPECT_FALSE(IsWindowEnabled(window));
    // Field 1001 masks input in the create and join dialogs but holds the plain computer name in
    // settings.
    EXPECT_EQ(GetWindowLongW(GetDlgItem(d, 1001), GWL_STYLE) & ES_PASSWORD, c.command == kSettings ? 0 : ES_PASSWORD);
    // Another request brings this one forward and opens nothing else.
    Command(kJoin);
    Command(kSettings);
    // 300 ms lets the two posted commands be handled before checking that no other dialog opened.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Dialog(), d);
    EXPECT_EQ(textOf(d), c.title);
    if (!ScreenshotDir().empty()) {
      HWND main = window;
      // Screenshot captures `window`, so the dialog is swapped in and the main handle put back.
      window = d;
      Screenshot(ScreenshotDir() + "\\" + c.shot + ".bmp");
      window = main;
    }
    PostMessageW(d, WM_CLOSE, 0, 0);
    ASSERT_TRUE(Eventually([&] { return !IsWindow(d); }, 5s));
    // Closing the dialog re-enables the main window.
    EXPECT_TRUE(IsWindowEnabled(window));
  }
}

TEST_F(Commands, FirstRunAsksForTheServerAndAttaches) {
  s = MakeStore("Новый");
  // With the server cleared, the window opens with the first-run dialog.
  ASSERT_TRUE(s->Update([](store::Config& c) { c.Server.clear(); }));
  ASSERT_NO_FATAL_FAILURE(Open(s));
  HWND d = Dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(textOf(d), "Подключение к серверу");
  EXPECT_EQ(textOf(GetDlgItem(d, 10)), "Домен сервера");
  EXPECT_EQ(textOf(GetDlgItem(d, 1000)), "");
  EXPECT_EQ(textOf(GetDlgItem(d, 11)), "Имя компьютера: Новый");
  EXPECT_EQ(textOf(GetDlgItem(d, 1)), "Подключиться");
  // The first-run dialog has no name field; the name appears in the label.
  EXPECT_EQ(GetDlgItem(d, 1001), nullptr);
  if (!ScreenshotDir().empty()) {
    HWND main = window;
    window = d;
    Screenshot(ScreenshotDir() + "\\dialog-first-run.bmp");
    window = main;
  }
  // The spaces around the address are trimmed before it is saved.
  Fill(d, 1000, "  " + url + "  ");
  Submit(d);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(d); }, 5s));
  EXPECT_TRUE(WaitTextIs(kHint, "Подключение к серверу: готово", 30s));
  EXPECT_EQ(s->Snapshot().Server, url);
  EXPECT_EQ(s->Snapshot().DeviceName, "Новый");
}

TEST_F(Commands, SettingsSaveThemeAndAutoConnectAndReattachUnderTheNewName) {
  ASSERT_NO_FATAL_FAILURE(Prepare("настройки"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  Command(kSettings);
  HWND d = Dialog();
  ASSERT_TRUE(d);
  // The theme combo starts on the stored dark theme.
  EXPECT_EQ(ask(GetDlgItem(d, 1030), CB_GETCURSEL), 0);  // "dark"
  EXPECT_EQ(ask(GetDlgItem(d, 1040), BM_GETCHECK), s->Snapshot().AutoConnect ? BST_CHECKED : BST_UNCHECKED);
  std::string name64;
  // 32 two-byte letters are 64 bytes, exactly the limit; the surrounding spaces are trimmed.
  for (int i = 0; i < 32; i++) name64 += "д";
  Fill(d, 1001, "  " + name64 + " ");
  // Index 1 selects the light theme, as the check on Theme below shows.
  ask(GetDlgItem(d, 1030), CB_SETCURSEL, 1);
  ask(GetDlgItem(d, 1040), BM_SETCHECK, BST_UNCHECKED);
  Submit(d);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(d); }, 5s));
  EXPECT_TRUE(WaitTextIs(kHint, "Подключение к серверу: готово", 30s));
  auto c = s->Snapshot();
  EXPECT_EQ(c.Theme, "light");
  EXPECT_FALSE(c.AutoConnect);
  EXPECT_EQ(c.DeviceName, name64);
  // The device label shows the new name after reattaching.
  EXPECT_TRUE(WaitTextIs(kDeviceLabel, name64));
}

TEST_F(Commands, CreateInPasswordModeSwitchesTheNewNetworkOn) {
  ASSERT_NO_FATAL_FAILURE(Prepare("создать"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  Command(kCreate);
  HWND d = Dialog();
  ASSERT_TRUE(d);
  // The padded name is trimmed before the network is created.
  Fill(d, 1000, "  Новая-создать ");
  Fill(d, 1001, "пароль");  // 12 bytes
  Fill(d, 1002, "пароль");
  Submit(d);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(d); }, 5s));
  // Five rows: the new network with self, plus the three rows of the owned one.
  ASSERT_TRUE(WaitRows([](const auto& r) { return r.size() == 5; })) << Joined(Rows());
  ASSERT_TRUE(Eventually([&] { return s->Snapshot().AutoConnect; }));
  std::string id = s->Snapshot().NetworkID;
  EXPECT_NE(id, owned.ID);
  EXPECT_TRUE(SelectedText().starts_with("Новая-создать")) << SelectedText();
  std::string hint;
  // Waits for the hint to move past the connecting message.
  EXPECT_TRUE(WaitText(kHint, [](const std::string& t) { return !t.starts_with("Подключение сети"); }, 15s, &hint))
      << hint;
  // Any status other than VPN off shows that the network came up.
  EXPECT_TRUE(WaitText(kStatusLabel, [](const std::string& t) { return t != "VPN отключён"; }));

  // The password works for another computer.
  Computer third;
  ASSERT_NO_FATAL_FAILURE(Device(third, "Третий"));
  // The password is six two-byte letters, 12 bytes, and it met the 12 minimum, so the length is
  // counted in bytes; it lets a third device in by name.
  auto joined = actions::Join(TestContext(), *third.api, {"Новая-создать", "пароль", ""});
  ASSERT_TRUE(joined) << joined.error().Text();
  EXPECT_EQ(joined->Network.ID, id);
}

TEST_F(Commands, JoinToInviteOnlyNetworkWaitsForTheOwnerThenConnects) {
  ASSERT_NO_FATAL_FAILURE(Device(self, "Окно"));
  // The guest device plays the owner here, under the name Владелец.
  ASSERT_NO_FATAL_FAILURE(Device(guest, "Владелец"));
  s = self.store;
  auto net = control::CreateNetwork(TestContext(), *guest.api, "Клуб по приглашению", "", "invite");
  ASSERT_TRUE(net) << net.error().Text();
  // Device removed all earlier networks, so the tree starts empty.
  ASSERT_NO_FATAL_FAILURE(OpenAttached(0));

  Command(kJoin);
  HWND d = Dialog();
  ASSERT_TRUE(d);
  Fill(d, 1000, "Клуб по приглашению");
  Submit(d);
  EXPECT_TRUE(WaitTextIs(kHint, "Заявка отправлена владельцу сети"));
  ASSERT_TRUE(WaitRows([](const auto& r) { return r.size() >= 1; }));
  EXPECT_TRUE(SelectedText().starts_with("Клуб по приглашению")) << SelectedText();
  // A pending request must not make the network the one to connect to.
  EXPECT_FALSE(s->Snapshot().AutoConnect && s->Snapshot().NetworkID == net->ID);

  auto st = actions::Approve(TestContext(), *guest.api, net->ID, self.id);
  ASSERT_TRUE(st) << st.error().Text();
  Command(kRefresh);
  // After approval and refresh, the first row reads the network name alone.
  ASSERT_TRUE(WaitRows([](const auto& r) { return !r.empty() && r[0].text == "Клуб по приглашению"; }))
      << Joined(Rows());
  ASSERT_TRUE(Select("Клуб по приглашению"));
  // Switching on the approved network records it for connecting and moves the status off VPN off.
  Click(kSwitch);
  EXPECT_TRUE(Eventually([&] { return s->Snapshot().AutoConnect && s->Snapshot().NetworkID == net->ID; }));
  std::string status;
  EXPECT_TRUE(WaitText(kStatusLabel, [](const std::string& t) { return t != "VPN отключён"; }, 15s, &status)) << status;
}

}  // namespace
}  // namespace corvane::desktop::testing
