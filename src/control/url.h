// A strict reader of absolute URLs and IP address literals, enough for server addresses,
// request URLs and proxy settings. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::control {

struct URL {
  std::string scheme;        // as written
  bool hasUser = false;      // an "@" in the authority, even with nothing before it
  std::string user;          // user information, still escaped
  std::string host;          // without the brackets of an IPv6 literal
  std::string port;          // digits, or empty
  bool bracketed = false;    // the host was written as "[...]"
  std::string path;          // as written, escapes kept
  std::string query;         // after "?", without it
  std::string fragment;      // after "#", without it

  // host[:port] as it appears in the URL (brackets restored).
  std::string HostPort() const;
};

// "scheme://[user@]host[:port][/path][?query][#fragment]". Refuses control characters,
// a missing scheme or authority, bad host characters and a non-numeric port.
Result<URL> ParseURL(std::string_view text);

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s);
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s);
// "localhost", 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackHost(std::string_view host);

}  // namespace corvane::control
