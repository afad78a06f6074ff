// What the window shows: palettes, the tree's row texts and the header's texts.
#include <gtest/gtest.h>

#include "desktop/view.h"

namespace corvane::desktop {
namespace {

// Only the exact lowercase word selects the light palette; case, a trailing space, empty and any
// other word all fall back to dark. The literal colour checks pin a few fields of each palette.
TEST(View, PaletteForChoosesLightOnlyForTheExactWord) {
  EXPECT_EQ(PaletteFor("light"), LightPalette());
  for (std::string_view theme : {"dark", "", "Light", "LIGHT", "light ", "blue"})
    EXPECT_EQ(PaletteFor(theme), DarkPalette()) << theme;
  Palette light = LightPalette(), dark = DarkPalette();
  EXPECT_EQ(light.Background, 0x00F9F6F4u);
  EXPECT_EQ(light.Online, 0x003F8012u);
  EXPECT_EQ(dark.Panel, 0x003D2E22u);
  EXPECT_EQ(dark.Accent, 0x00DED141u);
}

// Every case shares the name and IP; only ID, blocked flag and status vary.
model::Network network(std::string id, bool blocked, std::string status) {
  model::Network n;
  n.ID = std::move(id);
  n.Name = "Дом";
  n.Blocked = blocked;
  n.Status = std::move(status);
  n.IP = "10.8.0.2";
  return n;
}

// The cases fix the order: blocked beats pending, pending beats connected; an approved network
// keeps its bare name when not wanted or when another network is active.
TEST(View, NetworkRowTakesTheFirstSuffixThatApplies) {
  struct Case {
    bool blocked;
    std::string status, active;
    bool wanted;
    std::string want;
  } cases[] = {
      {false, "approved", "", false, "Дом"},
      {true, "pending", "n1", true, "Дом · заблокирована"},
      {false, "pending", "n1", true, "Дом · ожидает принятия"},
      {false, "approved", "n1", true, "Дом · подключена"},
      {false, "approved", "n1", false, "Дом"},
      {false, "approved", "n2", true, "Дом"},
      {false, "Pending", "", false, "Дом"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkRowText(network("n1", c.blocked, c.status), c.active, c.wanted), c.want) << c.want;
}

// Only the exact words P2P, Relay and Offline are translated; any other string, including
// lowercase "p2p" and empty, passes through unchanged.
TEST(View, RouteWords) {
  for (auto [route, want] : std::vector<std::pair<std::string, std::string>>{{"P2P", "напрямую"},
                                                                             {"Relay", "через сервер"},
                                                                             {"Offline", "не в сети"},
                                                                             {"Подключение", "Подключение"},
                                                                             {"Это устройство", "Это устройство"},
                                                                             {"p2p", "p2p"},
                                                                             {"", ""}})
    EXPECT_EQ(RouteWord(route), want) << route;
}

// The glyph depends on status first: pending shows ◷ whether online or not; approved shows ●
// online and ○ offline.
TEST(View, PeerRowGlyphOwnMarkRouteAndLatency) {
  auto peer = [](std::string id, bool online, std::string status) {
    model::Peer p;
    p.ID = std::move(id);
    p.Name = "ноутбук";
    p.IP = "10.8.0.3";
    p.Online = online;
    p.Status = std::move(status);
    return p;
  };
  auto row = [](std::string route, int64_t latency) {
    engine::PeerStatus s;
    s.Route = std::move(route);
    s.Latency = latency;
    return s;
  };
  // A latency of -1 drops the latency part, as the relay case shows, while 0 is still printed as
  // "0 мс".
  engine::PeerStatus p2p = row("P2P", 12), relayUnknown = row("Relay", -1), self = row("Это устройство", 0);
  struct Case {
    model::Peer p;
    const engine::PeerStatus* status;
    std::string want;
  } cases[] = {
      {peer("d2", true, "approved"), nullptr, "●  ноутбук    10.8.0.3"},
      {peer("d2", false, "approved"), nullptr, "○  ноутбук    10.8.0.3"},
      {peer("d2", true, "pending"), nullptr, "◷  ноутбук    10.8.0.3"},
      {peer("d2", false, "pending"), nullptr, "◷  ноутбук    10.8.0.3"},
      {peer("d2", true, "approved"), &p2p, "●  ноутбук    10.8.0.3  · напрямую · 12 мс"},
      {peer("d2", true, "approved"), &relayUnknown, "●  ноутбук    10.8.0.3  · через сервер"},
      {peer("me", true, "approved"), nullptr, "●  ноутбук    10.8.0.3  (этот компьютер)"},
      {peer("me", true, "approved"), &self, "●  ноутбук    10.8.0.3  (этот компьютер)  · Это устройство · 0 мс"},
  };
  // The device ID "me" marks the peer rows whose ID equals it as this computer's.
  for (const auto& c : cases) EXPECT_EQ(PeerRowText(c.p, "me", c.status), c.want);
  // Before the device is known no row is this computer's.
  EXPECT_EQ(PeerRowText(peer("", true, "approved"), "x", nullptr), "●  ноутбук    10.8.0.3");
}

TEST(View, ServerLabelDropsTheSchemeAndSaysWhenNotAttached) {
  struct Case {
    std::string server;
    bool attached;
    std::string want;
  } cases[] = {
      {"", false, "Укажите домен сервера"},
      {"", true, "Укажите домен сервера"},
      {"https://", false, "Укажите домен сервера"},
      {"https://vpn.example.org", true, "vpn.example.org"},
      {"https://vpn.example.org", false, "vpn.example.org · нет подключения"},
      {"http://127.0.0.1:8080", true, "127.0.0.1:8080"},
      {"https://http://x", true, "x"},
      {"HTTPS://x", true, "HTTPS://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerLabelText(c.server, c.attached), c.want) << c.server;
}

TEST(View, StatusLabel) {
  std::vector<model::NetworkView> views{{network("n1", false, "approved"), {}},
                                        {network("n2", false, "approved"), {}}};
  // A distinct IP on the second network shows that the online text takes the active network's
  // address, not the first one's.
  views[1].Network.IP = "10.9.0.7";
  struct Case {
    std::string active;
    bool wanted, running;
    std::string want;
  } cases[] = {
      {"", false, false, "VPN отключён"},
      {"n2", true, false, "Подключение…"},
      {"n2", true, true, "10.9.0.7  ·  В сети"},
      {"n3", true, true, "Подключение…"},
      {"n1", false, true, "10.8.0.2  ·  В сети"},
  };
  // Wanted but not running, or running with an active ID not in the list, reads as connecting;
  // running with a listed active network shows its IP even when not wanted.
  for (const auto& c : cases) EXPECT_EQ(StatusLabelText(views, c.active, c.wanted, c.running), c.want) << c.want;
}

}  // namespace
}  // namespace corvane::desktop
