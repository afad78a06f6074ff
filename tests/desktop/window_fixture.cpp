/*
 * Implements the window test fixture: a polling helper, Computer devices that register on the test
 * server and run engines with in-memory adapters, and WindowTest, which starts desktop::Run on a
 * runner thread and drives its controls with window messages. Open must come first, because
 * Control returns null until `window` is set. Open finds the main window by its class among the
 * runner thread's windows. Close posts WM_CLOSE and joins the runner, so TearDown calls it only
 * while the thread is still joinable. Reads go through a timed SendMessage, so a stuck window
 * thread fails a test rather than hanging it.
 */
#include "window_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "adapter/memory_adapter.h"
#include "base/encoding.h"
#include "control/endpoints.h"

namespace corvane::desktop::testing {

std::string ServerURL() {
  const char* url = std::getenv("CORVANE_TEST_SERVER");
  return url ? url : "";
}

// Each call makes a fresh background context whose deadline starts now.
Context TestContext(std::chrono::seconds limit) { return Context::Background().WithTimeout(limit); }

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline lets a condition that became true during the final sleep
  // still count; a zero limit still calls pred once.
  return pred();
}

// --- Computer ---

Computer::~Computer() { Stop(); }

void Computer::Connect(const std::string& name) {
  // A fresh store with an empty config; the server URL comes from ServerURL, not from the store.
  Connect(std::make_shared<store::Store>(store::Config{}), name);
}

void Computer::Connect(std::shared_ptr<store::Store> s, const std::string& name) {
  store = std::move(s);
  auto a = control::NewDeviceAPI(store, ServerURL());
  // ASSERT in a void function returns early, which callers detect through ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(a) << a.error().Text();
  api = std::move(*a);
  auto st = api->ConnectDevice(TestContext(), name);
  ASSERT_TRUE(st) << st.error().Text();
  id = api->Profile().DeviceID;
  ASSERT_FALSE(id.empty());
}

model::Network Computer::Create(const std::string& networkName) {
  // EXPECT rather than ASSERT because the function returns a value; on failure an empty network
  // comes back, whose empty ID callers check.
  auto n = control::CreateNetwork(TestContext(), *api, networkName, kPassword, "password");
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : model::Network{};
}

void Computer::Join(const std::string& networkID) {
  auto n = control::JoinNetwork(TestContext(), *api, networkID, kPassword, "");
  ASSERT_TRUE(n) << n.error().Text();
}

void Computer::Start(const std::string& networkID) {
  engine::Options o;
  o.probeLoopback = true;
  auto factory = [](const model::Network&) -> Result<std::unique_ptr<adapter::Adapter>> {
    return std::make_unique<adapter::MemoryAdapter>();
  };
  // A background context without a deadline, because the engine lives until Stop closes it.
  auto e = engine::Start(Context::Background(), *api, networkID, factory, nullptr, o);
  ASSERT_TRUE(e) << e.error().Text();
  engine = std::move(*e);
}

void Computer::Stop() {
  // With no engine this does nothing, so the destructor may call it after an explicit Stop.
  if (engine) engine->Close();
  engine.reset();
}

void Computer::Reset() {
  // The engine is closed before the API and store it was started with are released.
  Stop();
  api.reset();
  store.reset();
  id.clear();
}

// Returns an empty list both when the request fails, which also adds a nonfatal failure, and when
// the network is not in this device's state.
std::vector<model::Peer> Computer::Members(const std::string& networkID) {
  auto views = control::NetworkState(TestContext(), *api);
  EXPECT_TRUE(views) << views.error().Text();
  if (views)
    for (const auto& v : *views)
      if (v.Network.ID == networkID) return v.Peers;
  return {};
}

// --- WindowTest ---

void WindowTest::SetUp() {
  url = ServerURL();
  // Skipping in SetUp skips the test body, and TearDown then finds no runner.
  if (url.empty()) GTEST_SKIP() << "CORVANE_TEST_SERVER is not set: run through tests/desktop/run";
}

void WindowTest::TearDown() {
  if (runner.joinable()) Close();
}

std::shared_ptr<store::Store> WindowTest::MakeStore(const std::string& deviceName, const std::string& theme) {
  store::Config c;
  c.Server = url;
  c.DeviceName = deviceName;
  c.Theme = theme;
  c.AllowHTTP = true;
  c.Profiles.emplace();
  return std::make_shared<store::Store>(c);
}

