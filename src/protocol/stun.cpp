#include "protocol/stun.h"

#include <algorithm>

#include "crypto/crypto.h"

namespace corvane::stun {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void putBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putHeader(uint8_t* d, uint16_t type, uint16_t length, const uint8_t* tid) {
  putBE16(d, type);
  putBE16(d + kOffsetLength, length);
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
  return be16(d.data() + kOffsetLength) == d.size() - kHeaderSize;
}

std::string MappedAddress::String() const {
  return std::to_string(IP[0]) + "." + std::to_string(IP[1]) + "." + std::to_string(IP[2]) + "." +
         std::to_string(IP[3]) + ":" + std::to_string(Port);
}

Result<MappedAddress> ParseResponse(ByteView d, ByteView transactionID) {
  if (!Is(d) || be16(d.data()) != kBindingSuccess || transactionID.size() != 12 ||
      !std::equal(transactionID.begin(), transactionID.end(), d.begin() + kOffsetTransaction))
    return Fail("invalid STUN response");
  for (size_t off = kHeaderSize; off + kAttrHeaderSize <= d.size();) {
    const uint16_t type = be16(d.data() + off);
    const size_t length = be16(d.data() + off + 2);
    const size_t value = off + kAttrHeaderSize;
    if (length > d.size() - value) break;
    if (type == kAttrXorMappedAddress && length == kXorAddressSize && d[value + 1] == kFamilyIPv4) {
      MappedAddress a;
      a.Port = be16(d.data() + value + 2) ^ static_cast<uint16_t>(kMagicCookie >> 16);
      for (int i = 0; i < 4; i++) a.IP[i] = d[value + 4 + i] ^ d[kOffsetCookie + i];
      return a;
    }
    off = value + ((length + 3) & ~size_t{3});
  }
  return Fail("missing IPv4 XOR-MAPPED-ADDRESS");
}

std::optional<TransactionID> ParseRequest(ByteView d) {
  if (!Is(d) || be16(d.data()) != kBindingRequest) return std::nullopt;
  TransactionID tid;
  std::copy_n(d.begin() + kOffsetTransaction, tid.size(), tid.begin());
  return tid;
}

Bytes Response(const TransactionID& tid, const MappedAddress& mapped) {
  Bytes d(kHeaderSize + kAttrHeaderSize + kXorAddressSize);
  putHeader(d.data(), kBindingSuccess, kAttrHeaderSize + kXorAddressSize, tid.data());
  uint8_t* a = d.data() + kHeaderSize;
  putBE16(a, kAttrXorMappedAddress);
  putBE16(a + 2, kXorAddressSize);
  a[4] = 0;
  a[5] = kFamilyIPv4;
  putBE16(a + 6, mapped.Port ^ static_cast<uint16_t>(kMagicCookie >> 16));
  for (int i = 0; i < 4; i++) a[8 + i] = mapped.IP[i] ^ d[kOffsetCookie + i];
  return d;
}

}  // namespace corvane::stun
