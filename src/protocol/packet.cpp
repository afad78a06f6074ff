#include "protocol/packet.h"

#include <algorithm>
#include <cstring>

namespace corvane::protocol {
namespace {

ID readID(const uint8_t* p) {
  ID id;
  std::memcpy(id.bytes.data(), p, kIDSize);
  return id;
}

}  // namespace

const Error& ErrInvalidPacket() {
  static const Error e("invalid or unauthenticated packet");
  return e;
}

bool IsInvalidPacket(const Error& e) { return e.Text() == ErrInvalidPacket().Text(); }

Result<Header> Parse(ByteView d) {
  const size_t n = d.size();
  if (n < kMinDatagram || n > kMaxDatagram) return std::unexpected(ErrInvalidPacket());
  if (!std::equal(kMagicPeer.begin(), kMagicPeer.end(), d.begin())) return std::unexpected(ErrInvalidPacket());
  if (d[kOffsetVersion] != kVersion) return std::unexpected(ErrInvalidPacket());
  const uint8_t kind = d[kOffsetKind];
  if (kind < KindData || kind > KindProbeReply) return std::unexpected(ErrInvalidPacket());
  if (ReadBE16(d.data() + kOffsetLength) != n - kHeaderSize) return std::unexpected(ErrInvalidPacket());
  Header h;
  h.Kind = kind;
  h.Network = readID(d.data() + kOffsetNetwork);
  h.From = readID(d.data() + kOffsetFrom);
  h.To = readID(d.data() + kOffsetTo);
  h.Sequence = ReadBE64(d.data() + kOffsetSequence);
  std::memcpy(h.Session.data(), d.data() + kOffsetSession, kSessionSize);
  if (h.Sequence == 0) return std::unexpected(ErrInvalidPacket());
  return h;
}

Result<IPv4Addresses> IPv4(ByteView p) {
  const size_t n = p.size();
  if (n < kMinIPv4 || n > kMaxIPv4) return std::unexpected(ErrInvalidPacket());
  if (p[0] >> 4 != 4) return std::unexpected(ErrInvalidPacket());
  const size_t headerLength = size_t{p[0] & 15u} * 4;
  if (headerLength < 20 || headerLength > n) return std::unexpected(ErrInvalidPacket());
  if (ReadBE16(p.data() + 2) != n) return std::unexpected(ErrInvalidPacket());
  IPv4Addresses a;
  std::memcpy(a.Source.data(), p.data() + 12, 4);
  std::memcpy(a.Destination.data(), p.data() + 16, 4);
  return a;
}

}  // namespace corvane::protocol
