/*
 * Rebuilds the network tree from u.views and keeps the header labels and the peer buttons in step
 * with it. Every rebuild deletes all rows and inserts them again, so row handles change each time.
 * u.items maps the current handles to their network and peer. Expansion and selection carry over
 * by ID, through u.expanded and the entry selected before the rebuild.
 */
#include "base/encoding.h"
#include "desktop/ui.h"

namespace corvane::desktop {
namespace {

HTREEITEM insertRow(HWND tree, HTREEITEM parent, const std::string& text) {
  std::wstring wide = Widen(text);
  TVINSERTSTRUCTW ins{};
  ins.hParent = parent;
  ins.hInsertAfter = TVI_LAST;
  ins.item.mask = TVIF_TEXT;
  // The tree copies the text during TVM_INSERTITEMW, so wide only has to live until the call
  // returns.
  ins.item.pszText = wide.data();
  return reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
}

bool isExpanded(HWND tree, HTREEITEM row) {
  TVITEMW item{};
  item.mask = TVIF_STATE;
  item.hItem = row;
  item.stateMask = TVIS_EXPANDED;
  SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  return (item.state & TVIS_EXPANDED) != 0;
}

// The header is refreshed every two seconds; an unchanged label is not repainted.
void setLabel(HWND label, const std::string& value) {
  if (label && text(label) != value) set(label, value);
}

}  // namespace

TreeEntry selectedEntry(const UI& u) {
  HWND tree = u.control(kTree);
  if (!tree) return {};
  auto row = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  auto it = u.items.find(row);
  // No selection and an unknown row both give an empty entry.
  return it == u.items.end() ? TreeEntry{} : it->second;
}

void renderTree(UI& u) {
  TreeEntry selected = selectedEntry(u);
  HWND tree = u.control(kTree);
  if (!tree) return;
  for (const auto& [row, entry] : u.items)
    if (entry.PeerID.empty()) u.expanded[entry.NetworkID] = isExpanded(tree, row);

  // Redraw is off during the rebuild so that the emptied tree does not flash.
  SendMessageW(tree, WM_SETREDRAW, FALSE, 0);
  SendMessageW(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
  u.items.clear();

  std::map<std::string, engine::PeerStatus> status;
  if (u.engine)
    for (auto& row : u.engine->Status()) status[row.Peer.ID] = std::move(row);
  const std::string self = deviceID(u);

  HTREEITEM candidate = nullptr;
  for (const auto& view : u.views) {
    const model::Network& n = view.Network;
    HTREEITEM netRow = insertRow(tree, TVI_ROOT, NetworkRowText(n, u.activeID, u.wanted));
    u.items[netRow] = {n.ID, ""};
    // Without a match, the first network row ends up selected.
    if (!candidate) candidate = netRow;
    const bool active = n.ID == u.activeID;
    for (const auto& p : view.Peers) {
      const engine::PeerStatus* route = nullptr;
      // Route status is shown only for peers of the active network, and only while an engine
      // exists.
      if (active)
        if (auto it = status.find(p.ID); it != status.end()) route = &it->second;
      HTREEITEM peerRow = insertRow(tree, netRow, PeerRowText(p, self, route));
      u.items[peerRow] = {n.ID, p.ID};
      if (selected.NetworkID == n.ID && selected.PeerID == p.ID) candidate = peerRow;
    }
    if (selected.NetworkID == n.ID && selected.PeerID.empty()) candidate = netRow;
    auto known = u.expanded.find(n.ID);
    // A network seen for the first time starts expanded.
    if (known == u.expanded.end() || known->second)
      SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(netRow));
  }
  if (candidate) SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(candidate));

  SendMessageW(tree, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(tree, nullptr, TRUE);
  ShowWindow(u.control(kEmptyText), u.views.empty() ? SW_SHOWNORMAL : SW_HIDE);
  header(u);
}

void header(UI& u) {
  store::Config config = u.store->Snapshot();
  setLabel(u.control(kDeviceLabel), config.DeviceName);
  setLabel(u.control(kStatusLabel), StatusLabelText(u.views, u.activeID, u.wanted, u.engine != nullptr));
  setLabel(u.control(kServerLabel), ServerLabelText(config.Server, u.api != nullptr));
  // A null window here would invalidate the whole screen.
  if (HWND sw = u.control(kSwitch)) InvalidateRect(sw, nullptr, TRUE);
  // Copy IP and Ping need a peer row; with a network row or nothing selected, both are disabled.
  const BOOL peer = selectedEntry(u).PeerID.empty() ? FALSE : TRUE;
  EnableWindow(u.control(kCopyIP), peer);
  EnableWindow(u.control(kPing), peer);
}

}  // namespace corvane::desktop
