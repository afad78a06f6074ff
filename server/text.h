// Names and other short texts that the server shows to other people: network names,
// computer names, program versions.
#pragma once

#include <string>
#include <string_view>

namespace corvane::server {

// Without Unicode white space (the White_Space property: NBSP, ideographic space, …) at
// either end.
std::string TrimSpace(std::string_view s);

// Valid UTF-8 without control characters (C0, DEL, C1), line or paragraph separators, or
// characters that override the text's direction (U+202A–U+202E, U+2066–U+2069), which
// would make a name read as something else.
bool IsShowable(std::string_view s);

// True if s is nothing but Unicode white space (or empty).
bool IsBlank(std::string_view s);

}  // namespace corvane::server
