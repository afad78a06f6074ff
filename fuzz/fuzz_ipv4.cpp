#include "oracle.h"
#include "protocol/packet.h"

using namespace corvane;
using fuzz::BE16;
using fuzz::Require;
using fuzz::Same;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 20 to 1280 bytes, version 4, a header length (in 32-bit words) of at least 20 bytes and
  // within the packet, and a total length equal to the packet's.
  const size_t headerLength = size > 0 ? size_t{data[0] & 15u} * 4 : 0;
  const bool valid = size >= 20 && size <= 1280 && data[0] >> 4 == 4 && headerLength >= 20 && headerLength <= size &&
                     BE16(data + 2) == size;
  auto a = protocol::IPv4(ByteView(data, size));
  Require(a.has_value() == valid);
  if (!a) {
    Require(protocol::IsInvalidPacket(a.error()));
    return 0;
  }
  Require(Same(a->Source.data(), data + 12, 4) && Same(a->Destination.data(), data + 16, 4));
  return 0;
}
