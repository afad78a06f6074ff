// Address texts of the command line and of the session announcement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::server {

// Dotted IPv4 without leading signs or extra parts; host byte order.
std::optional<uint32_t> ParseIPv4(std::string_view text);

struct HostPort {
  std::string Host;  // without brackets
  uint16_t Port = 0;
};
// "host:port" or "[v6]:port"; the port 0..65535.
std::optional<HostPort> ParseHostPort(std::string_view text);

// A UDP endpoint text as clients announce it: an IPv4 or bracketed IPv6 address literal and
// a port 1..65535.
bool IsEndpointLiteral(std::string_view text);

// The key that limits per source address count under: an IPv4 address as it is, an IPv6
// one by its /64 (what one subscriber usually has). Other text is its own key.
std::string AddressKey(std::string_view ip);

}  // namespace corvane::server