Options WindowTest::WindowOptions() {
  Options o;
  o.adapterFactory = [](const model::Network&) -> Result<std::unique_ptr<adapter::Adapter>> {
    return std::make_unique<adapter::MemoryAdapter>();
  };
  o.engineOptions.probeLoopback = true;
  return o;
}

void WindowTest::Open(std::shared_ptr<store::Store> s, Options options) {
  store = s;
  // Clears the status of an earlier Run, so `result` only ever holds this run's.
  result.reset();
  std::promise<DWORD> started;
  auto id = started.get_future();
  // Mutable because set_value is a non-const member of the captured promise; the thread ID is
  // handed back before Run starts, so windowThread is known before the search.
  runner = std::thread([this, s, options = std::move(options), started = std::move(started)]() mutable {
    started.set_value(GetCurrentThreadId());
    result = desktop::Run(s, std::move(options));
  });
  windowThread = id.get();
  ASSERT_TRUE(Eventually(
      [&] {
        struct Find {
          DWORD thread;
          HWND found = nullptr;
        } find{windowThread};
        EnumThreadWindows(
            windowThread,
            [](HWND w, LPARAM p) -> BOOL {
              wchar_t cls[64] = {};
              GetClassNameW(w, cls, 64);
              if (std::wstring(cls) != L"CorvaneClientV2") return TRUE;
              reinterpret_cast<Find*>(p)->found = w;
              return FALSE;
            },
            reinterpret_cast<LPARAM>(&find));
        window = find.found;
        // The tree control must exist too, so no test starts before the window has built its
        // children.
        return window && IsWindowVisible(window) && Control(kTree);
      },
      10s))
      << "the main window did not appear";
}

void WindowTest::Close() {
  if (window) PostMessageW(window, WM_CLOSE, 0, 0);
  // Joining waits for Run to return and store its status in `result`.
  if (runner.joinable()) runner.join();
  window = nullptr;
}

HWND WindowTest::Control(int id) const { return window ? GetDlgItem(window, id) : nullptr; }

