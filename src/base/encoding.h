// Text encodings: strict unpadded Base64 (standard and URL-safe alphabets), hexadecimal,
// and UTF-8 <-> UTF-16 for the Win32 boundary. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string AsString(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

enum class Base64Alphabet { Standard, URL };

std::string Base64Encode(ByteView data, Base64Alphabet a = Base64Alphabet::Standard);
// Refuses padding, characters of the other alphabet, whitespace, and a final group
// whose unused bits are not zero (so every value has exactly one text form).
Result<Bytes> Base64Decode(std::string_view text, Base64Alphabet a = Base64Alphabet::Standard);

std::string HexEncode(ByteView data);  // lower case
Result<Bytes> HexDecode(std::string_view text);  // either case, even length

// The code point at s[i]; moves i past it. A byte that starts no valid sequence (a stray
// continuation, a lead byte C0, C1 or F5 to FF, an overlong form, a surrogate, a sequence cut
// short) gives U+FFFD and moves i by one.
char32_t NextCodePoint(std::string_view s, size_t& i);
void AppendUTF8(std::string& out, char32_t cp);

// Invalid sequences become U+FFFD.
std::u16string UTF8ToUTF16(std::string_view s);
std::string UTF16ToUTF8(std::u16string_view s);
std::wstring Widen(std::string_view s);   // UTF-16 on Windows, UTF-32 elsewhere
std::string Narrow(std::wstring_view s);

}  // namespace corvane
