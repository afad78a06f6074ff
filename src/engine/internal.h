// Helpers shared by the engine's files; not part of its interface.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/udp_socket.h"

namespace corvane::engine {

using IPv4Bytes = std::array<uint8_t, 4>;

inline constexpr std::chrono::seconds kDirectFresh{6};

// A virtual address text read as IPv4: dotted quad, or its IPv4-mapped IPv6 form
// ("::ffff:a.b.c.d"). Anything else matches nothing.
std::optional<IPv4Bytes> ParseIPv4(std::string_view text);

// "host:port" or "[v6]:port" split like the usual host-port rule; nullopt if it doesn't split.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);

// "host:port" for the resolver: split at the last colon, brackets taken off the host, a
// decimal port; errors name the address.
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view hostPort);

// The local endpoint announced with a session: the private address toward the server host
// and the socket's port, or empty.
std::string LocalEndpoint(const std::string& apiBase, uint16_t port);

// May this address be probed directly? The address it resolves to, if so.
std::optional<UDPAddress> validEndpoint(const std::string& text, bool allowLoopback = false);

// The realtime address for an API base: wss:// for https://, ws:// for http://, then "/ws".
std::string RealtimeURL(std::string base);

// Takes m, first spinning for up to 100 µs: on the data path mu is usually held by
// the other data task for a few adapter writes or sends, and sleeping on it costs a
// wake-up that is far longer than that wait.
void LockBriefly(std::mutex& m);

}  // namespace corvane::engine
