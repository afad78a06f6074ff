#include "protocol/relay.h"

#include <algorithm>
#include <cstring>

namespace corvane::protocol {
namespace {

bool hasMagic(ByteView d, const std::array<uint8_t, 4>& magic) {
  return d.size() >= kMagicSize && std::equal(magic.begin(), magic.end(), d.begin());
}

bool hasIDAndNonce(ByteView d, const ID& device, const Nonce& nonce) {
  return std::equal(device.bytes.begin(), device.bytes.end(), d.begin() + kRegOffsetDevice) &&
         std::equal(nonce.begin(), nonce.end(), d.begin() + kRegOffsetNonce);
}

// Magic, device ID and nonce: the first 36 bytes of every registration datagram.
void putRegistration(uint8_t* d, const std::array<uint8_t, 4>& magic, const ID& device, const Nonce& nonce) {
  std::copy(magic.begin(), magic.end(), d);
  std::copy(device.bytes.begin(), device.bytes.end(), d + kRegOffsetDevice);
  std::copy(nonce.begin(), nonce.end(), d + kRegOffsetNonce);
}

}  // namespace

crypto::Digest MAC(ByteView key, ByteView data) { return crypto::HMACSHA256(key, data); }

bool CheckMAC(ByteView key, ByteView data, ByteView mac) {
  if (mac.size() != kMACSize) return false;
  const crypto::Digest want = MAC(key, data);
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < kMACSize; i++) diff = diff | (want[i] ^ mac[i]);
  return diff == 0;
}

Bytes WrapRelay(uint64_t sequence, ByteView key, ByteView payload, const ID& sender) {
  Bytes f(kRelayHeaderSize + payload.size());
  uint8_t* d = f.data();
  std::copy(kMagicRelay.begin(), kMagicRelay.end(), d);
  std::copy(sender.bytes.begin(), sender.bytes.end(), d + kRelayOffsetSender);
  WriteBE64(d + kRelayOffsetSequence, sequence);
  std::copy(payload.begin(), payload.end(), d + kRelayHeaderSize);
  // The MAC covers bytes 0..27 and the payload. Copying the 28 bytes into the end of the MAC
  // field makes that one contiguous run; the MAC then overwrites the copy.
  uint8_t* run = d + kRelayHeaderSize - kRelayOffsetMAC;
  std::memmove(run, d, kRelayOffsetMAC);
  const crypto::Digest mac = MAC(key, ByteView(run, kRelayOffsetMAC + payload.size()));
  std::copy(mac.begin(), mac.end(), d + kRelayOffsetMAC);
  return f;
}

std::optional<RelayFrame> ParseRelay(ByteView d) {
  if (d.size() < kRelayHeaderSize || !hasMagic(d, kMagicRelay)) return std::nullopt;
  RelayFrame r;
  std::memcpy(r.Sender.bytes.data(), d.data() + kRelayOffsetSender, kIDSize);
  r.Sequence = ReadBE64(d.data() + kRelayOffsetSequence);
  r.MAC = d.subspan(kRelayOffsetMAC, kMACSize);
  r.Payload = d.subspan(kRelayHeaderSize);
  return r;
}

bool CheckRelay(ByteView frame, ByteView key) {
  if (frame.size() < kRelayHeaderSize || !hasMagic(frame, kMagicRelay)) return false;
  const ByteView payload = frame.subspan(kRelayHeaderSize);
  // The covered bytes are not contiguous in a received frame; join them on the stack for
  // every frame that carries a peer datagram.
  std::array<uint8_t, kRelayOffsetMAC + kMaxDatagram> buffer;
  Bytes large;
  uint8_t* joined = buffer.data();
  if (payload.size() > kMaxDatagram) {
    large.resize(kRelayOffsetMAC + payload.size());
    joined = large.data();
  }
  std::copy_n(frame.begin(), kRelayOffsetMAC, joined);
  std::copy(payload.begin(), payload.end(), joined + kRelayOffsetMAC);
  return CheckMAC(key, ByteView(joined, kRelayOffsetMAC + payload.size()), frame.subspan(kRelayOffsetMAC, kMACSize));
}

std::array<uint8_t, kHelloSize> Hello(const ID& device, const Nonce& nonce) {
  std::array<uint8_t, kHelloSize> d;
  putRegistration(d.data(), kMagicHello, device, nonce);
  return d;
}

std::optional<HelloMsg> ParseHello(ByteView d) {
  if (d.size() != kHelloSize || !hasMagic(d, kMagicHello)) return std::nullopt;
  HelloMsg m;
  std::memcpy(m.Device.bytes.data(), d.data() + kRegOffsetDevice, kIDSize);
  std::memcpy(m.SessionNonce.data(), d.data() + kRegOffsetNonce, kNonceSize);
  return m;
}

std::array<uint8_t, kChallengeSize> Challenge(const ID& device, const Nonce& nonce, const ChallengeValue& value) {
  std::array<uint8_t, kChallengeSize> d;
  putRegistration(d.data(), kMagicChallenge, device, nonce);
  std::copy(value.begin(), value.end(), d.begin() + kRegOffsetValue);
  return d;
}

bool IsChallengeFor(ByteView d, const ID& self, const Nonce& nonce) {
  return d.size() == kChallengeSize && hasMagic(d, kMagicChallenge) && hasIDAndNonce(d, self, nonce);
}

std::array<uint8_t, kAnswerSize> Answer(std::span<const uint8_t, kChallengeSize> challenge, ByteView key) {
  std::array<uint8_t, kAnswerSize> d;
  std::copy(kMagicAnswer.begin(), kMagicAnswer.end(), d.begin());
  std::copy(challenge.begin() + kMagicSize, challenge.end(), d.begin() + kMagicSize);
  const crypto::Digest mac = MAC(key, ByteView(d).first(kAnswerOffsetMAC));
  std::copy(mac.begin(), mac.end(), d.begin() + kAnswerOffsetMAC);
  return d;
}

std::optional<AnswerMsg> ParseAnswer(ByteView d) {
  if (d.size() != kAnswerSize || !hasMagic(d, kMagicAnswer)) return std::nullopt;
  AnswerMsg m;
  std::memcpy(m.Device.bytes.data(), d.data() + kRegOffsetDevice, kIDSize);
  std::memcpy(m.SessionNonce.data(), d.data() + kRegOffsetNonce, kNonceSize);
  std::memcpy(m.Value.data(), d.data() + kRegOffsetValue, m.Value.size());
  return m;
}

bool CheckAnswer(ByteView d, ByteView key) {
  return d.size() == kAnswerSize && hasMagic(d, kMagicAnswer) &&
         CheckMAC(key, d.first(kAnswerOffsetMAC), d.subspan(kAnswerOffsetMAC));
}

std::array<uint8_t, kConfirmSize> Confirm(const ID& device, const Nonce& nonce, ByteView key) {
  std::array<uint8_t, kConfirmSize> d;
  putRegistration(d.data(), kMagicConfirm, device, nonce);
  const crypto::Digest mac = MAC(key, ByteView(d).first(kRegOffsetValue));
  std::copy(mac.begin(), mac.end(), d.begin() + kRegOffsetValue);
  return d;
}

bool IsConfirmFor(ByteView d, const ID& self, const Nonce& nonce, ByteView key) {
  return d.size() == kConfirmSize && hasMagic(d, kMagicConfirm) && hasIDAndNonce(d, self, nonce) &&
         CheckMAC(key, d.first(kRegOffsetValue), d.subspan(kRegOffsetValue));
}

}  // namespace corvane::protocol
