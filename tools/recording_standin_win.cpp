// ping.exe and notepad.exe look-alikes for the window's tests, never shipped. Each appends
// its arguments (as the usual command-line parsing reads them back) to the file named by
// $CORVANE_PING_LOG or $CORVANE_NOTEPAD_LOG: a line "---", then one line per argument.
// The ping look-alike then answers like the Russian ping.exe does, in code page 866:
// "Ответ от <last argument>: время<1мс", after $CORVANE_PING_SLEEP_MS milliseconds if set.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifndef STANDIN_PING
#define STANDIN_PING 0
#endif

#include "standin_text.h"

using standin::env;
using standin::utf8;

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring log = env(STANDIN_PING ? L"CORVANE_PING_LOG" : L"CORVANE_NOTEPAD_LOG");
  if (!log.empty()) {
    std::ofstream out(std::filesystem::path(log), std::ios::app | std::ios::binary);
    out << "---\n";
    for (int i = 1; i < argc; i++) out << utf8(argv[i]) << "\n";
  }
  if (STANDIN_PING) {
    if (std::wstring ms = env(L"CORVANE_PING_SLEEP_MS"); !ms.empty()) Sleep(std::stoul(ms));
    // Written byte for byte, so that the decoding on the other side is what is tested.
    std::string answer = "\x8E\xE2\xA2\xA5\xE2 \xAE\xE2 " + utf8(argc > 1 ? argv[argc - 1] : L"") +
                         ": \xA2\xE0\xA5\xAC\xEF<1\xAC\xE1\r\n";
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), static_cast<DWORD>(answer.size()), &done, nullptr);
  }
  return 0;
}
