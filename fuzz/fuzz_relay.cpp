#include "oracle.h"
#include "protocol/relay.h"

using namespace corvane;
using fuzz::BE64;
using fuzz::Require;
using fuzz::Same;

namespace {

const Bytes kKey(32, 0x5a);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const protocol::RelayMAC mac = *protocol::RelayMAC::New(kKey);
  const ByteView input(data, size);
  // "CVR1": at least the 60-byte header; sender at 4, sequence at 20, MAC at 28, payload at 60.
  const bool layout = size >= 60 && Same(data, "CVR1", 4);
  auto f = protocol::ParseRelay(input);
  Require(f.has_value() == layout);
  // The MAC covers bytes 0..27 and then the payload.
  bool authentic = false;
  if (layout) {
    Require(Same(f->Sender.bytes.data(), data + 4, 16) && f->Sequence == BE64(data + 20) &&
            f->MAC.data() == data + 28 && f->MAC.size() == 32 && f->Payload.data() == data + 60 &&
            f->Payload.size() == size - 60);
    Bytes covered(data, data + 28);
    covered.insert(covered.end(), data + 60, data + size);
    auto want = crypto::HMACSHA256(kKey, covered);
    Require(want.has_value());
    authentic = Same(want->data(), data + 28, 32);
  }
  Require(protocol::CheckRelay(input, kKey) == authentic);
  Require(mac.CheckRelay(input) == authentic);

  // Wrapping what was parsed gives a frame with the same fields that checks.
  if (layout) {
    Bytes w = protocol::WrapRelay(f->Sequence, kKey, f->Payload, f->Sender);
    auto g = protocol::ParseRelay(w);
    Require(g && g->Sender == f->Sender && g->Sequence == f->Sequence && g->Payload.size() == f->Payload.size() &&
            Same(g->Payload.data(), f->Payload.data(), f->Payload.size()));
    Require(mac.CheckRelay(w) && (!authentic || w == Bytes(data, data + size)));
  }
  return 0;
}
