/*
 * Formats IPv4 endpoints as "a.b.c.d:port" and splits "host:port" text with a checked port for
 * name resolution.
 */
#include <string>

#include "engine/internal.h"
#include "engine/udp_socket.h"

namespace corvane::engine {

std::string UDPAddress::String() const {
  return std::to_string(IP[0]) + "." + std::to_string(IP[1]) + "." + std::to_string(IP[2]) + "." +
         std::to_string(IP[3]) + ":" + std::to_string(Port);
}

// "host:port" split at the last colon; the port must be decimal.
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view hostPort) {
  // Brackets around the host are removed. The port must be 1 to 5 digits and at most 65535, so
  // stoul cannot throw. "[::1]:53" gives ::1 and 53, "h:70000" and "h:" fail, and ":53" lacks a
  // host.
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return Fail("address " + std::string(hostPort) + ": missing port");
  std::string host(hostPort.substr(0, colon)), port(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535) return Fail("address " + std::string(hostPort) + ": invalid port");
  if (host.empty()) return Fail("address " + std::string(hostPort) + ": missing host");
  return std::pair{host, port};
}

}  // namespace corvane::engine
