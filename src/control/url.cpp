#include "control/url.h"

namespace corvane::control {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validHost(std::string_view h) {
  for (char c : h) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || isAlpha(c) || isDigit(c)) continue;  // non-ASCII: international names
    if (std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string URL::HostPort() const {
  std::string h = bracketed ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

Result<URL> ParseURL(std::string_view s) {
  const auto bad = [] { return Fail("invalid URL"); };
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return bad();

  URL u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return bad();
  for (size_t i = 1; i < colon; i++)
    if (!isAlpha(s[i]) && !isDigit(s[i]) && s[i] != '+' && s[i] != '-' && s[i] != '.') return bad();
  u.scheme = s.substr(0, colon);
  std::string_view rest = s.substr(colon + 1);

  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return bad();
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = rest.substr(slash);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUser = true;
    u.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      port = after.substr(1);
    }
    if (!ParseIPv6(host)) return bad();
    u.bracketed = true;
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port)
    if (!isDigit(c)) return bad();
  if (!port.empty() && (port.size() > 5 || std::stoul(std::string(port)) > 65535)) return bad();
  if (!u.bracketed && !validHost(host)) return bad();
  u.host = host;
  u.port = port;
  return u;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int filled = 0, gap = -1;  // bytes written; where "::" stands
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (filled == 16) return std::nullopt;
    // A dotted IPv4 tail fills the last four bytes.
    size_t end = s.find(':');
    std::string_view part = s.substr(0, end);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      auto v4 = ParseIPv4(part);
      if (!v4 || filled > 12) return std::nullopt;
      for (uint8_t b : *v4) out[filled++] = b;
      s = {};
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (!isHex(c)) return std::nullopt;
      v = v * 16 + (isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out[filled++] = static_cast<uint8_t>(v >> 8);
    out[filled++] = static_cast<uint8_t>(v);
    if (end == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(end + 1);
    if (s.starts_with(":")) {
      if (gap >= 0) return std::nullopt;
      gap = filled;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // trailing single ":"
    }
  }
  if (gap < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  if (filled == 16) return std::nullopt;
  // Move what follows "::" to the end.
  int tail = filled - gap;
  for (int i = 0; i < tail; i++) out[15 - i] = out[filled - 1 - i];
  for (int i = gap; i < 16 - tail; i++) out[i] = 0;
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = ParseIPv4(host)) return (*v4)[0] == 127;
  if (auto v6 = ParseIPv6(host)) {
    const auto& b = *v6;
    bool zero10 = true;
    for (int i = 0; i < 10; i++) zero10 = zero10 && b[i] == 0;
    if (!zero10) return false;
    if (b[10] == 0xFF && b[11] == 0xFF) return b[12] == 127;  // IPv4-mapped
    if (b[10] != 0 || b[11] != 0) return false;
    for (int i = 12; i < 15; i++)
      if (b[i] != 0) return false;
    return b[15] == 1;
  }
  return false;
}

}  // namespace corvane::control
