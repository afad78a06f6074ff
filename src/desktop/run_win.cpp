/*
 * Creates and runs the main window. It sizes fonts and geometry to the system DPI, registers the
 * main and dialog window classes, builds the controls, then pumps messages until the window is
 * destroyed. Both window procedures reach the state through the file-level current pointer, which
 * Run sets before any window exists and clears after the classes are unregistered. Background
 * threads reach the window only through post, which appends to a bounded queue and sends
 * kDrainQueue so that mainProc runs the queued steps on the window thread. On exit, shutdown
 * cancels ctx, waits for the connect task and frees the GDI objects before Run unregisters both
 * classes.
 */
#include <algorithm>

#include "base/encoding.h"
#include "desktop/ui.h"

namespace corvane::desktop {
namespace {

constexpr const char* kWindowFailed = "Не удалось создать окно Corvane";

// The window procedures have no receiver of their own: Run points this at its UI for its life.
UI* current = nullptr;

HFONT makeFont(const UI& u, int size, int weight) {
  // A negative height asks for the character height in pixels; for example, size 15 at 144 DPI
  // gives s(15) = 15 * 144 / 96 = 22, so -22.
  return CreateFontW(-u.s(size), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"Segoe UI");
}

// GetDpiForSystem is missing on older Windows 10 builds.
int systemDPI() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return 96;
  using Fn = UINT(WINAPI*)();
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem")));
  if (!fn) return 96;
  UINT dpi = fn();
  // Values under 96 are raised to 96, so s() never shrinks sizes below their 96-DPI layout.
  return dpi >= 96 ? static_cast<int>(dpi) : 96;
}

void initCommonControls() {
  // The library is loaded from System32 only and the export is looked up at run time, so a missing
  // library or export just skips the call.
  HMODULE comctl = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!comctl) return;
  using Fn = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(comctl, "InitCommonControlsEx")));
  if (!fn) return;
  // Only the tree-view class is requested; it must be registered before createControls makes the
  // SysTreeView32 control.
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_TREEVIEW_CLASSES};
  (void)fn(&icc);
}

// Takes one step at a time under queueMu and runs it with the lock released, so a background post
// can add more meanwhile. It loops until the queue is empty, so one kDrainQueue message may run
// several steps and later messages find nothing left.
void drainQueue(UI& u) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(u.queueMu);
      if (u.queue.empty()) return;
      fn = std::move(u.queue.front());
      u.queue.pop_front();
    }
    // Each removal frees a slot, so any post blocked on a full queue is woken to recheck.
    u.queueRoom.notify_all();
    fn();
  }
}

LRESULT CALLBACK mainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  UI* u = current;
  if (!u) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // ctx is cancelled first: from then on post drops new steps, and disconnect, seeing ctx
      // done, waits for every spawned task before PostQuitMessage ends the loop in runWindow.
      u->ctx.Cancel();
      disconnect(*u, false);
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      layout(*u);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_ERASEBKGND:
      paintBackground(*u, hwnd, reinterpret_cast<HDC>(wp));
      // Nonzero tells Windows the background is already painted; the class has no background brush
      // of its own.
      return 1;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      // The window cannot be dragged smaller than 410 by 500 at 96 DPI, scaled; for example, 615
      // by 750 at 144 DPI.
      info->ptMinTrackSize.x = u->s(410);
      info->ptMinTrackSize.y = u->s(500);
      return 0;
    }
    case WM_DRAWITEM:
      drawButton(*u, *reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
      return 1;
    case WM_NOTIFY:
      return notify(*u, *reinterpret_cast<const NMHDR*>(lp));
    case WM_CONTEXTMENU:
      // From the keyboard the position is (-1, -1); a mouse click comes through WM_NOTIFY.
      if (reinterpret_cast<HWND>(wp) == u->control(kTree) && static_cast<DWORD>(lp) == 0xFFFFFFFF) contextMenu(*u);
      return 0;
    case WM_COMMAND:
      // Only a zero high word passes: menu commands and BN_CLICKED from the buttons. Other control
      // notifications, and accelerators with a high word of 1, are ignored.
      if (wp < 0x10000) action(*u, static_cast<int>(LOWORD(wp)));
      return 0;
    case WM_TIMER:
      tick(*u);
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(colorControl(*u, msg, reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp)));
    // Sent by post once per queued step.
    case kDrainQueue:
      drainQueue(*u);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

