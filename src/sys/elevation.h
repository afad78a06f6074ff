// EnsureAdmin: makes sure the process may create and configure its virtual adapter.
// Called once by the entry point, on its main thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::sys {

// true: go on. false: an elevated copy was started with the same arguments and the caller
// ends with code 0. An error: the caller fails with it.
// Windows: IsUserAnAdmin, else ShellExecuteW "runas" of this executable with `args` (the
// command line without the program name). Linux: root or CAP_NET_ADMIN, else an error.
Result<bool> EnsureAdmin(std::span<const std::string> args);

// One argument written so that the standard Windows command-line parsing gives it back.
std::string QuoteArg(std::string_view arg);
// QuoteArg of each, joined with single spaces.
std::string JoinArgs(std::span<const std::string> args);

// Whether a /proc/<pid>/status text shows CAP_NET_ADMIN in the effective set.
bool HasNetAdmin(std::string_view procStatus);

}  // namespace corvane::sys
