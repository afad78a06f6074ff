// Relay framing and the relay registration exchange: "CVR1" frames and the hello
// ("CVH1"), challenge ("CVC1"), answer ("CVA1") and confirmation ("CVO1") datagrams,
// authenticated with HMAC-SHA256 under the session's 32-byte relay key.
//
// One implementation of every layout for both sides: the engine builds Hello, Answer and
// relay frames and recognises challenges and confirmations; the server recognises hellos,
// answers and frames and builds challenges and confirmations. Source-address checks are
// the caller's. Safe from any thread.
//
// RelayMAC holds one session's relay key keyed once: every frame of the relay path should
// go through one, since the free functions below key a fresh libgcrypt handle per call.
// A MAC that cannot be computed is never authentic: every check is then false, and no
// builder produces a datagram a receiver would accept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "protocol/id.h"
#include "protocol/packet.h"

namespace corvane::protocol {

using Nonce = std::array<uint8_t, kNonceSize>;
using ChallengeValue = std::array<uint8_t, 32>;

// "CVR1": magic, sender ID, relay sequence, MAC over bytes 0..27 and the payload, payload.
inline constexpr size_t kRelayOffsetSender = 4;
inline constexpr size_t kRelayOffsetSequence = 20;
inline constexpr size_t kRelayOffsetMAC = 28;
inline constexpr size_t kRelayHeaderSize = 60;

// "CVH1", "CVC1", "CVA1", "CVO1" share: magic, device ID at 4, session nonce at 20.
inline constexpr size_t kRegOffsetDevice = 4;
inline constexpr size_t kRegOffsetNonce = 20;
inline constexpr size_t kRegOffsetValue = 36;  // challenge value (CVC1, CVA1) or MAC (CVO1)
inline constexpr size_t kHelloSize = 36;
inline constexpr size_t kChallengeSize = 68;
inline constexpr size_t kAnswerOffsetMAC = 68;
inline constexpr size_t kAnswerSize = 100;
inline constexpr size_t kConfirmSize = 68;

// The relay MAC under one relay key (32 bytes), keyed once. Its methods are the free
// functions of the same names below with the key bound. Movable; its users share one lock,
// so one per key serves every thread.
class RelayMAC {
 public:
  static Result<RelayMAC> New(ByteView key);

  // HMAC-SHA256 of `head` followed by `tail`, all 32 bytes.
  Result<crypto::Digest> Compute(ByteView head, ByteView tail = {}) const;
  // True only for a 32-byte mac equal to Compute(head, tail); compares every byte, no early exit.
  bool Check(ByteView head, ByteView tail, ByteView mac) const;

  Result<Bytes> WrapRelay(uint64_t sequence, ByteView payload, const ID& sender) const;
  bool CheckRelay(ByteView frame) const;
  Result<std::array<uint8_t, kAnswerSize>> Answer(std::span<const uint8_t, kChallengeSize> challenge) const;
  bool CheckAnswer(ByteView d) const;
  Result<std::array<uint8_t, kConfirmSize>> Confirm(const ID& device, const Nonce& nonce) const;
  bool IsConfirmFor(ByteView d, const ID& self, const Nonce& nonce) const;

 private:
  explicit RelayMAC(crypto::HMACSHA256Key k) : key_(std::move(k)) {}
  crypto::HMACSHA256Key key_;
};

// HMAC-SHA256, all 32 bytes; fails only when libgcrypt does.
Result<crypto::Digest> MAC(ByteView key, ByteView data);
// True only for a 32-byte mac equal to MAC(key, data); compares every byte, no early exit.
bool CheckMAC(ByteView key, ByteView data, ByteView mac);

// The "CVR1" frame carrying payload (one whole "CVP1" datagram); empty if the MAC cannot
// be computed.
Bytes WrapRelay(uint64_t sequence, ByteView key, ByteView payload, const ID& sender);

struct RelayFrame {
  ID Sender;
  uint64_t Sequence = 0;
  ByteView MAC;      // 32 bytes, inside the frame
  ByteView Payload;  // the carried datagram, inside the frame
};
// Layout only: at least 60 bytes and "CVR1". Views point into d.
std::optional<RelayFrame> ParseRelay(ByteView d);
// MAC over bytes 0..27 followed by bytes 60..end; false for anything not a frame.
bool CheckRelay(ByteView frame, ByteView key);

struct HelloMsg {
  ID Device;
  Nonce SessionNonce{};
};
std::array<uint8_t, kHelloSize> Hello(const ID& device, const Nonce& nonce);
// Exactly 36 bytes starting "CVH1".
std::optional<HelloMsg> ParseHello(ByteView d);

std::array<uint8_t, kChallengeSize> Challenge(const ID& device, const Nonce& nonce, const ChallengeValue& value);
// Exactly 68 bytes, "CVC1", the given device ID and session nonce.
bool IsChallengeFor(ByteView d, const ID& self, const Nonce& nonce);

// The answer to a challenge already accepted by IsChallengeFor: its bytes 4..67, then the
// MAC over the answer's own first 68 bytes. All zeros (no datagram at all) if the MAC
// cannot be computed; the same holds for Confirm.
std::array<uint8_t, kAnswerSize> Answer(std::span<const uint8_t, kChallengeSize> challenge, ByteView key);
struct AnswerMsg {
  ID Device;
  Nonce SessionNonce{};
  ChallengeValue Value{};
};
// Layout only: exactly 100 bytes starting "CVA1".
std::optional<AnswerMsg> ParseAnswer(ByteView d);
// MAC over bytes 0..67 against bytes 68..99; false for anything not an answer.
bool CheckAnswer(ByteView d, ByteView key);

std::array<uint8_t, kConfirmSize> Confirm(const ID& device, const Nonce& nonce, ByteView key);
// Exactly 68 bytes, "CVO1", the given device ID and nonce, and a valid MAC over bytes 0..35.
bool IsConfirmFor(ByteView d, const ID& self, const Nonce& nonce, ByteView key);

}  // namespace corvane::protocol
