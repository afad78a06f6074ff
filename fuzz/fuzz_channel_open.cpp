// Open on a fixed channel with arbitrary bytes; and, for inputs that fit a payload, a seal in
// the other direction (so its sequences never meet the seeds') that must open back to the
// same bytes.
#include <algorithm>

#include "fixed_channel.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FixedChannels channels = fuzz::MakeFixedChannels();
  const ByteView input(data, size);

  auto o = channels.receiver->Open(input);
  if (o) {
    if (o->payload.size() + protocol::kMinDatagram != size ||
        !std::equal(o->header.From.bytes.begin(), o->header.From.bytes.end(), data + protocol::kOffsetFrom))
      __builtin_trap();
  } else if (!protocol::IsInvalidPacket(o.error())) {
    __builtin_trap();
  }

  if (size <= protocol::kMaxPayload && size > 0) {
    const uint8_t kind = static_cast<uint8_t>(1 + data[0] % 3);
    auto sealed = channels.receiver->Seal(kind, input);
    if (!sealed || sealed->size() != size + protocol::kMinDatagram) __builtin_trap();
    auto back = channels.sender->Open(*sealed);
    if (!back || back->payload != Bytes(input.begin(), input.end()) || back->header.Kind != kind) __builtin_trap();
    // The same datagram a second time is a replay.
    if (channels.sender->Open(*sealed)) __builtin_trap();
  }
  return 0;
}
