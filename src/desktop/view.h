// What the window shows, as plain data: the two palettes, the texts of the tree's rows and of
// the header. Portable, so it is tested natively as well as under Wine.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "model/records.h"

namespace corvane::desktop {

// Windows colour values (0x00BBGGRR).
struct Palette {
  uint32_t Background, Panel, Field, Text, Muted, Accent, Online;
  bool operator==(const Palette&) const = default;
};
Palette LightPalette();
Palette DarkPalette();
// "light" exactly gives the light palette; anything else the dark one.
Palette PaletteFor(std::string_view theme);

// The network row: name and at most one suffix (blocked, pending, connected).
std::string NetworkRowText(const model::Network& n, std::string_view activeID, bool wanted);
// "P2P" -> "напрямую", "Relay" -> "через сервер", "Offline" -> "не в сети", others unchanged.
std::string RouteWord(std::string_view route);
// A peer row: glyph, name, IP, "(этот компьютер)", and the route part when `status` is given.
std::string PeerRowText(const model::Peer& p, std::string_view deviceID, const engine::PeerStatus* status);
// The server label from Config.Server.
std::string ServerLabelText(std::string_view server, bool attached);
// The status label.
std::string StatusLabelText(const std::vector<model::NetworkView>& views, std::string_view activeID, bool wanted,
                            bool engineRunning);

}  // namespace corvane::desktop
