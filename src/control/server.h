// The server address the user types, turned into the one canonical form that the profile
// keys and the API base are built from. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::control {

// The domain offered in the message asking for a server (a build setting).
std::string_view DefaultServerDomain();

// "scheme://host[:port]" in lower case, https unless http is written; the port 443 is
// dropped under https. The errors are the user-facing Russian messages.
Result<std::string> NormalizeServer(std::string_view text);

}  // namespace corvane::control
