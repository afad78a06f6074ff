// The real window against corvane-server: attaching, the tree and header, the VPN switch,
// refreshes, stale results, closing with a running session, and the screenshots of docs/.
#include <cstring>

#include "control/endpoints.h"
#include "window_fixture.h"

namespace corvane::desktop::testing {
namespace {

// This computer (the window's device) and a network it owns (names are unique on the server,
// which every test of this program shares, so each test has names of its own);
// with a second member "Сервер-2" unless told otherwise.
class Window : public WindowTest {
 protected:
  void Prepare(const std::string& network, const std::string& theme = "dark", bool withPeer = true) {
    s = MakeStore("Ноутбук", theme);
    ASSERT_NO_FATAL_FAILURE(self.Connect(s, "Ноутбук"));
    net = self.Create(network);
    ASSERT_FALSE(net.ID.empty());
    if (withPeer) {
      ASSERT_NO_FATAL_FAILURE(peer.Connect("Сервер-2"));
      ASSERT_NO_FATAL_FAILURE(peer.Join(net.ID));
    }
    for (const auto& p : self.Members(net.ID)) ips[p.ID] = p.IP;
  }

  // The other computer owns the network and this one has joined it.
  void PrepareGuest(const std::string& network) {
    s = MakeStore("Ноутбук");
    ASSERT_NO_FATAL_FAILURE(self.Connect(s, "Ноутбук"));
    ASSERT_NO_FATAL_FAILURE(peer.Connect("Сервер-2"));
    net = peer.Create(network);
    ASSERT_FALSE(net.ID.empty());
    ASSERT_NO_FATAL_FAILURE(self.Join(net.ID));
    for (const auto& p : self.Members(net.ID)) ips[p.ID] = p.IP;
  }

  void BlockSelf() {
    auto st = control::BlockMember(TestContext(), *peer.api, net.ID, self.id);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Open and wait for the attach to have filled the tree.
  void OpenAttached(size_t rows) {
    ASSERT_NO_FATAL_FAILURE(Open(s));
    ASSERT_TRUE(WaitTextIs(kHint, "Подключение к серверу: готово", 30s));
    ASSERT_TRUE(WaitRows([&](const auto& r) { return r.size() == rows; })) << Joined(Rows());
  }

  // Both computers in the network, the window open, its switch pressed and the VPN on.
  void SwitchedOn(const std::string& network, const std::string& theme = "dark") {
    ASSERT_NO_FATAL_FAILURE(Prepare(network, theme));
    ASSERT_NO_FATAL_FAILURE(peer.Start(net.ID));
    ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
    ASSERT_TRUE(Select(net.Name));
    Click(kSwitch);
    ASSERT_TRUE(WaitTextIs(kStatusLabel, ips[self.id] + "  ·  В сети", 30s));
  }

  // The server's word on whether a device has a session now, as the other member sees it.
  bool Online(const std::string& device) {
    for (const auto& p : peer.Members(net.ID))
      if (p.ID == device) return p.Online;
    return false;
  }

  std::string ServerText() const { return url.substr(url.find("://") + 3); }

  std::shared_ptr<store::Store> s;
  Computer self, peer;
  model::Network net;
  std::map<std::string, std::string> ips;
};

TEST_F(Window, AttachFillsTreeAndHeader) {
  ASSERT_NO_FATAL_FAILURE(Prepare("Бюро"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));

  auto rows = Rows();
  EXPECT_EQ(rows[0].depth, 0);
  EXPECT_EQ(rows[0].text, net.Name);
  EXPECT_EQ(rows[1].depth, 1);
  EXPECT_EQ(rows[1].text, "○  Ноутбук    " + ips[self.id] + "  (этот компьютер)");
  EXPECT_EQ(rows[2].text, "○  Сервер-2    " + ips[peer.id]);
  EXPECT_EQ(Text(kDeviceLabel), "Ноутбук");
  EXPECT_EQ(Text(kStatusLabel), "VPN отключён");
  EXPECT_EQ(Text(kServerLabel), ServerText());
  EXPECT_FALSE(IsWindowVisible(Control(kEmptyText)));
  // The first network is selected, so the peer buttons are off.
  EXPECT_FALSE(IsWindowEnabled(Control(kCopyIP)));
  ASSERT_TRUE(Select("●  Сервер-2") || Select("○  Сервер-2"));
  EXPECT_TRUE(Eventually([&] { return IsWindowEnabled(Control(kCopyIP)) != FALSE; }));
}

TEST_F(Window, SwitchTurnsTheSelectedNetworkOnAndOff) {
  ASSERT_NO_FATAL_FAILURE(SwitchedOn("Лаборатория"));
  EXPECT_TRUE(WaitRows([&](const auto& r) { return r[0].text == net.Name + " · подключена"; })) << Joined(Rows());
  // The other member is reached directly or through the relay, with a measured latency.
  EXPECT_TRUE(WaitRows(
      [&](const auto& r) {
        for (const auto& row : r)
          if (row.text.starts_with("●  Сервер-2    " + ips[peer.id] + "  · ") && row.text.ends_with(" мс") &&
              (row.text.find("напрямую") != std::string::npos || row.text.find("через сервер") != std::string::npos))
            return true;
        return false;
      },
      30s))
      << Joined(Rows());
  EXPECT_TRUE(Eventually([&] { return Online(self.id); }));
  auto config = s->Snapshot();
  EXPECT_TRUE(config.AutoConnect);
  EXPECT_EQ(config.NetworkID, net.ID);

  Click(kSwitch);
  ASSERT_TRUE(WaitTextIs(kStatusLabel, "VPN отключён"));
  EXPECT_TRUE(WaitRows([&](const auto& r) { return r[0].text == net.Name; })) << Joined(Rows());
  EXPECT_FALSE(s->Snapshot().AutoConnect);
  // The connect task closed its engine, which released the session.
  EXPECT_TRUE(Eventually([&] { return !Online(self.id); }));
}

TEST_F(Window, AMemberWhoJoinsShowsAfterARefresh) {
  ASSERT_NO_FATAL_FAILURE(Prepare("Дача", "dark", false));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(2));

