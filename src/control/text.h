// Small text helpers of the control-plane client. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane::control {

// Removes white space (ASCII and the Unicode space characters) at both ends of UTF-8 text.
std::string TrimSpace(std::string_view s);
// Lower-cases ASCII letters and the Cyrillic and Latin-1 capitals; other bytes stay.
std::string ToLower(std::string_view s);
// Escapes text so that it forms one path segment ("a/b c" -> "a%2Fb%20c").
std::string EscapePathSegment(std::string_view s);

}  // namespace corvane::control
