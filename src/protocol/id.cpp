#include "protocol/id.h"

namespace corvane::protocol {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ID::String() const {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < bytes.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

Result<ID> ParseID(std::string_view text) {
  ID id;
  size_t n = 0;  // hexadecimal digits taken so far
  for (char c : text) {
    if (c == '-') continue;
    int v = hexValue(c);
    if (v < 0 || n >= 2 * id.bytes.size()) return Fail("invalid UUID");
    id.bytes[n / 2] = static_cast<uint8_t>(n % 2 == 0 ? v << 4 : id.bytes[n / 2] | v);
    n++;
  }
  if (n != 2 * id.bytes.size()) return Fail("invalid UUID");
  return id;
}

}  // namespace corvane::protocol
