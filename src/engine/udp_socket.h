// UDP over IPv4 for the engine: the one socket that carries peers, the relay and STUN, the
// name resolution of "host:port" texts, and the local address toward a host.
// One implementation per system (udp_socket_posix.cpp, udp_socket_win.cpp).
//
// Threads: one thread receives while others send; Close may come from any thread and wakes
// a blocked Receive, which then fails. Sends never report anything.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::engine {

struct UDPAddress {
  std::array<uint8_t, 4> IP{};
  uint16_t Port = 0;
  std::string String() const;  // "a.b.c.d:port"
  bool operator==(const UDPAddress&) const = default;
};

// Resolves "host:port" (host a name or an IPv4 literal) to an IPv4 address, like "udp4":
// names are looked up and the first IPv4 answer is taken. Errors carry the resolver's text.
Result<UDPAddress> ResolveUDP4(std::string_view hostPort);

// The local IP address (text) that the system would use to reach host:port, found with a
// connected UDP socket that sends nothing. IPv6 addresses come without brackets.
Result<std::string> LocalAddressToward(const std::string& host, uint16_t port);

class UDPSocket {
 public:
  // Bound to 0.0.0.0 with a port the system picks; a 4 MiB receive buffer is asked for (a
  // refusal is ignored); ICMP unreachable errors provoked by earlier sends are never
  // reported to Receive.
  static Result<std::unique_ptr<UDPSocket>> Open();
  virtual ~UDPSocket() = default;

  virtual uint16_t LocalPort() const = 0;
  // The next datagram that fits in buf, with its sender. Longer datagrams are skipped
  // silently. Fails only when the socket was closed (or is broken beyond use).
  virtual Result<size_t> Receive(std::span<uint8_t> buf, UDPAddress& from) = 0;
  // Like Receive, but also takes the datagrams already waiting, up to bufs.size(): sizes[i]
  // and from[i] describe bufs[i], and a size of 0 marks a slot to skip. Returns how many
  // slots were used (at least one). Systems without a batch call take one datagram.
  virtual Result<size_t> ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      std::span<UDPAddress> from) {
    auto n = Receive(bufs[0], from[0]);
    if (!n) return std::unexpected(n.error());
    sizes[0] = *n;
    return size_t{1};
  }
  virtual void SendTo(ByteView datagram, const UDPAddress& to) = 0;
  // Idempotent; wakes a blocked Receive.
  virtual void Close() = 0;
};

}  // namespace corvane::engine
