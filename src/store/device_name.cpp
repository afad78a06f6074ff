#include <cstdint>

#include "store/store.h"
#include "sys/paths.h"

namespace corvane::store {
namespace {

constexpr size_t kMaxDeviceName = 64;  // bytes

// Next code point of s at i; a byte that starts no valid UTF-8 sequence reads as U+FFFD.
char32_t decode(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return i++, c;
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return i++, U'\uFFFD';
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return i++, U'\uFFFD';
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i++, U'\uFFFD';
  i += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
  std::u32string chars;
  for (size_t i = 0; i < hostName.size();) {
    char32_t c = decode(hostName, i);
    if (c < 0x20 || c == U'|') continue;
    chars += c;
  }
  size_t first = 0, last = chars.size();
  while (first < last && isSpace(chars[first])) first++;
  while (last > first && isSpace(chars[last - 1])) last--;
  std::string name;
  for (size_t i = first; i < last; i++) {
    std::string one;
    append(one, chars[i]);
    // Characters are only ever dropped from the end, so the first that overflows ends it.
    if (name.size() + one.size() > kMaxDeviceName) break;
    name += one;
  }
  if (name.empty()) return "Windows PC";
  return name;
}

std::string DefaultDeviceName() { return DeviceNameFrom(sys::HostName()); }

}  // namespace corvane::store