  Computer tablet;
  ASSERT_NO_FATAL_FAILURE(tablet.Connect("Планшет"));
  ASSERT_NO_FATAL_FAILURE(tablet.Join(net.ID));
  Command(kRefresh);
  // The window's own refresh every 16 s brings it too.
  EXPECT_TRUE(WaitRows(
      [](const auto& r) { return r.size() == 3 && r[2].text.starts_with("○  Планшет    "); }, 25s))
      << Joined(Rows());
}

// On and at once off again: the task's late results are dropped, no engine shows, and the
// task, if it got a session at all, releases it.
TEST_F(Window, QuickOffDropsTheConnectTasksResults) {
  ASSERT_NO_FATAL_FAILURE(Prepare("Студия"));
  ASSERT_NO_FATAL_FAILURE(peer.Start(net.ID));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  ASSERT_TRUE(Select(net.Name));

  Click(kSwitch);
  Click(kSwitch);
  std::string seen;
  EXPECT_FALSE(WaitText(
      kStatusLabel, [](const std::string& t) { return t != "VPN отключён"; }, 6s, &seen))
      << seen;
  EXPECT_EQ(Rows()[0].text, net.Name);
  EXPECT_FALSE(Online(self.id));
  EXPECT_FALSE(s->Snapshot().AutoConnect);
}

// The owner blocked this computer after the window loaded the list: the start is refused with
// 403, which is not retried; the VPN goes off and the saved choice stays.
TEST_F(Window, RefusedStartIsNotRetried) {
  ASSERT_NO_FATAL_FAILURE(PrepareGuest("Веранда"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  ASSERT_TRUE(Select(net.Name));
  ASSERT_NO_FATAL_FAILURE(BlockSelf());

  Click(kSwitch);
  ASSERT_TRUE(WaitTextIs(kHint, "Доступ к сети заблокирован владельцем"));
  EXPECT_TRUE(WaitTextIs(kStatusLabel, "VPN отключён"));
  // A retry would switch the state back to "Подключение…" within 2 s.
  std::string seen;
  EXPECT_FALSE(WaitText(
      kStatusLabel, [](const std::string& t) { return t != "VPN отключён"; }, 5s, &seen))
      << seen;
  EXPECT_TRUE(s->Snapshot().AutoConnect);
}

// A refresh that finds the running network blocked switches it off for good.
TEST_F(Window, RefreshFindsAccessRevoked) {
  ASSERT_NO_FATAL_FAILURE(PrepareGuest("Терраса"));
  ASSERT_NO_FATAL_FAILURE(OpenAttached(3));
  ASSERT_TRUE(Select(net.Name));
  Click(kSwitch);
  ASSERT_TRUE(WaitTextIs(kStatusLabel, ips[self.id] + "  ·  В сети", 30s));

  ASSERT_NO_FATAL_FAILURE(BlockSelf());
  Command(kRefresh);
  EXPECT_TRUE(WaitTextIs(kHint, "Доступ к сети прекращён"));
  EXPECT_TRUE(WaitTextIs(kStatusLabel, "VPN отключён"));
  EXPECT_FALSE(s->Snapshot().AutoConnect);
  EXPECT_TRUE(Eventually([&] { return !Online(self.id); }));
}

// Closing waits for the connect task, which releases the session before Run returns; the
// saved choice stays, so the next start switches the network on again.
TEST_F(Window, ClosingWaitsForTheSessionAndTheNextStartResumesIt) {
  ASSERT_NO_FATAL_FAILURE(SwitchedOn("Ателье"));
  ASSERT_TRUE(Eventually([&] { return Online(self.id); }));

  Close();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().Text();
  EXPECT_FALSE(Online(self.id)) << "the session outlived the window";
  EXPECT_TRUE(s->Snapshot().AutoConnect);

  ASSERT_NO_FATAL_FAILURE(Open(s));
  EXPECT_TRUE(WaitTextIs(kStatusLabel, ips[self.id] + "  ·  В сети", 40s));
}

// The colour under a point of the window's client area, as on screen.
COLORREF ScreenPixel(HWND w, POINT p) {
  MapWindowPoints(w, nullptr, &p, 1);
  HDC screen = GetDC(nullptr);
  COLORREF c = GetPixel(screen, p.x, p.y);
  ReleaseDC(nullptr, screen);
  return c;
}

// The connected window in each theme with a selected peer row; the rows stay readable: the
// selected one on Accent, the others on the tree's Background. Kept as docs/ pictures when
// the run asks for them.
TEST_F(Window, Screenshots) {
  for (std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    ASSERT_NO_FATAL_FAILURE(SwitchedOn(theme == "dark" ? "Офис" : "Дом", theme));
    ASSERT_TRUE(WaitRows(
        [](const auto& r) { return r.size() == 3 && r[2].text.ends_with(" мс"); }, 30s))
        << Joined(Rows());
    ASSERT_TRUE(Select("●  Сервер-2"));
    ASSERT_TRUE(Eventually([&] { return IsWindowEnabled(Control(kPing)) != FALSE; }));

    // Text rectangles of the selected row and of this computer's row; a corner of each is
    // label background, not glyph.
    HWND tree = Control(kTree);
    auto labelCorner = [&](HTREEITEM h) {
      RECT r{};
      std::memcpy(&r, &h, sizeof h);  // TVM_GETITEMRECT takes the item in the rectangle
      SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r));
      return POINT{r.left + 1, r.top + 1};
    };
    auto selected = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    auto own = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_PREVIOUS,
                                                        reinterpret_cast<LPARAM>(selected)));
    ASSERT_TRUE(selected && own);
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    std::this_thread::sleep_for(500ms);
    Palette palette = PaletteFor(theme);
    EXPECT_EQ(ScreenPixel(tree, labelCorner(selected)), palette.Accent);
    EXPECT_EQ(ScreenPixel(tree, labelCorner(own)), palette.Background);

    if (auto dir = ScreenshotDir(); !dir.empty()) {
      HDC screen = GetDC(nullptr);
      int dpi = GetDeviceCaps(screen, LOGPIXELSX);
      ReleaseDC(nullptr, screen);
      std::string path = dir + "/window-" + theme + "-" + std::to_string(dpi) + ".bmp";
      EXPECT_TRUE(Screenshot(path)) << path;
    }
    Close();
    peer.Stop();
    self.Reset();
    peer.Reset();
  }
}

}  // namespace
}  // namespace corvane::desktop::testing
