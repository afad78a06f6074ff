#include <string>
#include <string_view>

#include "oracle.h"
#include "protocol/id.h"

using namespace corvane;
using fuzz::Require;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every "-" dropped wherever it stands, then exactly 32 hexadecimal digits.
  std::string digits;
  for (char c : text)
    if (c != '-') digits += c;
  bool valid = digits.size() == 32;
  for (char c : digits) valid = valid && hexValue(c) >= 0;

  auto id = protocol::ParseID(text);
  Require(id.has_value() == valid);
  if (!id) {
    Require(id.error().Text() == "invalid UUID");
    return 0;
  }
  for (size_t i = 0; i < 16; i++) Require(id->bytes[i] == (hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1])));
  // The text form: lower case, groups 8-4-4-4-12, and it reads back as the same ID.
  const std::string s = id->String();
  Require(s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-');
  for (char c : s) Require(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  auto again = protocol::ParseID(s);
  Require(again && *again == *id);
  return 0;
}
