#include "control/text.h"

#include <cstdint>

#include "base/encoding.h"

namespace corvane::control {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!isSpace(NextCodePoint(s, next))) break;
    begin = next;
  }
  size_t end = begin, lastKept = begin;
  while (end < s.size())
    if (!isSpace(NextCodePoint(s, end))) lastKept = end;
  return std::string(s.substr(begin, lastKept - begin));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    char32_t cp = NextCodePoint(s, i);
    if (cp == 0xFFFD || cp > 0xFFFF) {  // not ours to change: copy the bytes as they are
      out.append(s.substr(start, i - start));
      continue;
    }
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 32;   // А..Я
    else if (cp >= 0x400 && cp <= 0x40F) cp += 80;   // Ѐ..Џ (Ё among them)
    AppendUTF8(out, cp);
  }
  return out;
}

std::string EscapePathSegment(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace corvane::control
