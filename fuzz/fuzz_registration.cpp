#include "oracle.h"
#include "protocol/relay.h"

using namespace corvane;
using fuzz::Require;
using fuzz::Same;

namespace {

const Bytes kKey(32, 0x5a);

bool macOver(const uint8_t* d, size_t covered, const uint8_t* mac) {
  auto want = crypto::HMACSHA256(kKey, ByteView(d, covered));
  Require(want.has_value());
  return Same(want->data(), mac, 32);
}

}  // namespace

// Registration datagrams share magic, device ID at 4 and session nonce at 20; a challenge
// and an answer carry the value at 36, an answer its MAC over bytes 0..67 at 68, and a
// confirmation its MAC over bytes 0..35 at 36.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  auto magic = [&](const char* m) { return size >= 4 && Same(data, m, 4); };
  // The device ID and nonce the checks compare against: the input's own, so matches are
  // reachable, or a zero ID when the input is too short to hold one.
  protocol::ID self;
  protocol::Nonce nonce{};
  if (size >= 36) {
    std::memcpy(self.bytes.data(), data + 4, 16);
    std::memcpy(nonce.data(), data + 20, 16);
  }

  auto hello = protocol::ParseHello(input);
  Require(hello.has_value() == (size == 36 && magic("CVH1")));
  if (hello) Require(hello->Device == self && hello->SessionNonce == nonce);

  Require(protocol::IsChallengeFor(input, self, nonce) == (size == 68 && magic("CVC1")));
  protocol::ID other = self;
  other.bytes[15] ^= 1;
  Require(!protocol::IsChallengeFor(input, other, nonce));

  auto answer = protocol::ParseAnswer(input);
  Require(answer.has_value() == (size == 100 && magic("CVA1")));
  if (answer) Require(answer->Device == self && answer->SessionNonce == nonce && Same(answer->Value.data(), data + 36, 32));
  Require(protocol::CheckAnswer(input, kKey) == (answer && macOver(data, 68, data + 68)));

  const bool confirm = size == 68 && magic("CVO1") && macOver(data, 36, data + 36);
  Require(protocol::IsConfirmFor(input, self, nonce, kKey) == confirm);
  Require(!protocol::IsConfirmFor(input, other, nonce, kKey));

  // What the engine answers to a challenge: the challenge's bytes 4..67 and a MAC that checks.
  if (size == 68 && magic("CVC1")) {
    auto a = protocol::Answer(std::span<const uint8_t, 68>(data, 68), kKey);
    Require(Same(a.data(), "CVA1", 4) && Same(a.data() + 4, data + 4, 64) && protocol::CheckAnswer(a, kKey));
  }
  return 0;
}
