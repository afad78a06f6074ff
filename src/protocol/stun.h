// The small subset of STUN (RFC 5389) the tunnel uses: a Binding Request without
// attributes, and the IPv4 XOR-MAPPED-ADDRESS of a Binding success response. The server
// side (recognising a request, answering it) is here too so both ends share one layout.
// Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::stun {

using TransactionID = std::array<uint8_t, 12>;

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kOffsetLength = 2;
inline constexpr size_t kOffsetCookie = 4;
inline constexpr size_t kOffsetTransaction = 8;
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint8_t kFamilyIPv4 = 0x01;

// A Binding Request with a fresh random transaction ID at bytes 8..19.
Result<std::array<uint8_t, kHeaderSize>> Request();

// At least 20 bytes, top two bits of byte 0 clear, the cookie, and a length field equal to
// the bytes after the header.
bool Is(ByteView d);

struct MappedAddress {
  std::array<uint8_t, 4> IP{};
  uint16_t Port = 0;
  std::string String() const;  // "a.b.c.d:port"
  bool operator==(const MappedAddress&) const = default;
};

// The first IPv4 XOR-MAPPED-ADDRESS of a Binding success response to the request with
// transactionID. Errors: "invalid STUN response", "missing IPv4 XOR-MAPPED-ADDRESS".
Result<MappedAddress> ParseResponse(ByteView d, ByteView transactionID);

// Server side: the transaction ID of a Binding Request (attributes, if any, are ignored).
std::optional<TransactionID> ParseRequest(ByteView d);
// Server side: a Binding success response carrying mapped as XOR-MAPPED-ADDRESS.
Bytes Response(const TransactionID& tid, const MappedAddress& mapped);

}  // namespace corvane::stun
