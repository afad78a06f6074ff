// Standard output and error of the program. On Windows the program has no console of its
// own: it writes to the handles its starter redirected, or to the parent's console after
// AttachParentConsole. Text is UTF-8; a console gets it as UTF-16.
#pragma once

#include <string_view>

namespace corvane::app {

// Windows: attaches to the starter's console for the standard handles that are missing.
// Elsewhere nothing to do.
void AttachParentConsole();

void PrintOut(std::string_view text);
void PrintErr(std::string_view text);

}  // namespace corvane::app
