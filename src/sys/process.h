// Starting the system's small programs (ping.exe, notepad.exe) from the window. Windows only.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::sys {

// `program` (a file name such as "ping.exe") looked up on the PATH alone: neither the
// current folder nor the program's own folder, since Corvane runs elevated.
Result<std::filesystem::path> FindOnPath(std::wstring_view program);

// Runs `program` with `args` in a hidden window and returns what it wrote to standard output
// and standard error, as raw bytes; its exit code is not looked at. Killed when ctx ends.
Result<std::string> RunCaptured(const Context& ctx, const std::filesystem::path& program,
                                std::span<const std::string> args);

// Starts `program` with `args` in a normal window and does not wait for it.
Status StartProgram(const std::filesystem::path& program, std::span<const std::string> args);

}  // namespace corvane::sys
