#include "base/encoding.h"
#include "store/store.h"
#include "sys/paths.h"

namespace corvane::store {
namespace {

constexpr size_t kMaxDeviceName = 64;  // bytes

// Unicode white space (the Zs category plus the usual controls and separators).
bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return c >= 0x2000 && c <= 0x200A;
}

}  // namespace

std::string DeviceNameFrom(std::string_view hostName) {
  // Every character of interest is in the Basic Multilingual Plane, so the filters work on
  // UTF-16 units; stray bytes have become U+FFFD on the way in.
  std::u16string chars;
  for (char16_t c : UTF8ToUTF16(hostName))
    if (c >= 0x20 && c != u'|') chars += c;
  size_t first = 0, last = chars.size();
  while (first < last && isSpace(chars[first])) first++;
  while (last > first && isSpace(chars[last - 1])) last--;
  std::string name;
  for (size_t i = first; i < last;) {
    size_t units = chars[i] >= 0xD800 && chars[i] <= 0xDBFF && i + 1 < last ? 2 : 1;
    std::string one = UTF16ToUTF8(std::u16string_view(chars).substr(i, units));
    // Characters are only ever dropped from the end, so the first that overflows ends it.
    if (name.size() + one.size() > kMaxDeviceName) break;
    name += one;
    i += units;
  }
  if (name.empty()) return "Windows PC";
  return name;
}

std::string DefaultDeviceName() { return DeviceNameFrom(sys::HostName()); }

}  // namespace corvane::store
