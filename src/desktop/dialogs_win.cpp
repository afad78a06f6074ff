/*
 * Builds and runs the window's single dialog in three forms: server settings (a short first-run
 * form or the full settings), create network and join network. openDialog builds the form and
 * disables the main window until closeDialog runs. submitDialog reads the fields, validates them
 * with the actions checks, and either saves the settings or starts a create or join job. That
 * job's UI step updates the list, then arms a timer that puts the step's own message back in the
 * hint line once the job has finished.
 */
#include "actions/actions.h"
#include "base/encoding.h"
#include "control/server.h"
#include "desktop/ui.h"

namespace corvane::desktop {
namespace {

constexpr DWORD kText = 0;
constexpr DWORD kField = WS_BORDER | ES_AUTOHSCROLL;
constexpr DWORD kSecret = kField | ES_PASSWORD;
constexpr DWORD kChoice = WS_VSCROLL | CBS_DROPDOWNLIST;
constexpr DWORD kCheck = BS_AUTOCHECKBOX;
constexpr DWORD kPush = BS_OWNERDRAW;
// Each field accepts at most 256 characters.
constexpr int kMaxField = 256;

// Child control ids; the first field gets focus when a dialog opens.
enum : int { kFirstField = 1000, kSecondField = 1001, kThirdField = 1002, kChoiceBox = 1030, kCheckBox = 1040 };

// After a create or join, the hint line keeps what the job's own step said there rather
// than the job's "готово", which would hide "Заявка отправлена владельцу сети".
constexpr UINT_PTR kOutcomeTimer = 0xC0DE;
UI* outcomeUI = nullptr;
std::string outcomeText;

// Fires every 50 ms and keeps waiting while a job is busy. Once the job is done, the saved outcome
// replaces the hint only if the hint still shows the job's finished text, and the timer stops
// either way.
void CALLBACK restoreOutcome(HWND window, UINT, UINT_PTR id, DWORD) {
  if (!outcomeUI || outcomeUI->busy) return;
  KillTimer(window, id);
  if (text(outcomeUI->control(kHint)) == actions::Finished(actions::kNetworkJobLabel)) setHint(*outcomeUI, outcomeText);
  outcomeUI = nullptr;
}

struct Shape {
  std::string title;
  int height;
  std::string button;
};

// Heights are unscaled, and openDialog scales them. Any kind other than server or create gets the
// join form.
Shape shapeOf(const std::string& kind, bool first) {
  if (kind == "server")
    return first ? Shape{"Подключение к серверу", 200, "Подключиться"} : Shape{"Настройки Corvane", 350, "Сохранить"};
  if (kind == "create") return {"Создать сеть", 350, "Создать"};
  return {"Присоединиться к сети", 310, "Присоединиться"};
}

HWND field(UI& u, ClientDialog& d, int id, DWORD style, const std::string& value, int x, int y, int w, int h) {
  HWND c = add(u, d.Window, d.Controls, id, L"EDIT", value, x, y, w, h, style);
  SendMessageW(c, EM_LIMITTEXT, kMaxField, 0);
  return c;
}

void choice(UI& u, ClientDialog& d, int id, std::initializer_list<const char*> items, int selected, int x, int y,
            int w, int h) {
  HWND c = add(u, d.Window, d.Controls, id, L"COMBOBOX", "", x, y, w, h, kChoice);
  for (const char* item : items) SendMessageW(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(item).c_str()));
  SendMessageW(c, CB_SETCURSEL, selected, 0);
}

void label(UI& u, ClientDialog& d, int id, const std::string& value, int y) {
  add(u, d.Window, d.Controls, id, L"STATIC", value, 18, y, 390, 22, kText);
}

// The default server domain appears as a grey placeholder while the field is empty, even when the
// field has focus (wParam 1).
void cue(ClientDialog& d) {
  SendMessageW(d.Controls[kFirstField], EM_SETCUEBANNER, 1,
               reinterpret_cast<LPARAM>(Widen(control::DefaultServerDomain()).c_str()));
}

void addControls(UI& u, ClientDialog& d, const store::Config& c) {
  if (d.Kind == "server") {
    label(u, d, 10, "Домен сервера", 14);
    field(u, d, kFirstField, kField, c.Server, 18, 40, 390, 28);
    // The first-run form shows the computer name but does not let it be edited.
    if (d.First) {
      label(u, d, 11, "Имя компьютера: " + c.DeviceName, 82);
    } else {
      label(u, d, 11, "Имя компьютера", 82);
      field(u, d, kSecondField, kField, c.DeviceName, 18, 108, 390, 28);
      label(u, d, 12, "Тема", 148);
      // Index 0 is dark and 1 is light; any theme other than light selects dark.
      choice(u, d, kChoiceBox, {"Тёмная", "Светлая"}, c.Theme == "light" ? 1 : 0, 18, 174, 390, 100);
      HWND check = add(u, d.Window, d.Controls, kCheckBox, L"BUTTON", "Подключать последнюю сеть при запуске", 18,
                       220, 390, 26, kCheck);
      SendMessageW(check, BM_SETCHECK, c.AutoConnect ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    cue(d);
    return;
  }
  // Both network dialogs begin with the name and the password.
  label(u, d, 10, "Имя сети", 14);
  field(u, d, kFirstField, kField, "", 18, 40, 390, 28);
  label(u, d, 11, "Пароль сети", 80);
  field(u, d, kSecondField, kSecret, "", 18, 106, 390, 28);
  if (d.Kind == "create") {
    label(u, d, 12, "Подтвердите пароль", 146);
    field(u, d, kThirdField, kSecret, "", 18, 172, 390, 28);
    label(u, d, 13, "Доступ", 210);
    choice(u, d, kChoiceBox, {"По паролю", "По приглашению"}, 0, 112, 206, 296, 100);
    label(u, d, 14, "Пароль сети — от 12 символов.", 248);
  } else {
    label(u, d, 12, "Или код приглашения", 146);
    field(u, d, kThirdField, kField, "", 18, 172, 390, 28);
    label(u, d, 13, "Укажите имя и пароль либо только код.", 212);
  }
}

std::string read(const ClientDialog& d, int id) {
  auto it = d.Controls.find(id);
  // A control the form lacks reads as empty, as the second field of the first-run server form
  // does.
  return it == d.Controls.end() ? std::string() : text(it->second);
}

LRESULT selectionOf(const ClientDialog& d, int id, UINT message) {
  auto it = d.Controls.find(id);
  // 0 when the form lacks the control.
  return it == d.Controls.end() ? 0 : SendMessageW(it->second, message, 0, 0);
}

void refuse(const ClientDialog& d, const std::string& title, const std::string& message) {
  notice(d.Window, title, message);
}

void submitServer(UI& u, const ClientDialog& d) {
  store::Config c = u.store->Snapshot();
  std::string name = c.DeviceName;
  std::string theme = c.Theme;
  bool autoConnect = c.AutoConnect;
  // The first-run form has only the server field, so the stored name, theme and auto-connect are
  // kept.
  if (!d.First) {
    name = read(d, kSecondField);
    theme = selectionOf(d, kChoiceBox, CB_GETCURSEL) == 1 ? "light" : "dark";
    autoConnect = selectionOf(d, kCheckBox, BM_GETCHECK) == BST_CHECKED;
  }
  auto input = actions::CheckServer(read(d, kFirstField), name);
  if (!input) return refuse(d, input.error().Title, input.error().Text);
  // Only the theme and auto-connect are saved here; the checked server and name are handed to
  // attach.
  if (auto st = u.store->Update([&](store::Config& c) {
        c.Theme = theme;
        c.AutoConnect = autoConnect;
      });
      !st)
    return refuse(d, "Настройки", st.error().Text());
  // The dialog closes before attach runs.
  closeDialog(u);
  setTheme(u, theme);
  attach(u, input->Server, input->DeviceName);
}

// Runs a create or join job; its step puts the new list in and switches the network on.
void networkJob(UI& u, std::function<Result<actions::NetworkChange>(const Context&, control::API&)> request) {
  // The API pointer is copied before the dialog closes, and the job holds it for its whole run.
  std::shared_ptr<control::API> api = u.api;
  closeDialog(u);
  uint64_t serial = u.serverSerial;
  work(u, actions::kNetworkJobLabel, [&u, api, serial, request](const Context& ctx) -> Status {
    auto change = request(ctx, *api);
    if (!change) return std::unexpected(change.error());
    post(u, [&u, serial, change = std::move(*change)] {
      // If the server was switched while the job ran, u.serverSerial has moved on and the result
      // is dropped.
      if (serial != u.serverSerial) return;
      u.views = change.Views;
      renderTree(u);
      selectNetwork(u, change.Network.ID);
      // With no outcome message the new network is switched on; otherwise the message is shown and
      // the network is not switched on here.
      if (change.Outcome.empty())
        connect(u, change.Network.ID);
      else
        setHint(u, change.Outcome);
      // Saves the hint just set, because the job's finished text overwrites it when the job ends;
      // restoreOutcome puts it back.
      outcomeUI = &u;
      outcomeText = text(u.control(kHint));
      SetTimer(u.window, kOutcomeTimer, 50, restoreOutcome);
    });
    return Ok();
  });
}

}  // namespace

void openDialog(UI& u, const std::string& kind, bool firstRun) {
  if (u.dialog) {
    SetForegroundWindow(u.dialog->Window);
    return;
  }
  // No dialog opens while a job is running.
  if (u.busy) return;
  std::string k = kind;
  // Creating or joining needs a server, so the first-run server form opens instead.
  if ((k == "create" || k == "join") && !u.api) {
    setHint(u, "Укажите сервер в меню «Система»");
    k = "server";
    firstRun = true;
  }
  Shape shape = shapeOf(k, firstRun);
  RECT main{};
  GetWindowRect(u.window, &main);
  int width = u.s(430);
  // Centered across the main window and 75 scaled units below its top. At scale 1, a main window
  // from x 100 to x 900 gives x = (100 + 900 − 430) / 2 = 285.
  HWND window = CreateWindowExW(0, L"CorvaneDialogV2", Widen(shape.title).c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                (main.left + main.right - width) / 2, main.top + u.s(75), width, u.s(shape.height),
                                u.window, nullptr, u.instance, nullptr);
  if (!window) return;
  u.dialog = ClientDialog{window, k, firstRun, {}};
  ClientDialog& d = *u.dialog;
  store::Config c = u.store->Snapshot();
  addControls(u, d, c);
  add(u, d.Window, d.Controls, IDOK, L"BUTTON", shape.button, 168, shape.height - 78, 146, 32, kPush);
  add(u, d.Window, d.Controls, IDCANCEL, L"BUTTON", "Отмена", 326, shape.height - 78, 82, 32, kPush);

  // The main window is disabled so the dialog acts as modal; closeDialog enables it again.
  EnableWindow(u.window, FALSE);
  ShowWindow(window, SW_SHOW);
  SetFocus(d.Controls[kFirstField]);
  SendMessageW(d.Controls[kFirstField], EM_SETSEL, 0, -1);
}

void closeDialog(UI& u) {
  if (!u.dialog) return;
  HWND window = u.dialog->Window;
  // u.dialog is cleared first, so it no longer refers to the window by the time the window is
  // destroyed.
  u.dialog.reset();
  // The owner is enabled before the dialog is destroyed, so activation can return to it rather
  // than to another application.
  EnableWindow(u.window, TRUE);
  DestroyWindow(window);
  SetForegroundWindow(u.window);
}

void submitDialog(UI& u) {
  if (!u.dialog || u.busy) return;
  const ClientDialog& d = *u.dialog;
  if (d.Kind == "server") return submitServer(u, d);
  std::string second = read(d, kSecondField);  // passwords as typed
  if (d.Kind == "create") {
    auto input = actions::CheckCreate(read(d, kFirstField), second, read(d, kThirdField),
                                      selectionOf(d, kChoiceBox, CB_GETCURSEL) == 1);
    if (!input) return refuse(d, input.error().Title, input.error().Text);
    return networkJob(u,
                      [in = *input](const Context& ctx, control::API& api) { return actions::Create(ctx, api, in); });
  }
  auto input = actions::CheckJoin(read(d, kFirstField), second, read(d, kThirdField));
  if (!input) return refuse(d, input.error().Title, input.error().Text);
  networkJob(u, [in = *input](const Context& ctx, control::API& api) { return actions::Join(ctx, api, in); });
}

}  // namespace corvane::desktop
