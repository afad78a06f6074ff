// ID: the 16-byte name of a device or a network, stored in the byte order of its UUID text.
// Plain value type; safe to copy and use from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::protocol {

struct ID {
  std::array<uint8_t, 16> bytes{};

  // Lower-case hexadecimal in groups 8-4-4-4-12.
  std::string String() const;
  // Unsigned lexicographic order of the 16 bytes; channels order their two parties by it.
  auto operator<=>(const ID&) const = default;
  bool operator==(const ID&) const = default;
};

// Drops every "-" wherever it stands, then wants exactly 32 hexadecimal digits of either
// case. Any other input gives "invalid UUID".
Result<ID> ParseID(std::string_view text);

}  // namespace corvane::protocol
