// Helpers for the fuzz oracles: each target restates the rules of its parser from the wire
// format (numbers written out, not taken from the parser's headers) and traps when the
// parser and the rules disagree.
#pragma once

#include <cstdint>
#include <cstring>

namespace corvane::fuzz {

inline void Require(bool ok) {
  if (!ok) __builtin_trap();
}

inline uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint64_t BE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
inline bool Same(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace corvane::fuzz
