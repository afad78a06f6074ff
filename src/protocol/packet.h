// The sealed peer datagram "CVP1": its layout, its header parser and the check every
// tunnelled IPv4 packet passes. The magics and the "CVP1" layout live here as named sizes
// and offsets, the relay layouts in relay.h, STUN's in stun.h; nothing else in the tree
// spells them out again.
//
// Pure functions over byte spans: no I/O, no clock, no allocation on success. Safe from any
// thread. Every integer on the wire is unsigned big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "base/error.h"
#include "protocol/id.h"

namespace corvane::protocol {

// Every rejection by Parse, IPv4, Channel::Seal, Channel::Open and NewChannel's own checks
// is this one value; callers cannot (and need not) tell the causes apart.
const Error& ErrInvalidPacket();
bool IsInvalidPacket(const Error& e);

// Magics: four ASCII bytes, "CV", a letter, "1".
inline constexpr size_t kMagicSize = 4;
inline constexpr std::array<uint8_t, 4> kMagicPeer{'C', 'V', 'P', '1'};
inline constexpr std::array<uint8_t, 4> kMagicRelay{'C', 'V', 'R', '1'};
inline constexpr std::array<uint8_t, 4> kMagicHello{'C', 'V', 'H', '1'};
inline constexpr std::array<uint8_t, 4> kMagicChallenge{'C', 'V', 'C', '1'};
inline constexpr std::array<uint8_t, 4> kMagicAnswer{'C', 'V', 'A', '1'};
inline constexpr std::array<uint8_t, 4> kMagicConfirm{'C', 'V', 'O', '1'};

inline constexpr size_t kIDSize = 16;
inline constexpr size_t kSessionSize = 8;
inline constexpr size_t kMACSize = 32;
inline constexpr size_t kNonceSize = 16;     // relay session nonce
inline constexpr size_t kRelayKeySize = 32;

// "CVP1": header (authenticated as associated data), ciphertext, tag.
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kOffsetVersion = 4;
inline constexpr size_t kOffsetKind = 5;
inline constexpr size_t kOffsetLength = 6;   // ciphertext + tag = datagram length - kHeaderSize
inline constexpr size_t kOffsetNetwork = 8;
inline constexpr size_t kOffsetFrom = 24;
inline constexpr size_t kOffsetTo = 40;
inline constexpr size_t kOffsetSequence = 56;
inline constexpr size_t kOffsetSession = 64;
inline constexpr size_t kHeaderSize = 72;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPayload = 1280;
inline constexpr size_t kMinDatagram = kHeaderSize + kTagSize;                // 88
inline constexpr size_t kMaxDatagram = kHeaderSize + kMaxPayload + kTagSize;  // 1368

// Tunnelled IPv4 packets.
inline constexpr size_t kMinIPv4 = 20;
inline constexpr size_t kMaxIPv4 = 1280;

enum Kind : uint8_t { KindData = 1, KindProbe = 2, KindProbeReply = 3 };
inline constexpr size_t kProbeSize = 16;

struct Header {
  uint8_t Kind = 0;
  ID Network, From, To;
  uint64_t Sequence = 0;
  std::array<uint8_t, kSessionSize> Session{};
};

// Checks length (88..1368), magic, version, kind, length field and a non-zero sequence, and
// copies the fixed fields out. No cryptography.
Result<Header> Parse(ByteView datagram);

struct IPv4Addresses {
  std::array<uint8_t, 4> Source, Destination;
};
// Checks a tunnelled packet: 20..1280 bytes, version 4, header length within the packet,
// total length equal to the packet's. Options are allowed; the checksum is not verified.
Result<IPv4Addresses> IPv4(ByteView packet);

// Big-endian helpers for the wire layouts of this module.
inline uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint64_t ReadBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
inline void WriteBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace corvane::protocol
