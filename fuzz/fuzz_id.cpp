#include <algorithm>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "oracle.h"
#include "protocol/id.h"

using namespace corvane;
using fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every "-" dropped wherever it stands, then exactly 32 hexadecimal digits.
  std::string digits;
  for (char c : text)
    if (c != '-') digits += c;
  const auto bytes = digits.size() == 32 ? HexDecode(digits) : Fail("not 32 digits");
  const bool valid = bytes.has_value();

  auto id = protocol::ParseID(text);
  Require(id.has_value() == valid);
  if (!id) {
    Require(id.error().Text() == "invalid UUID");
    return 0;
  }
  Require(std::equal(bytes->begin(), bytes->end(), id->bytes.begin(), id->bytes.end()));
  // The text form: lower case, groups 8-4-4-4-12, and it reads back as the same ID.
  const std::string s = id->String();
  Require(s.size() == 36 && s[8] == '-' && s[13] == '-' && s[18] == '-' && s[23] == '-');
  for (char c : s) Require(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  auto again = protocol::ParseID(s);
  Require(again && *again == *id);
  return 0;
}
