#include "protocol/stun.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "protocol/packet.h"

namespace corvane::stun {
namespace {

using protocol::ReadBE16;
using protocol::WriteBE16;

void putHeader(uint8_t* d, uint16_t type, uint16_t length, const uint8_t* tid) {
  WriteBE16(d, type);
  WriteBE16(d + kOffsetLength, length);
  for (int i = 0; i < 4; i++) d[kOffsetCookie + i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy_n(tid, 12, d + kOffsetTransaction);
}

constexpr size_t kAttrHeaderSize = 4;
constexpr size_t kXorAddressSize = 8;

}  // namespace

Result<std::array<uint8_t, kHeaderSize>> Request() {
  TransactionID tid;
  if (auto s = crypto::RandomBytes(tid); !s) return std::unexpected(s.error());
  std::array<uint8_t, kHeaderSize> d;
  putHeader(d.data(), kBindingRequest, 0, tid.data());
  return d;
}

bool Is(ByteView d) {
  if (d.size() < kHeaderSize || (d[0] & 0xC0) != 0) return false;
  for (int i = 0; i < 4; i++)
    if (d[kOffsetCookie + i] != static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i))) return false;
  return ReadBE16(d.data() + kOffsetLength) == d.size() - kHeaderSize;
}

std::string MappedAddress::String() const {
  return std::to_string(IP[0]) + "." + std::to_string(IP[1]) + "." + std::to_string(IP[2]) + "." +
         std::to_string(IP[3]) + ":" + std::to_string(Port);
}

Result<MappedAddress> ParseResponse(ByteView d, ByteView transactionID) {
  if (!Is(d) || ReadBE16(d.data()) != kBindingSuccess || transactionID.size() != 12 ||
      !std::equal(transactionID.begin(), transactionID.end(), d.begin() + kOffsetTransaction))
    return Fail("invalid STUN response");
  for (size_t off = kHeaderSize; off + kAttrHeaderSize <= d.size();) {
    const uint16_t type = ReadBE16(d.data() + off);
    const size_t length = ReadBE16(d.data() + off + 2);
    const size_t value = off + kAttrHeaderSize;
    if (length > d.size() - value) break;
    if (type == kAttrXorMappedAddress && length == kXorAddressSize && d[value + 1] == kFamilyIPv4) {
      MappedAddress a;
      a.Port = ReadBE16(d.data() + value + 2) ^ static_cast<uint16_t>(kMagicCookie >> 16);
      for (int i = 0; i < 4; i++) a.IP[i] = d[value + 4 + i] ^ d[kOffsetCookie + i];
      return a;
    }
    off = value + ((length + 3) & ~size_t{3});
  }
  return Fail("missing IPv4 XOR-MAPPED-ADDRESS");
}

std::optional<TransactionID> ParseRequest(ByteView d) {
  if (!Is(d) || ReadBE16(d.data()) != kBindingRequest) return std::nullopt;
  TransactionID tid;
  std::copy_n(d.begin() + kOffsetTransaction, tid.size(), tid.begin());
  return tid;
}

Bytes Response(const TransactionID& tid, const MappedAddress& mapped) {
  Bytes d(kHeaderSize + kAttrHeaderSize + kXorAddressSize);
  putHeader(d.data(), kBindingSuccess, kAttrHeaderSize + kXorAddressSize, tid.data());
  uint8_t* a = d.data() + kHeaderSize;
  WriteBE16(a, kAttrXorMappedAddress);
  WriteBE16(a + 2, kXorAddressSize);
  a[4] = 0;
  a[5] = kFamilyIPv4;
  WriteBE16(a + 6, mapped.Port ^ static_cast<uint16_t>(kMagicCookie >> 16));
  for (int i = 0; i < 4; i++) a[8 + i] = mapped.IP[i] ^ d[kOffsetCookie + i];
  return d;
}

}  // namespace corvane::stun
