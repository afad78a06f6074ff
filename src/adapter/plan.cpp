/*
 * Turns a Network's ID, IP and Subnet strings into a Plan. IP and the subnet base are parsed into
 * 16-byte form, with plain IPv4 stored as IPv4-mapped IPv6, so both notations go through one path.
 * Both addresses must be IPv4-mapped. A prefix given in IPv6 form loses its first 96 bits. The
 * subnet is then masked, and the IP must fall inside it.
 */
#include "adapter/plan.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace corvane::adapter {
namespace {

using IP16 = std::array<uint8_t, 16>;
constexpr IP16 kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad, decimal, no leading zeros.
std::optional<IPv4> parseV4(std::string_view s) {
  IPv4 out{};
  for (int i = 0; i < 4; i++) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    // Each part must be 1–3 digits and at most 255. A leading zero is allowed only alone: "0"
    // passes, "01" fails.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Groups of up to four hex digits, one "::" at most, an optional dotted quad at the end.
std::optional<IP16> parseV6(std::string_view s) {
  IP16 out{};
  int n = 0, gap = -1;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (n == 16) return std::nullopt;
    if (s.find('.') != std::string_view::npos && s.find(':') == std::string_view::npos) {
      auto v4 = parseV4(s);
      // A dotted quad needs four free bytes, so it may start at byte 12 at the latest.
      if (!v4 || n > 12) return std::nullopt;
      for (uint8_t b : *v4) out[n++] = b;
      s = {};
      break;
    }
    size_t k = 0;
    int v = 0;
    for (; k < s.size() && k < 5 && hexValue(s[k]) >= 0; k++) v = v * 16 + hexValue(s[k]);
    if (k == 0 || k > 4) return std::nullopt;
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    s.remove_prefix(k);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    // A second ':' marks the gap at the current byte count. A single ':' left at the end of the
    // text is an error.
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;
    }
  }
  if (gap < 0) {
    if (n != 16) return std::nullopt;
    return out;
  }
  // A "::" must stand for at least one zero group, so it cannot appear in a full 16-byte address.
  if (n == 16) return std::nullopt;
  IP16 moved{};
  // The bytes after the gap move to the end. For "1::2", gap=2 and n=4, so bytes 2–3 go to 14–15
  // and 2–13 stay zero.
  int tail = n - gap;
  for (int i = 0; i < gap; i++) moved[i] = out[i];
  for (int i = 0; i < tail; i++) moved[16 - tail + i] = out[gap + i];
  return moved;
}

// Every address in its 16-byte form, IPv4 as IPv4-mapped IPv6.
std::optional<IP16> parseIP(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return parseV6(s);
  auto v4 = parseV4(s);
  if (!v4) return std::nullopt;
  IP16 out = kMappedPrefix;
  for (int i = 0; i < 4; i++) out[12 + i] = (*v4)[i];
  return out;
}

bool mapped(const IP16& ip) {
  for (int i = 0; i < 12; i++)
    if (ip[i] != kMappedPrefix[i]) return false;
  return true;
}

IPv4 lowFour(const IP16& ip) { return {ip[12], ip[13], ip[14], ip[15]}; }

IPv4 masked(const IPv4& ip, int bits) {
  IPv4 out{};
  for (int i = 0; i < 4; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    // Keeps the top `keep` bits of each byte. With bits=20, byte 2 gets keep=4 and mask 0xf0, and
    // byte 3 gets keep=0 and mask 0x00.
    out[i] = static_cast<uint8_t>(ip[i] & (0xff00 >> keep));
  }
  return out;
}

}  // namespace

std::string FormatIPv4(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

Result<Plan> PlanAdapter(const model::Network& network) {
  auto id = protocol::ParseID(network.ID);
  if (!id) return std::unexpected(id.error());
  Plan plan;
  plan.id = *id;
  plan.namePart = network.ID.substr(0, 8);

  std::string_view subnet = network.Subnet;
  size_t slash = subnet.find('/');
  auto ip = parseIP(network.IP);
  auto base = slash == std::string_view::npos ? std::nullopt : parseIP(subnet.substr(0, slash));
  std::string_view digits = slash == std::string_view::npos ? std::string_view{} : subnet.substr(slash + 1);
  // "/24" gives 24. Anything missing, longer than three characters, or holding a non-digit, such
  // as "/2a", leaves bits at -1.
  int bits = digits.empty() || digits.size() > 3 ? -1 : 0;
  for (char c : digits) bits = c >= '0' && c <= '9' && bits >= 0 ? bits * 10 + (c - '0') : -1;
  if (!ip || !base || bits < 0 || !mapped(*ip) || !mapped(*base)) return Fail(kBadAddressText);
  // A prefix written in IPv6 form counts its IPv4 part only.
  bool v6Form = subnet.substr(0, slash).find(':') != std::string_view::npos;
  if (bits > (v6Form ? 128 : 32)) return Fail(kBadAddressText);
  if (v6Form) bits = std::max(0, bits - 96);

  plan.ip = lowFour(*ip);
  plan.subnetBits = bits;
  plan.subnet = masked(lowFour(*base), bits);
  if (masked(plan.ip, bits) != plan.subnet) return Fail(kBadAddressText);
  return plan;
}

}  // namespace corvane::adapter
