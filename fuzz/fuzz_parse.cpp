#include <cstring>

#include "protocol/packet.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = protocol::Parse(ByteView(data, size));
  if (h) {
    // Whatever parses must say what the bytes say.
    if (size < protocol::kMinDatagram || size > protocol::kMaxDatagram || h->Sequence == 0 ||
        h->Kind < protocol::KindData || h->Kind > protocol::KindProbeReply ||
        std::memcmp(h->To.bytes.data(), data + protocol::kOffsetTo, 16) != 0)
      __builtin_trap();
  } else if (!protocol::IsInvalidPacket(h.error())) {
    __builtin_trap();
  }
  return 0;
}
