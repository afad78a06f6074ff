#include <windows.h>

#include "base/encoding.h"
#include "sys/elevation.h"
#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::sys {
namespace {

using IsUserAnAdminFn = BOOL(WINAPI*)();
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

// Frees the library on every way out.
struct Library {
  HMODULE h;
  ~Library() {
    if (h) FreeLibrary(h);
  }
};

}  // namespace

Result<bool> EnsureAdmin(std::span<const std::string> args) {
  // Only the system folder: a shell32.dll planted beside the program must never load.
  Library shell{LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)};
  if (!shell.h) return Fail(Error::Wrap("Не удалось загрузить shell32.dll: ", SystemError(GetLastError())));
  auto isAdmin = reinterpret_cast<IsUserAnAdminFn>(reinterpret_cast<void*>(GetProcAddress(shell.h, "IsUserAnAdmin")));
  auto execute = reinterpret_cast<ShellExecuteWFn>(reinterpret_cast<void*>(GetProcAddress(shell.h, "ShellExecuteW")));
  if (!isAdmin || !execute) return Fail(Error::Wrap("Не удалось загрузить shell32.dll: ", SystemError(GetLastError())));
  if (isAdmin()) return true;

  auto exe = ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  std::wstring params = Widen(JoinArgs(args));
  HINSTANCE r = execute(nullptr, L"runas", exe->c_str(), params.c_str(), nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(r) > 32) return false;
  return Fail("Для Wintun требуется запуск от имени администратора");
}

}  // namespace corvane::sys