namespace {

// SendMessage with a limit, so a test never hangs on a window thread that stopped answering.
LRESULT ask(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  DWORD_PTR out = 0;
  // Gives up after 5000 ms; a timeout or failure yields 0, which callers read as empty text or a
  // null item.
  if (!SendMessageTimeoutW(w, msg, wp, lp, SMTO_NORMAL, 5000, &out)) return 0;
  return static_cast<LRESULT>(out);
}

std::string windowText(HWND w) {
  if (!w) return "";
  auto n = ask(w, WM_GETTEXTLENGTH, 0, 0);
  // One extra slot for the terminator; the resize to the returned count then drops it.
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  n = ask(w, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
  buf.resize(static_cast<size_t>(n));
  return Narrow(buf);
}

}  // namespace

std::string WindowTest::Text(int id) const { return windowText(Control(id)); }

// Walks only root rows and their direct children, giving depths 0 and 1; the caret is fetched once
// before the walk, and text longer than the 512-character buffer comes back cut.
std::vector<Row> WindowTest::Rows() const {
  std::vector<Row> rows;
  HWND tree = Control(kTree);
  if (!tree) return rows;
  auto next = [&](HTREEITEM h, WPARAM how) {
    return reinterpret_cast<HTREEITEM>(ask(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(h)));
  };
  HTREEITEM caret = next(nullptr, TVGN_CARET);
  auto add = [&](HTREEITEM h, int depth) {
    wchar_t buf[512] = {};
    TVITEMW it{};
    it.mask = TVIF_TEXT;
    it.hItem = h;
    it.pszText = buf;
    it.cchTextMax = 512;
    ask(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    rows.push_back({depth, Narrow(buf), h, h == caret});
  };
  for (HTREEITEM n = next(nullptr, TVGN_ROOT); n; n = next(n, TVGN_NEXT)) {
    add(n, 0);
    for (HTREEITEM p = next(n, TVGN_CHILD); p; p = next(p, TVGN_NEXT)) add(p, 1);
  }
  return rows;
}

bool WindowTest::WaitText(int id, const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit,
                          std::string* last) {
  std::string seen;
  bool ok = Eventually(
      [&] {
        seen = Text(id);
        return pred(seen);
      },
      limit);
  // The last text is written out whether or not pred held, so callers can print it on failure.
  if (last) *last = seen;
  return ok;
}

bool WindowTest::WaitTextIs(int id, const std::string& want, std::chrono::milliseconds limit) {
  std::string seen;
  bool ok = WaitText(id, [&](const std::string& t) { return t == want; }, limit, &seen);
  if (!ok) ADD_FAILURE() << "control " << id << " reads \"" << seen << "\", not \"" << want << "\"";
  return ok;
}

bool WindowTest::WaitRows(const std::function<bool(const std::vector<Row>&)>& pred, std::chrono::milliseconds limit) {
  return Eventually([&] { return pred(Rows()); }, limit);
}

bool WindowTest::Select(const std::string& prefix) {
  for (const Row& r : Rows()) {
    if (!r.text.starts_with(prefix)) continue;
    ask(Control(kTree), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(r.item));
    return true;
  }
  return false;
}

void WindowTest::Click(int id) { PostMessageW(Control(id), BM_CLICK, 0, 0); }

// The ID goes in the low word with notification code 0, the form the window treats as a user
// command; posting returns at once, so a dialog the command opens never blocks the test thread.
void WindowTest::Command(int id) { PostMessageW(window, WM_COMMAND, static_cast<WPARAM>(id), 0); }

std::optional<std::string> WindowTest::AnswerMessageBox(std::chrono::milliseconds limit, int button) {
  HWND box = nullptr;
  Eventually(
      [&] {
        EnumThreadWindows(
            windowThread,
            [](HWND w, LPARAM p) -> BOOL {
              wchar_t cls[16] = {};
              GetClassNameW(w, cls, 16);
              // "#32770" is the standard dialog class that message boxes use; hidden ones are
              // skipped.
              if (std::wstring(cls) != L"#32770" || !IsWindowVisible(w)) return TRUE;
              *reinterpret_cast<HWND*>(p) = w;
              return FALSE;
            },
            reinterpret_cast<LPARAM>(&box));
        return box != nullptr;
      },
      limit);
  // The outcome of Eventually is not used; whether a box was found decides.
  if (!box) return std::nullopt;
  // The message is the box's static text (ID 0xFFFF).
  std::string text = windowText(GetDlgItem(box, 0xFFFF));
  // A WM_COMMAND carrying the button's ID closes the box as pressing that button would.
  PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(button), 0);
  return text;
}

bool WindowTest::Screenshot(const std::string& path) {
  // On top at the screen's corner, painted, then copied from the screen as the user sees it.
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_FRAME | RDW_UPDATENOW);
  // Gives the window thread time to finish painting before the screen is copied.
  std::this_thread::sleep_for(500ms);
  // The menu bar and the client area: without a window manager nobody draws the caption.
  RECT r{};
  GetClientRect(window, &r);
  MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&r), 2);
  MENUBARINFO bar{};
  bar.cbSize = sizeof bar;
  // Raising the top edge to the menu bar's top takes the menu into the copy.
  if (GetMenuBarInfo(window, OBJID_MENU, 0, &bar) && bar.rcBar.top < r.top) r.top = bar.rcBar.top;
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);

  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = h;  // bottom-up rows, as BMP files keep them
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  // BMP rows are padded to four bytes: w = 101 gives 303 bytes, rounded up to 304.
  const int stride = (w * 3 + 3) & ~3;
  std::vector<char> pixels(static_cast<size_t>(stride) * h);
  int got = GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  // The GDI objects are freed before this check, so a short copy still releases them.
  if (got != h) return false;

  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;  // "BM"
  // Pixels follow the two headers directly, so their offset is the size of both.
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&bi), sizeof bi);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  // The stream's state after the last write tells whether every write succeeded.
  return static_cast<bool>(out);
}

std::string WindowTest::ScreenshotDir() {
  const char* dir = std::getenv("CORVANE_SCREENSHOTS");
  return dir ? dir : "";
}

std::string WindowTest::Joined(const std::vector<Row>& rows) {
  std::string out;
  // Two spaces of indent per depth, for readable failure messages.
  for (const auto& r : rows) out += std::string(r.depth * 2, ' ') + r.text + "\n";
  return out;
}

}  // namespace corvane::desktop::testing
