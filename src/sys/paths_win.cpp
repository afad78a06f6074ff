#include <windows.h>

#include <vector>

#include "base/encoding.h"
#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::sys {

Result<std::filesystem::path> UserConfigDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetEnvironmentVariableW(L"APPDATA", buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) break;
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(n);
  }
  return Fail("Не удалось определить папку настроек пользователя: переменная %APPDATA% не задана");
}

Status MakeDirs(const std::filesystem::path& dir) {
  // %APPDATA% is already private to the user; new folders inherit its access rules.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (!cur.has_relative_path() || !part.has_filename()) continue;
    if (CreateDirectoryW(cur.c_str(), nullptr)) continue;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      DWORD attrs = GetFileAttributesW(cur.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    // Drive roots and shares refuse creation with an access error; only a missing parent matters.
    if (err == ERROR_ACCESS_DENIED) {
      DWORD attrs = GetFileAttributesW(cur.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    return Fail(Error::Wrap("Не удалось создать папку " + PathText(cur) + ": ", SystemError(err)));
  }
  return Ok();
}

Result<std::filesystem::path> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Error::Wrap("Не удалось определить путь к программе: ", SystemError(GetLastError())));
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return Fail("Не удалось определить путь к программе: путь слишком длинный");
    buf.resize(buf.size() * 2);
  }
}

std::string HostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return "";
  buf.resize(n);
  return Narrow(buf);
}

}  // namespace corvane::sys
