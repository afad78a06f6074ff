#include <cstring>

#include "protocol/packet.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = protocol::IPv4(ByteView(data, size));
  if (a) {
    if (size < 20 || size > 1280 || (data[0] >> 4) != 4 || protocol::ReadBE16(data + 2) != size ||
        std::memcmp(a->Destination.data(), data + 16, 4) != 0)
      __builtin_trap();
  } else if (!protocol::IsInvalidPacket(a.error())) {
    __builtin_trap();
  }
  return 0;
}
