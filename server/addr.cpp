#include "server/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace corvane::server {

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t v = 0;
  size_t pos = 0;
  for (int i = 0; i < 4; i++) {
    size_t end = i < 3 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(pos, end - pos);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || part.size() > 3 || ec != std::errc() || p != part.data() + part.size() || n > 255)
      return std::nullopt;
    v = v << 8 | n;
    pos = end + 1;
  }
  return v;
}

std::optional<HostPort> ParseHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (host.empty() || port.empty() || ec != std::errc() || p != port.data() + port.size() || n > 65535)
    return std::nullopt;
  return HostPort{std::string(host), static_cast<uint16_t>(n)};
}

bool IsEndpointLiteral(std::string_view text) {
  auto hp = ParseHostPort(text);
  if (!hp || hp->Port == 0) return false;
  bool bracketed = !text.empty() && text.front() == '[';
  if (!bracketed) return ParseIPv4(hp->Host).has_value();
  in6_addr a{};
  return inet_pton(AF_INET6, hp->Host.c_str(), &a) == 1;
}

std::string AddressKey(std::string_view ip) {
  in6_addr a{};
  std::string text(ip);
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return std::to_string(a.s6_addr[12]) + "." + std::to_string(a.s6_addr[13]) + "." +
                                       std::to_string(a.s6_addr[14]) + "." + std::to_string(a.s6_addr[15]);
  std::fill(a.s6_addr + 8, a.s6_addr + 16, 0);
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace corvane::server
