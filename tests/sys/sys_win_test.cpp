#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fstream>
#include <optional>

#include "base/encoding.h"
#include "sys/crash.h"
#include "sys/elevation.h"
#include "sys/file.h"
#include "sys/test_files.h"

namespace corvane::sys {

bool ProcessIsAdmin() { return IsUserAnAdmin(); }

namespace {

namespace fs = std::filesystem;


// What the system's own parser makes of the joined arguments.
TEST(QuoteWindows, SystemParserGivesTheArgumentsBack) {
  const std::vector<std::string> args[] = {
      {""},
      {"--headless", "--network", "0f1e2d3c-0000-4000-8000-000000000001"},
      {"C:\\Program Files\\Corvane\\", "a\tb", "x"},
      {R"(say "hi")", R"(a\\"b)", R"(tail\\)", "\"", "\\\"\\"},
      {"", "middle", ""},
      {"Сеть 1", "пароль с пробелом\\"},
  };
  for (const auto& want : args) {
    std::wstring line = L"prog.exe " + Widen(JoinArgs(want));
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 1; i < n; i++) got.push_back(Narrow(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(got, want) << Narrow(line);
  }
}

TEST(CrashReportDeathTest, UnhandledExceptionIsReportedToTheLog) {
  // The death test runs this test again in a new process; that child finds the parent's
  // folder through the environment.
  std::optional<testing::TempDir> own;
  fs::path log;
  wchar_t inherited[MAX_PATH];
  if (DWORD n = GetEnvironmentVariableW(L"CORVANE_CRASH_LOG", inherited, MAX_PATH); n > 0 && n < MAX_PATH) {
    log = inherited;
  } else {
    own.emplace();
    log = own->path() / "client.log";
    SetEnvironmentVariableW(L"CORVANE_CRASH_LOG", log.c_str());
  }
  EXPECT_DEATH(
      {
        auto f = OpenAppend(log);
        if (!f) ExitProcess(9);
        InstallCrashReport(*f);
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
      },
      "unhandled exception 0xC0000005");
  SetEnvironmentVariableW(L"CORVANE_CRASH_LOG", nullptr);
  EXPECT_NE(testing::ReadAll(log).find("Corvane: unhandled exception 0xC0000005 at 0x"), std::string::npos) << testing::ReadAll(log);
}

}  // namespace
}  // namespace corvane::sys
