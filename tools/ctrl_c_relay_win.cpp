// Test helper, never shipped: runs a program in a console of its own and passes Ctrl+C on to
// it. Wine turns SIGINT into Ctrl+C for console programs only, and Corvane.exe is a window
// program, so a test interrupts this relay instead. Ends with the program's exit code.
// Usage: ctrl_c_relay PROGRAM [ARGUMENTS...]
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "sys/elevation.h"

namespace {

volatile LONG passedOn = 0;

BOOL WINAPI onCtrl(DWORD) {
  // The event reaches this relay too; pass it on once.
  if (InterlockedExchange(&passedOn, 1) == 0) GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: ctrl_c_relay PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(corvane::Narrow(argv[i]));
  std::wstring cmd = corvane::Widen(corvane::sys::JoinArgs(args));
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  FreeConsole();
  AllocConsole();
  SetConsoleCtrlHandler(onCtrl, TRUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[1], cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "ctrl_c_relay: cannot start the program (%lu)\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
