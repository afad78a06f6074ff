// The program: start-up from the command line to the hand-over to the window or to
// headless mode. Runs on the process's main thread.
#pragma once

#include <span>
#include <string>

namespace corvane::app {

// `args` without the program name, as UTF-8. Returns the exit code (0, 1 or 2); a fatal
// error ends the process with code 1 without returning.
int Main(std::span<const std::string> args);

}  // namespace corvane::app
