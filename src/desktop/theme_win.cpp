/*
 * Turns the current palette into GDI brushes and uses them to paint window backgrounds, colour
 * static and edit controls, and draw the owner-drawn buttons. setTheme replaces the brushes and
 * repaints; the other functions only read u.palette and the brushes, answering WM_ERASEBKGND,
 * WM_CTLCOLOR* and WM_DRAWITEM from both window procedures.
 */
#include "base/encoding.h"
#include "desktop/ui.h"

namespace corvane::desktop {
namespace {

// These buttons get the panel brush as their face; every other owner-drawn button gets the field
// brush.
bool onPanel(int id) { return id == kSwitch || id == kCreate || id == kJoin || id == IDOK; }

}  // namespace

void setTheme(UI& u, const std::string& name) {
  HBRUSH oldBackground = u.backgroundBrush, oldPanel = u.panelBrush, oldField = u.fieldBrush;
  u.palette = PaletteFor(name);
  u.backgroundBrush = CreateSolidBrush(u.palette.Background);
  u.panelBrush = CreateSolidBrush(u.palette.Panel);
  u.fieldBrush = CreateSolidBrush(u.palette.Field);
  if (HWND tree = u.control(kTree)) {
    SendMessageW(tree, TVM_SETBKCOLOR, 0, static_cast<LPARAM>(u.palette.Background));
    SendMessageW(tree, TVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(u.palette.Text));
    SendMessageW(tree, TVM_SETLINECOLOR, 0, static_cast<LPARAM>(u.palette.Muted));
  }
  // Only now, when nothing on screen refers to them any more.
  for (HBRUSH b : {oldBackground, oldPanel, oldField})
    if (b) DeleteObject(b);
  // The redraw is synchronous and includes children, so each control asks for its colours again
  // and picks up the new brushes at once.
  if (u.window) RedrawWindow(u.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

void paintBackground(UI& u, HWND window, HDC dc) {
  RECT r{};
  GetClientRect(window, &r);
  FillRect(dc, &r, u.backgroundBrush);
  if (window == u.window) {
    // This is the header strip behind the switch and the three labels: 12 pixels in from each
    // side, and from 10 to 112 at 96 DPI.
    RECT panel{u.s(12), u.s(10), r.right - u.s(12), u.s(112)};
    FillRect(dc, &panel, u.panelBrush);
  }
}

HBRUSH colorControl(UI& u, UINT message, HDC dc, HWND control) {
  COLORREF background = u.palette.Background;
  HBRUSH brush = u.backgroundBrush;
  if (message == WM_CTLCOLOREDIT) {
    background = u.palette.Field;
    brush = u.fieldBrush;
  }
  int id = GetDlgCtrlID(control);
  // The header labels sit on that strip, so they take the panel colour whichever message asked.
  if (id == kDeviceLabel || id == kStatusLabel || id == kServerLabel) {
    background = u.palette.Panel;
    brush = u.panelBrush;
  }
  COLORREF textColor = u.palette.Text;
  if (id == kDeviceLabel || id == kStatusLabel) textColor = u.palette.Accent;
  else if (id == kHint || id == kServerLabel || id == kEmptyText) textColor = u.palette.Muted;
  SetTextColor(dc, textColor);
  // SetBkColor fills behind the text itself; the returned brush fills the rest of the control.
  SetBkColor(dc, background);
  return brush;
}

void drawButton(UI& u, const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  int id = static_cast<int>(item.CtlID);
  FillRect(dc, &r, onPanel(id) ? u.panelBrush : u.fieldBrush);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, (item.itemState & ODS_DISABLED) ? u.palette.Muted : u.palette.Text);
  HGDIOBJ oldFont = SelectObject(dc, u.font);
  constexpr UINT kCentred = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
  if (id == kSwitch) {
    COLORREF color = u.wanted ? u.palette.Accent : u.palette.Muted;
    HPEN pen = CreatePen(PS_SOLID, u.s(2), color);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, u.panelBrush);
    Ellipse(dc, r.left + 2, r.top + 2, r.right - 2, r.bottom - 2);
    SetTextColor(dc, color);
    DrawTextW(dc, u.wanted ? L"ON" : L"OFF", -1, &r, kCentred);
    // The pen is deselected before DeleteObject, since a pen still selected into a DC cannot be
    // deleted.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
  } else {
    std::wstring caption = Widen(text(item.hwndItem));
    DrawTextW(dc, caption.c_str(), -1, &r, kCentred);
  }
  SelectObject(dc, oldFont);
  if (item.itemState & ODS_FOCUS) DrawFocusRect(dc, &r);
}

}  // namespace corvane::desktop
