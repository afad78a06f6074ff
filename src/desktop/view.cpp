/*
 * Turns model records and engine status into the window's colours and row and label texts, keeping
 * no state between calls. Each function maps its arguments straight to a value. PeerRowText calls
 * RouteWord to turn an engine route word into its display text. The palettes are fixed values
 * built anew on each call.
 */
#include "desktop/view.h"

#include <string>

namespace corvane::desktop {

Palette LightPalette() {
  return {0x00F9F6F4, 0x00F1EBE5, 0x00FFFFFF, 0x0037281B, 0x007C6956, 0x00907500, 0x003F8012};
}

Palette DarkPalette() {
  return {0x0022170F, 0x003D2E22, 0x00523E2B, 0x00FAF4EE, 0x00BDAA97, 0x00DED141, 0x0074DC5E};
}

// The comparison is exact and case-sensitive, so "Light" or an empty theme gets the dark palette.
Palette PaletteFor(std::string_view theme) { return theme == "light" ? LightPalette() : DarkPalette(); }

std::string NetworkRowText(const model::Network& n, std::string_view activeID, bool wanted) {
  std::string row = n.Name;
  // Only the first matching suffix is added: blocked beats pending, and pending beats connected. A
  // blocked network that is also the active one shows only the blocked suffix. Connected needs
  // both wanted and an ID equal to activeID.
  if (n.Blocked) row += " · заблокирована";
  else if (n.Status == "pending") row += " · ожидает принятия";
  else if (wanted && n.ID == activeID) row += " · подключена";
  return row;
}

std::string RouteWord(std::string_view route) {
  if (route == "P2P") return "напрямую";
  if (route == "Relay") return "через сервер";
  if (route == "Offline") return "не в сети";
  return std::string(route);
}

std::string PeerRowText(const model::Peer& p, std::string_view deviceID, const engine::PeerStatus* status) {
  // A pending peer gets the pending glyph whatever its Online flag says.
  std::string glyph = p.Status == "pending" ? "◷" : p.Online ? "●" : "○";
  std::string row = glyph + "  " + p.Name + "    " + p.IP;
  if (p.ID == deviceID) row += "  (этот компьютер)";
  if (status) {
    row += "  · " + RouteWord(status->Route);
    // A latency of -1 means unknown and leaves out the milliseconds part, while 0 is still shown
    // as "0 мс".
    if (status->Latency >= 0) row += " · " + std::to_string(status->Latency) + " мс";
  }
  return row;
}

std::string ServerLabelText(std::string_view server, bool attached) {
  if (server.starts_with("https://")) server.remove_prefix(8);
  if (server.starts_with("http://")) server.remove_prefix(7);
  if (server.empty()) return "Укажите домен сервера";
  std::string label(server);
  if (!attached) label += " · нет подключения";
  return label;
}

std::string StatusLabelText(const std::vector<model::NetworkView>& views, std::string_view activeID, bool wanted,
                            bool engineRunning) {
  std::string label = wanted ? "Подключение…" : "VPN отключён";
  if (engineRunning) {
    // The status text is replaced only while the engine runs, and the last view whose network ID
    // matches activeID wins.
    for (const auto& v : views)
      if (v.Network.ID == activeID) label = v.Network.IP + "  ·  В сети";
  }
  return label;
}

}  // namespace corvane::desktop
