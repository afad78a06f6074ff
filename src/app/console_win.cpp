#include <windows.h>

#include <cstdio>

#include "app/console.h"
#include "base/encoding.h"

namespace corvane::app {
namespace {

bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void put(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (!valid(h)) return;
  DWORD mode, n;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 whatever its code page; bytes would come out as mojibake.
    std::wstring w = Widen(text);
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
    return;
  }
  while (!text.empty()) {
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

HANDLE openConsoleOutput() {
  return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

}  // namespace

void AttachParentConsole() {
  bool out = valid(GetStdHandle(STD_OUTPUT_HANDLE)), err = valid(GetStdHandle(STD_ERROR_HANDLE));
  // Redirected handles are what the starter wants; only missing ones go to its console.
  if (out && err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) {
    SetStdHandle(STD_OUTPUT_HANDLE, openConsoleOutput());
    std::freopen("CONOUT$", "w", stdout);
  }
  if (!err) {
    SetStdHandle(STD_ERROR_HANDLE, openConsoleOutput());
    std::freopen("CONOUT$", "w", stderr);
  }
}

void PrintOut(std::string_view text) { put(STD_OUTPUT_HANDLE, text); }
void PrintErr(std::string_view text) { put(STD_ERROR_HANDLE, text); }

}  // namespace corvane::app
