#include <optional>

#include "oracle.h"
#include "protocol/stun.h"

using namespace corvane;
using fuzz::BE16;
using fuzz::Require;
using fuzz::Same;

namespace {

const uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// A STUN message: 20-byte header, top two bits clear, the magic cookie, and a length field
// equal to what follows the header.
bool isSTUN(const uint8_t* d, size_t n) {
  return n >= 20 && (d[0] & 0xC0) == 0 && Same(d + 4, kCookie, 4) && BE16(d + 2) == n - 20;
}

// The first XOR-MAPPED-ADDRESS (0x0020) of length 8 and family 0x01, walking attributes
// padded to four bytes and stopping at the first one that overruns the message.
std::optional<stun::MappedAddress> firstIPv4(const uint8_t* d, size_t n) {
  for (size_t off = 20; off + 4 <= n;) {
    const size_t length = BE16(d + off + 2), value = off + 4;
    if (value + length > n) return std::nullopt;
    if (BE16(d + off) == 0x0020 && length == 8 && d[value + 1] == 0x01) {
      stun::MappedAddress a;
      a.Port = BE16(d + value + 2) ^ 0x2112;
      for (int i = 0; i < 4; i++) a.IP[i] = d[value + 4 + i] ^ kCookie[i];
      return a;
    }
    off = value + (length + 3) / 4 * 4;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  // The transaction ID is taken from the input itself so matching responses are reachable;
  // one flipped bit of it tests the match.
  uint8_t tid[12] = {};
  const size_t tidSize = size >= 20 ? 12 : std::min<size_t>(size, 12);
  if (tidSize) std::memcpy(tid, size >= 20 ? data + 8 : data, tidSize);
  const bool flip = size > 20 && (data[size - 1] & 1);
  if (flip) tid[0] ^= 0x80;

  const bool header = isSTUN(data, size) && BE16(data) == 0x0101 && tidSize == 12 && !flip;
  const auto want = header ? firstIPv4(data, size) : std::nullopt;
  auto a = stun::ParseResponse(input, ByteView(tid, tidSize));
  if (!header) {
    Require(!a && a.error().Text() == "invalid STUN response");
  } else if (!want) {
    Require(!a && a.error().Text() == "missing IPv4 XOR-MAPPED-ADDRESS");
  } else {
    Require(a && *a == *want);
  }
  Require(stun::Is(input) == isSTUN(data, size));
  auto t = stun::ParseRequest(input);
  Require(t.has_value() == (isSTUN(data, size) && BE16(data) == 0x0001));
  if (t) Require(Same(t->data(), data + 8, 12));
  return 0;
}
