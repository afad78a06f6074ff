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

Result<RelayMAC> RelayMAC::New(ByteView key) {
  auto k = crypto::HMACSHA256Key::New(key);
  if (!k) return Fail(k.error());
  return RelayMAC(std::move(*k));
}

Result<crypto::Digest> RelayMAC::Compute(ByteView head, ByteView tail) const { return key_.Sum(head, tail); }

bool RelayMAC::Check(ByteView head, ByteView tail, ByteView mac) const {
  if (mac.size() != kMACSize) return false;
  const auto want = Compute(head, tail);
  if (!want) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < kMACSize; i++) diff = diff | ((*want)[i] ^ mac[i]);
  return diff == 0;
}

Result<Bytes> RelayMAC::WrapRelay(uint64_t sequence, ByteView payload, const ID& sender) const {
  Bytes f(kRelayHeaderSize + payload.size());
  uint8_t* d = f.data();
  std::copy(kMagicRelay.begin(), kMagicRelay.end(), d);
  std::copy(sender.bytes.begin(), sender.bytes.end(), d + kRelayOffsetSender);
  WriteBE64(d + kRelayOffsetSequence, sequence);
  std::copy(payload.begin(), payload.end(), d + kRelayHeaderSize);
  const auto mac = Compute(ByteView(d, kRelayOffsetMAC), payload);
  if (!mac) return Fail(mac.error());
  std::copy(mac->begin(), mac->end(), d + kRelayOffsetMAC);
  return f;
}

bool RelayMAC::CheckRelay(ByteView frame) const {
  if (frame.size() < kRelayHeaderSize || !hasMagic(frame, kMagicRelay)) return false;
  return Check(frame.first(kRelayOffsetMAC), frame.subspan(kRelayHeaderSize), frame.subspan(kRelayOffsetMAC, kMACSize));
}

Result<std::array<uint8_t, kAnswerSize>> RelayMAC::Answer(std::span<const uint8_t, kChallengeSize> challenge) const {
  std::array<uint8_t, kAnswerSize> d;
  std::copy(kMagicAnswer.begin(), kMagicAnswer.end(), d.begin());
  std::copy(challenge.begin() + kMagicSize, challenge.end(), d.begin() + kMagicSize);
  const auto mac = Compute(ByteView(d).first(kAnswerOffsetMAC));
  if (!mac) return Fail(mac.error());
  std::copy(mac->begin(), mac->end(), d.begin() + kAnswerOffsetMAC);
  return d;
}

bool RelayMAC::CheckAnswer(ByteView d) const {
  return d.size() == kAnswerSize && hasMagic(d, kMagicAnswer) &&
         Check(d.first(kAnswerOffsetMAC), {}, d.subspan(kAnswerOffsetMAC));
}

Result<std::array<uint8_t, kConfirmSize>> RelayMAC::Confirm(const ID& device, const Nonce& nonce) const {
  std::array<uint8_t, kConfirmSize> d;
  putRegistration(d.data(), kMagicConfirm, device, nonce);
  const auto mac = Compute(ByteView(d).first(kRegOffsetValue));
  if (!mac) return Fail(mac.error());
  std::copy(mac->begin(), mac->end(), d.begin() + kRegOffsetValue);
  return d;
}

bool RelayMAC::IsConfirmFor(ByteView d, const ID& self, const Nonce& nonce) const {
  return d.size() == kConfirmSize && hasMagic(d, kMagicConfirm) && hasIDAndNonce(d, self, nonce) &&
         Check(d.first(kRegOffsetValue), {}, d.subspan(kRegOffsetValue));
}

Result<crypto::Digest> MAC(ByteView key, ByteView data) { return crypto::HMACSHA256(key, data); }

bool CheckMAC(ByteView key, ByteView data, ByteView mac) {
  auto m = RelayMAC::New(key);
  return m && m->Check(data, {}, mac);
}

Bytes WrapRelay(uint64_t sequence, ByteView key, ByteView payload, const ID& sender) {
  auto m = RelayMAC::New(key);
  if (!m) return {};
  auto f = m->WrapRelay(sequence, payload, sender);
  return f ? std::move(*f) : Bytes();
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
  auto m = RelayMAC::New(key);
  return m && m->CheckRelay(frame);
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
  auto m = RelayMAC::New(key);
  if (!m) return {};
  auto a = m->Answer(challenge);
  return a ? *a : std::array<uint8_t, kAnswerSize>{};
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
  auto m = RelayMAC::New(key);
  return m && m->CheckAnswer(d);
}

std::array<uint8_t, kConfirmSize> Confirm(const ID& device, const Nonce& nonce, ByteView key) {
  auto m = RelayMAC::New(key);
  if (!m) return {};
  auto c = m->Confirm(device, nonce);
  return c ? *c : std::array<uint8_t, kConfirmSize>{};
}

bool IsConfirmFor(ByteView d, const ID& self, const Nonce& nonce, ByteView key) {
  auto m = RelayMAC::New(key);
  return m && m->IsConfirmFor(d, self, nonce);
}

}  // namespace corvane::protocol
