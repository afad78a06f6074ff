#include <string_view>

#include "model/records.h"

using namespace corvane;

namespace {

// Whatever decodes must encode to text that decodes to the same record.
template <class T>
void roundTrip(std::string_view text) {
  auto r = model::Decode<T>(text);
  if (!r) return;
  auto again = model::Decode<T>(model::Encode(*r));
  if (!again || !(*again == *r)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<model::Tokens>(text);
  roundTrip<model::DeviceAccess>(text);
  roundTrip<model::Network>(text);
  roundTrip<model::TunnelSession>(text);
  roundTrip<std::vector<model::Peer>>(text);
  roundTrip<std::vector<model::NetworkView>>(text);
  return 0;
}
