#include "server/text.h"

#include <optional>

#include "base/encoding.h"

namespace corvane::server {
namespace {

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point at s[i] and its end, or nullopt for an invalid sequence.
std::optional<char32_t> next(std::string_view s, size_t& i) {
  size_t start = i;
  char32_t c = NextCodePoint(s, i);
  // A genuine U+FFFD takes three bytes; one byte means NextCodePoint found no valid sequence.
  if (c == 0xfffd && i - start != 3) return std::nullopt;
  return c;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  // Invalid bytes count as text here; IsShowable refuses them.
  std::optional<size_t> begin;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    auto c = next(s, i);
    if (c && isSpace(*c)) continue;
    if (!begin) begin = at;
    end = i;
  }
  return begin ? std::string(s.substr(*begin, end - *begin)) : std::string();
}

bool IsShowable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = next(s, i);
    if (!c) return false;
    if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return false;
    if (*c == 0x2028 || *c == 0x2029) return false;
    if ((*c >= 0x202a && *c <= 0x202e) || (*c >= 0x2066 && *c <= 0x2069)) return false;
  }
  return true;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace corvane::server