LRESULT CALLBACK dialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  UI* u = current;
  if (!u) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_ERASEBKGND:
      paintBackground(*u, hwnd, reinterpret_cast<HDC>(wp));
      return 1;
    case WM_DRAWITEM:
      drawButton(*u, *reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
      return 1;
    case WM_COMMAND:
      // IDOK and IDCANCEL also arrive from IsDialogMessageW when Enter or Escape is pressed in the
      // dialog.
      if (wp <= 0xFFFF) {
        if (LOWORD(wp) == IDOK) submitDialog(*u);
        else if (LOWORD(wp) == IDCANCEL) closeDialog(*u);
      }
      return 0;
    case WM_CLOSE:
      closeDialog(*u);
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(colorControl(*u, msg, reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp)));
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// No background brush is set, so each procedure's WM_ERASEBKGND case paints the client area.
// Returns false when RegisterClassExW fails.
bool registerClass(HINSTANCE instance, const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  return RegisterClassExW(&wc) != 0;
}

// Positions are at 96 DPI and only initial: layout moves every control except kSwitch to fit the
// client area on each WM_SIZE.
void createControls(UI& u, const store::Config& config) {
  HWND w = u.window;
  Controls& c = u.controls;
  add(u, w, c, kSwitch, L"BUTTON", "", 22, 22, 64, 64, BS_OWNERDRAW);
  add(u, w, c, kDeviceLabel, L"STATIC", config.DeviceName, 100, 20, 300, 26, 0);
  // add gives every control the regular font, so the device label is switched to the bold one
  // afterwards.
  SendMessageW(u.control(kDeviceLabel), WM_SETFONT, reinterpret_cast<WPARAM>(u.boldFont), TRUE);
  add(u, w, c, kStatusLabel, L"STATIC", "VPN отключён", 100, 48, 300, 25, 0);
  add(u, w, c, kServerLabel, L"STATIC", "Укажите домен сервера", 100, 77, 300, 24, 0);
  add(u, w, c, kCreate, L"BUTTON", "+ Создать сеть", 12, 124, 210, 34, BS_OWNERDRAW);
  add(u, w, c, kJoin, L"BUTTON", "Присоединиться", 234, 124, 210, 34, BS_OWNERDRAW);
  add(u, w, c, kTree, L"SysTreeView32", "", 12, 172, 430, 360,
      WS_VSCROLL | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS);
  add(u, w, c, kEmptyText, L"STATIC", "Сетей пока нет. Создайте свою или присоединитесь к существующей.", 28, 186,
      380, 58, 0);
  add(u, w, c, kCopyIP, L"BUTTON", "Копировать IP", 12, 544, 180, 32, BS_OWNERDRAW);
  add(u, w, c, kPing, L"BUTTON", "Ping", 204, 544, 90, 32, BS_OWNERDRAW);
  add(u, w, c, kHint, L"STATIC", "Укажите домен — подключение устройства выполнится автоматически.", 12, 588, 430,
      52, 0);
}

// Runs even when runWindow failed before any window existed. Nulling the handles afterwards keeps
// a second pass from deleting them again.
void shutdown(UI& u) {
  u.ctx.Cancel();
  disconnect(u, false);
  // The connect task holds connectMu until its engine is closed.
  { std::lock_guard lk(u.connectMu); }
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(u.font), static_cast<HGDIOBJ>(u.boldFont),
                    static_cast<HGDIOBJ>(u.backgroundBrush), static_cast<HGDIOBJ>(u.panelBrush),
                    static_cast<HGDIOBJ>(u.fieldBrush)}) {
    if (o) DeleteObject(o);
  }
  u.font = u.boldFont = nullptr;
  u.backgroundBrush = u.panelBrush = u.fieldBrush = nullptr;
}

