// What NewAdapter works out from a Network before it touches the system, the same on every
// platform: the identifier, the interface name's part from it, and the virtual address with
// its subnet. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "model/records.h"
#include "protocol/id.h"

namespace corvane::adapter {

inline constexpr const char* kBadAddressText = "Некорректный виртуальный IPv4";
// Prefix of every configuration failure; the cause follows.
inline constexpr const char* kSetupText = "Настройка сетевого адаптера: ";
inline constexpr const char* kOverlapText = "Virtual subnet overlaps an existing route";

// The address always gets this prefix length, whatever the subnet's own.
inline constexpr int kPrefixLength = 24;
inline constexpr int kMTU = 1280;
inline constexpr int kMetric = 5;

using IPv4 = std::array<uint8_t, 4>;

struct Plan {
  protocol::ID id;
  // The first eight characters of the ID as the server sent it.
  std::string namePart;
  IPv4 ip{};
  IPv4 subnet{};  // the subnet's network address, host bits cleared
  int subnetBits = 0;
};

// "invalid UUID" for a bad ID; kBadAddressText unless IP is IPv4 (an IPv4-mapped IPv6 form
// counts) inside Subnet, a CIDR prefix.
Result<Plan> PlanAdapter(const model::Network& network);

std::string FormatIPv4(const IPv4& ip);

}  // namespace corvane::adapter
