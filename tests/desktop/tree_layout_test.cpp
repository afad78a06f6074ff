// The network tree across rebuilds, the empty list, and the main window's layout, against
// corvane-server.
#include "actions/actions.h"
#include "window_fixture.h"

namespace corvane::desktop::testing {
namespace {

// Helpers that read the live tree and the main window's geometry with window messages; every call
// sees the tree as the window thread has last rebuilt it, so handles must be fetched again after a
// refresh.
class TreeAndLayout : public WindowTest {
 protected:
  // Matching by prefix finds a network whose row carries a state suffix; returns null when no row
  // matches.
  HTREEITEM row(const std::string& prefix) const {
    for (const auto& r : Rows())
      if (r.text.starts_with(prefix)) return r.item;
    return nullptr;
  }
  // TVM_GETITEMSTATE reports only the bits named in its mask, so the result is masked again and
  // tested against zero to give a bool.
  bool expanded(HTREEITEM item) const {
    return (SendMessageW(Control(kTree), TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_EXPANDED) &
            TVIS_EXPANDED) != 0;
  }
  // The caret item is the selection; its text is looked up among Rows, so an empty string means
  // nothing is selected.
  std::string selectedText() const {
    auto caret = reinterpret_cast<HTREEITEM>(SendMessageW(Control(kTree), TVM_GETNEXTITEM, TVGN_CARET, 0));
    for (const auto& r : Rows())
      if (r.item == caret) return r.text;
    return {};
  }
  // A control's rectangle in the main window's client area.
  RECT place(int id) const {
    RECT r{};
    GetWindowRect(Control(id), &r);
    // GetWindowRect gives screen coordinates; mapping the RECT as two POINTs from the screen
    // (null) into the window turns them into client coordinates, the frame the layout cases use.
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  // Scales a 96-DPI length to the screen's DPI, never below 96: at 144 DPI s(12) = 12*144/96 = 18,
  // at 72 DPI it stays 12. Division truncates, and every expected rectangle is built from the same
  // truncated values.
  static int s(int n) {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return n * (dpi < 96 ? 96 : dpi) / 96;
  }
};

// Network names are unique on the server that all the window tests share.
TEST_F(TreeAndLayout, RebuildKeepsCollapsedRowsAndTheSelectedPeerByID) {
  auto s = MakeStore("Ноутбук");
  Computer self, printer;
  // Self takes the window's store, so it registers the very device the window shows as this
  // computer; printer has a store of its own.
  ASSERT_NO_FATAL_FAILURE(self.Connect(s, "Ноутбук"));
  model::Network cedar = self.Create("Кедр");
  ASSERT_FALSE(self.Create("Клён").ID.empty());
  ASSERT_NO_FATAL_FAILURE(printer.Connect("Принтер"));
  ASSERT_NO_FATAL_FAILURE(printer.Join(cedar.ID));
  ASSERT_NO_FATAL_FAILURE(Open(s));
  // Five rows: Кедр with self and printer, and Клён with self; the first attach gets a longer
  // limit.
  ASSERT_TRUE(WaitRows([](const auto& r) { return r.size() == 5; }, 30s)) << Joined(Rows());

  ASSERT_TRUE(Select("○  Принтер"));
  SendMessageW(Control(kTree), TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(row("Клён")));
  ASSERT_FALSE(expanded(row("Клён")));
  // The new network adds its own row and self's, giving 7, and it starts expanded because no
  // earlier state exists for it.
  ASSERT_FALSE(self.Create("Ясень").ID.empty());
  Command(kRefresh);
  ASSERT_TRUE(WaitRows([](const auto& r) { return r.size() == 7; })) << Joined(Rows());

  EXPECT_FALSE(expanded(row("Клён")));
  EXPECT_TRUE(expanded(row("Кедр")));
  EXPECT_TRUE(expanded(row("Ясень")));  // listed for the first time
  // The selection is restored by the peer's ID, not by row position, even though the rows moved.
  EXPECT_TRUE(selectedText().starts_with("○  Принтер")) << selectedText();
  EXPECT_TRUE(IsWindowEnabled(Control(kCopyIP)));
  EXPECT_TRUE(IsWindowEnabled(Control(kPing)));

  // The selected peer leaves: the first network row is selected instead.
  ASSERT_TRUE(actions::Leave(TestContext(), *printer.api, cedar.ID));
  Command(kRefresh);
  // With the printer gone Кедр has only self, leaving 6 rows; the buttons are polled because they
  // follow the selection change.
  ASSERT_TRUE(WaitRows([](const auto& r) { return r.size() == 6; })) << Joined(Rows());
  EXPECT_EQ(selectedText(), Rows()[0].text);
  EXPECT_TRUE(Eventually([&] { return !IsWindowEnabled(Control(kCopyIP)) && !IsWindowEnabled(Control(kPing)); }));
}

TEST_F(TreeAndLayout, EmptyListAndPlacesAfterAResize) {
  ASSERT_NO_FATAL_FAILURE(Open(MakeStore("Пустой")));
  ASSERT_TRUE(WaitTextIs(kHint, "Подключение к серверу: готово", 30s));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(IsWindowVisible(Control(kEmptyText)));
  EXPECT_EQ(Text(kEmptyText), "Сетей пока нет. Создайте свою или присоединитесь к существующей.");
  EXPECT_FALSE(IsWindowEnabled(Control(kCopyIP)));
  EXPECT_FALSE(IsWindowEnabled(Control(kPing)));

  // Sets the outer size; the layout is checked against the client area that remains inside the
  // frame.
  SetWindowPos(window, nullptr, 0, 0, s(520), s(640), SWP_NOMOVE | SWP_NOZORDER);
  RECT client{};
  GetClientRect(window, &client);
  // m is the margin, b the width inside both margins, c the width of each of the two side-by-side
  // buttons. With a client width of 504 at 96 DPI: b = 480, c = (480-12)/2 = 234, so Create spans
  // 12..246 and Join 258..492, ending a margin from the right edge.
  const int W = client.right, H = client.bottom, m = s(12), b = W - 2 * m, c = (b - m) / 2;
  struct Case {
    int id;
    RECT want;
  } cases[] = {
      {kSwitch, {s(22), s(22), s(22) + s(64), s(22) + s(64)}},
      {kDeviceLabel, {s(100), s(20), W - s(25), s(20) + s(26)}},
      {kStatusLabel, {s(100), s(48), W - s(25), s(48) + s(26)}},
      {kServerLabel, {s(100), s(77), W - s(25), s(77) + s(26)}},
      {kCreate, {m, s(124), m + c, s(124) + s(34)}},
      {kJoin, {2 * m + c, s(124), 2 * m + 2 * c, s(124) + s(34)}},
      {kTree, {m, s(170), m + b, s(170) + H - s(270)}},
      {kEmptyText, {s(28), s(186), W - s(28), s(186) + s(58)}},
      {kCopyIP, {m, H - s(88), m + s(176), H - s(88) + s(32)}},
      {kPing, {m + s(188), H - s(88), m + s(188) + s(80), H - s(88) + s(32)}},
      {kHint, {m, H - s(48), m + b, H - s(48) + s(42)}},
  };
  // Each edge is compared on its own so a failure names the control ID and the edge that moved.
  for (const auto& k : cases) {
    RECT got = place(k.id);
    EXPECT_EQ(got.left, k.want.left) << k.id;
    EXPECT_EQ(got.top, k.want.top) << k.id;
    EXPECT_EQ(got.right, k.want.right) << k.id;
    EXPECT_EQ(got.bottom, k.want.bottom) << k.id;
  }

  MINMAXINFO limits{};
  // Sent with a zeroed structure, so the minimum track size read back is whatever the window's
  // handler wrote.
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, s(410));
  EXPECT_EQ(limits.ptMinTrackSize.y, s(500));
}

TEST_F(TreeAndLayout, CommandsWithANotificationCodeAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(Open(MakeStore("Кнопки")));
  ASSERT_TRUE(WaitTextIs(kHint, "Подключение к серверу: готово", 30s));
  // A nonzero notification code in the high word must not run the command; code 0 (BN_CLICKED)
  // must, and the dialog's window class shows it opened.
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(kCreate, BN_SETFOCUS), reinterpret_cast<LPARAM>(Control(kCreate)));
  EXPECT_EQ(FindWindowW(L"CorvaneDialogV2", nullptr), nullptr);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(kCreate, 0), reinterpret_cast<LPARAM>(Control(kCreate)));
  EXPECT_NE(FindWindowW(L"CorvaneDialogV2", nullptr), nullptr);
}

}  // namespace
}  // namespace corvane::desktop::testing