Status runWindow(UI& u) {
  // Must come before systemDPI: a DPI-unaware process is told 96, and its window would be
  // stretched instead of laid out at the real scale.
  SetProcessDPIAware();
  u.dpi = systemDPI();
  u.instance = GetModuleHandleW(nullptr);
  initCommonControls();

  store::Config config = u.store->Snapshot();
  // This first call creates the brushes needed to paint. The second call, after createControls,
  // also applies the palette to the tree, which does not exist yet here.
  setTheme(u, config.Theme);
  u.font = makeFont(u, 15, 400);
  u.boldFont = makeFont(u, 18, 600);

  if (!registerClass(u.instance, L"CorvaneClientV2", mainProc)) return Fail(kWindowFailed);
  (void)registerClass(u.instance, L"CorvaneDialogV2", dialogProc);

  // For example, at 96 DPI on a 768-pixel-tall screen: min(730, 768 - 70) = 698.
  int height = std::min(u.s(730), GetSystemMetrics(SM_CYSCREEN) - u.s(70));
  u.window = CreateWindowExW(0, L"CorvaneClientV2", L"Corvane", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             u.s(470), height, nullptr, nullptr, u.instance, nullptr);
  if (!u.window) return Fail(kWindowFailed);

  menu(u);
  createControls(u, config);
  setTheme(u, config.Theme);
  layout(u);
  header(u);
  // The timer drives tick every two seconds; tick also polls the server on every eighth tick.
  SetTimer(u.window, kTimer, 2000, nullptr);
  ShowWindow(u.window, SW_SHOWNORMAL);
  UpdateWindow(u.window);

  // With a saved server the window attaches straight away; otherwise the server dialog opens in
  // first-run mode.
  if (!config.Server.empty()) attach(u, config.Server, config.DeviceName);
  else openDialog(u, "server", true);

  MSG m{};
  for (;;) {
    BOOL r = GetMessageW(&m, nullptr, 0, 0);
    // 0 is WM_QUIT from PostQuitMessage and -1 is an error; both end the loop.
    if (r == 0 || r == -1) break;
    // Gives the open dialog keyboard navigation; messages it handles are not dispatched again.
    if (u.dialog && IsDialogMessageW(u.dialog->Window, &m)) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return Ok();
}

}  // namespace

Status Run(std::shared_ptr<store::Store> store, Options options) {
  auto u = std::make_unique<UI>();
  u->store = std::move(store);
  u->options = std::move(options);
  // Set before the first window is created, since creation already sends messages to the
  // procedures; until then they fall back to DefWindowProcW.
  current = u.get();
  Status result = runWindow(*u);
  // Runs whether or not runWindow succeeded.
  shutdown(*u);
  // A later Run in the same process registers them again.
  UnregisterClassW(L"CorvaneClientV2", u->instance);
  UnregisterClassW(L"CorvaneDialogV2", u->instance);
  // Cleared before u is freed at return, so no procedure can reach the freed record.
  current = nullptr;
  return result;
}

// Blocks the calling task while the queue holds kQueueCapacity (256) steps, instead of letting the
// queue grow. The wait uses its own lock and room is rechecked after relocking, since another task
// may have taken the freed slot in between.
void post(UI& u, std::function<void()> fn) {
  auto room = [&u] { return u.ctx.Done() || u.queue.size() < UI::kQueueCapacity; };
  std::unique_lock lk(u.queueMu);
  while (!room()) {
    lk.unlock();
    {
      // Full: wait for the window to take some, or for it to close.
      CancelGuard wake(u.ctx, [&u] {
        std::lock_guard woken(u.queueMu);
        u.queueRoom.notify_all();
      });
      std::unique_lock waiting(u.queueMu);
      u.queueRoom.wait(waiting, room);
    }
    lk.lock();
  }
  // A cancelled ctx also ends the wait, and then fn is dropped instead of being queued for a
  // window that is closing.
  if (u.ctx.Done()) return;
  u.queue.push_back(std::move(fn));
  lk.unlock();
  // Posted after unlocking, one message per step, though drainQueue may consume several steps per
  // message.
  PostMessageW(u.window, kDrainQueue, 0, 0);
}

