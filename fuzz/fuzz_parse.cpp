#include "oracle.h"
#include "protocol/packet.h"

using namespace corvane;
using fuzz::BE16;
using fuzz::BE64;
using fuzz::Require;
using fuzz::Same;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A "CVP1" header: 72 bytes, then at least the 16-byte tag, at most 1368 bytes in all; the
  // length field counts everything after the header; sequence 0 is never sent.
  const bool valid = size >= 88 && size <= 1368 && Same(data, "CVP1", 4) && data[4] == 1 && data[5] >= 1 &&
                     data[5] <= 3 && BE16(data + 6) == size - 72 && BE64(data + 56) != 0;
  auto h = protocol::Parse(ByteView(data, size));
  Require(h.has_value() == valid);
  if (!h) {
    Require(protocol::IsInvalidPacket(h.error()));
    return 0;
  }
  Require(h->Kind == data[5] && Same(h->Network.bytes.data(), data + 8, 16) && Same(h->From.bytes.data(), data + 24, 16) &&
          Same(h->To.bytes.data(), data + 40, 16) && h->Sequence == BE64(data + 56) &&
          Same(h->Session.data(), data + 64, 8));
  return 0;
}
