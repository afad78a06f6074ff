// A powershell.exe look-alike for tests, never shipped. Appends every argument it gets (as
// the usual command-line parsing reads them back) to $CORVANE_PWSH_LOG: a line "---", then
// one line per argument; and writes its process ID to $CORVANE_PWSH_LOG.pid. When the script
// contains $CORVANE_PWSH_MATCH (or always, when that is unset):
//   CORVANE_PWSH_HANG     set: never ends
//   CORVANE_PWSH_FAIL     written to standard output, then exit code 1
//   CORVANE_PWSH_FAIL_ERR written to standard error as well
// Otherwise it succeeds silently.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "standin_text.h"

namespace {

bool has(const wchar_t* name) { return GetEnvironmentVariableW(name, nullptr, 0) > 0; }

using standin::env;
using standin::utf8;

void put(DWORD which, const std::wstring& text) {
  std::string bytes = utf8(text);
  DWORD done = 0;
  WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring log = env(L"CORVANE_PWSH_LOG");
  std::wstring script = argc > 0 ? argv[argc - 1] : L"";
  if (!log.empty()) {
    std::ofstream out(std::filesystem::path(log), std::ios::app | std::ios::binary);
    out << "---\n";
    for (int i = 1; i < argc; i++) out << utf8(argv[i]) << "\n";
    std::ofstream(std::filesystem::path(log + L".pid")) << GetCurrentProcessId() << "\n";
  }
  std::wstring match = env(L"CORVANE_PWSH_MATCH");
  if (!match.empty() && script.find(match) == std::wstring::npos) return 0;
  if (has(L"CORVANE_PWSH_HANG")) {
    for (;;) Sleep(INFINITE);
  }
  if (has(L"CORVANE_PWSH_FAIL")) {
    put(STD_OUTPUT_HANDLE, env(L"CORVANE_PWSH_FAIL"));
    if (has(L"CORVANE_PWSH_FAIL_ERR")) put(STD_ERROR_HANDLE, env(L"CORVANE_PWSH_FAIL_ERR"));
    return 1;
  }
  return 0;
}