HWND add(UI& u, HWND parent, Controls& map, int id, const wchar_t* cls, const std::string& text, int x, int y, int w,
         int h, DWORD style) {
  // Every control gets WS_CHILD, WS_VISIBLE and WS_TABSTOP. The id goes in the menu slot, which
  // for a child window is its control ID, the value that WM_COMMAND and GetDlgCtrlID report.
  HWND control = CreateWindowExW(0, cls, Widen(text).c_str(), style | WS_CHILD | WS_VISIBLE | WS_TABSTOP, u.s(x),
                                 u.s(y), u.s(w), u.s(h), parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 u.instance, nullptr);
  // Stored even when creation failed, so control(id) then yields null, which callers check.
  map[id] = control;
  if (control) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(u.font), TRUE);
  return control;
}

void layout(UI& u) {
  // WM_SIZE can arrive during CreateWindowExW, before createControls; without the tree there is
  // nothing to place yet.
  if (!u.control(kTree)) return;
  RECT r{};
  GetClientRect(u.window, &r);
  int W = r.right, H = r.bottom;
  // For example, at 96 DPI with a 454-pixel client width: m = 12, b = 430, c = (430 - 12) / 2 =
  // 209, so Create spans 12..221 and Join spans 233..442, leaving 12 on each side.
  int m = u.s(12), b = W - 2 * m, c = (b - m) / 2;
  struct Place {
    int id, x, y, w, h;
  };
  const Place places[] = {
      {kCreate, m, u.s(124), c, u.s(34)},
      {kJoin, 2 * m + c, u.s(124), c, u.s(34)},
      {kTree, m, u.s(170), b, H - u.s(270)},
      {kEmptyText, u.s(28), u.s(186), W - u.s(56), u.s(58)},
      {kCopyIP, m, H - u.s(88), u.s(176), u.s(32)},
      {kPing, m + u.s(188), H - u.s(88), u.s(80), u.s(32)},
      {kHint, m, H - u.s(48), b, u.s(42)},
      {kDeviceLabel, u.s(100), u.s(20), W - u.s(125), u.s(26)},
      {kStatusLabel, u.s(100), u.s(48), W - u.s(125), u.s(26)},
      {kServerLabel, u.s(100), u.s(77), W - u.s(125), u.s(26)},
  };
  for (const Place& p : places) MoveWindow(u.control(p.id), p.x, p.y, p.w, p.h, TRUE);
  // The whole window is invalidated so that the panel strip painted by paintBackground follows the
  // new width.
  InvalidateRect(u.window, nullptr, TRUE);
}

std::string text(HWND control) {
  int n = GetWindowTextLengthW(control);
  // A zero length or a failed call gives an empty string.
  if (n <= 0) return {};
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  // The length is only an upper bound, so the buffer is cut to the count actually copied.
  int got = GetWindowTextW(control, buf.data(), n + 1);
  buf.resize(static_cast<size_t>(std::max(got, 0)));
  return UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), buf.size()));
}

void set(HWND control, const std::string& text) { SetWindowTextW(control, Widen(text).c_str()); }

void setHint(UI& u, const std::string& text) { set(u.control(kHint), text); }

void notice(HWND owner, const std::string& title, const std::string& text) {
  // Flags 0 show an OK button only, and the call blocks until the box is dismissed.
  MessageBoxW(owner, Widen(text).c_str(), Widen(title).c_str(), 0);
}

std::string deviceID(const UI& u) {
  // Empty until an attach has succeeded.
  if (!u.api) return {};
  return u.api->Profile().DeviceID;
}

}  // namespace corvane::desktop
