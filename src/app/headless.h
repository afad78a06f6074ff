// Headless mode and the window hand-over: what the program does after its start-up.
// Both end the process; they never return.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "store/store.h"

namespace corvane::app {

// Runs the engine for `network` until an interrupt or until it stops by itself; exit code 0
// after a clean stop, 1 on a failed start. Status texts go to standard output, one a line.
[[noreturn]] void Headless(std::shared_ptr<store::Store> store, const std::string& network, std::FILE* log);

// The window, where this build has one; without one, or when it cannot be made, ends with
// NoWindowText() and code 1.
[[noreturn]] void Window(std::shared_ptr<store::Store> store, std::FILE* log);
std::string_view NoWindowText();

}  // namespace corvane::app
