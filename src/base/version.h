// The program's version: printed by --version, logged at start, sent in device access,
// compared with update manifests and shown in the window. Change it only here.
#pragma once

#include <string_view>

namespace corvane {

inline constexpr std::string_view kVersion = "0.2.0";

}  // namespace corvane
