#include "base/encoding.h"

#include <array>
#include <cwchar>

namespace corvane {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> reverse(const char* alphabet) {
  std::array<int8_t, 256> r;
  r.fill(-1);
  for (int i = 0; i < 64; i++) r[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

}  // namespace

std::string Base64Encode(ByteView data, Base64Alphabet a) {
  const char* al = a == Base64Alphabet::Standard ? kStd : kURL;
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += al[v >> 18];
    out += al[(v >> 12) & 63];
    out += al[(v >> 6) & 63];
    out += al[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = data[i] << 16;
    out += al[v >> 18];
    out += al[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += al[v >> 18];
    out += al[(v >> 12) & 63];
    out += al[(v >> 6) & 63];
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64Alphabet a) {
  static const auto rstd = reverse(kStd);
  static const auto rurl = reverse(kURL);
  const auto& r = a == Base64Alphabet::Standard ? rstd : rurl;
  if (text.size() % 4 == 1) return Fail("illegal base64 data");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = r[static_cast<uint8_t>(c)];
    if (v < 0) return Fail("illegal base64 data");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return Fail("illegal base64 data");
  return out;
}

std::string HexEncode(ByteView data) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return Fail("odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex character");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    i++;
    return 0xFFFD;
  }
  char32_t cp = c & (0xFF >> (len + 1));
  for (int k = 1; k < len; k++) {
    if ((b(i + k) & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = NextCodePoint(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 | cp >> 10);
      out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUTF8(out, c);
  }
  return out;
}

#if WCHAR_MAX > 0xFFFF
std::wstring Widen(std::string_view s) {
  std::wstring out;
  for (size_t i = 0; i < s.size();) out += static_cast<wchar_t>(NextCodePoint(s, i));
  return out;
}

std::string Narrow(std::wstring_view s) {
  std::string out;
  for (wchar_t c : s) AppendUTF8(out, static_cast<char32_t>(c) > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(c));
  return out;
}
#else
std::wstring Widen(std::string_view s) {
  auto u = UTF8ToUTF16(s);
  return {u.begin(), u.end()};
}

std::string Narrow(std::wstring_view s) { return UTF16ToUTF8(std::u16string(s.begin(), s.end())); }
#endif

}  // namespace corvane
