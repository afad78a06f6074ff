// Small file operations with the guarantees the profile and the log need. One
// implementation per platform (file_win.cpp, file_posix.cpp). Errors carry the system's
// reason as their cause.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "base/error.h"

namespace corvane::sys {

// The system's text for an error number (errno on Linux, GetLastError() on Windows).
Error SystemError(unsigned long code);

#ifdef _WIN32
// FormatMessage's text for `code`, from `module`'s message table when given (winhttp.dll's
// errors live there), without the trailing line break and full stop; empty when unknown.
std::string SystemText(unsigned long code, void* module = nullptr);
#endif

// The whole file, or nullopt when it does not exist.
Result<std::optional<Bytes>> ReadFileIfExists(const std::filesystem::path& file);

// Creates or truncates `file` owner-only (0600 on Linux, whatever mode it had before),
// writes `data` and flushes it to disk before returning.
Status WritePrivateFile(const std::filesystem::path& file, ByteView data);

// Moves `from` over `to`, replacing it, and returns only once the move is on disk.
Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens `file` write-only for appending, creating it owner-only (0600). The stream is the
// caller's to close.
Result<std::FILE*> OpenAppend(const std::filesystem::path& file);

}  // namespace corvane::sys
