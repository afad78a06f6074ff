// Where things live on this machine: the user's configuration folder, the program's own
// folder in it, the executable, the host name. One implementation per platform
// (paths_win.cpp, paths_posix.cpp). Safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace corvane::sys {

// The user's configuration folder: %APPDATA% on Windows; $XDG_CONFIG_HOME (when absolute)
// or $HOME/.config elsewhere. Not created.
Result<std::filesystem::path> UserConfigDir();

// Creates `dir` and its missing parents, owner-only (0700) where the platform has modes.
// An existing folder is fine and is left as it is.
Status MakeDirs(const std::filesystem::path& dir);

// UserConfigDir()/Corvane, created with MakeDirs.
Result<std::filesystem::path> AppDir();

// Full path of the running executable.
Result<std::filesystem::path> ExecutablePath();

// The computer's host name as UTF-8; empty when it cannot be read.
std::string HostName();

// A path as UTF-8 text, for messages.
std::string PathText(const std::filesystem::path& p);

}  // namespace corvane::sys
