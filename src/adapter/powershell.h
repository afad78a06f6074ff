// Runs one Windows PowerShell command for the adapter's configuration: powershell.exe from
// the PATH, hidden, non-interactive, under a time limit after which it is killed. Internal to
// the Windows adapter; any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace corvane::adapter {

inline constexpr std::chrono::milliseconds kPowerShellLimit{25000};

// Success is exit code 0. Any other end gives kSetupText followed by stdout and stderr as
// they came, undecoded and untrimmed.
Status powerShell(const std::string& script, std::chrono::milliseconds limit = kPowerShellLimit);

}  // namespace corvane::adapter
