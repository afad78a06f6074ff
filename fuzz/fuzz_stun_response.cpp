#include "protocol/stun.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  // The transaction ID is taken from the input itself so matching responses are reachable.
  const ByteView tid = size >= 20 ? input.subspan(8, 12) : input.first(std::min<size_t>(size, 12));
  auto a = stun::ParseResponse(input, tid);
  if (a) {
    if (!stun::Is(input) || a->String().empty()) __builtin_trap();
  } else if (a.error().Text() != "invalid STUN response" && a.error().Text() != "missing IPv4 XOR-MAPPED-ADDRESS") {
    __builtin_trap();
  }
  if (auto t = stun::ParseRequest(input); t && !stun::Is(input)) __builtin_trap();
  return 0;
}
