#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "sys/crash.h"
#include "sys/elevation.h"
#include "sys/file.h"
#include "sys/paths.h"
#include "sys/test_files.h"

namespace corvane::sys {

bool ProcessIsAdmin() {
  if (::geteuid() == 0) return true;
  std::ifstream in("/proc/self/status");
  std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return HasNetAdmin(status);
}

namespace {

namespace fs = std::filesystem;

// Recurses until the stack runs out; each frame's padding stays in use after the call, so
// the compiler can make no loop of it.
volatile bool neverTrue = false;
[[gnu::noinline]] int overflow(volatile char* previous) {
  volatile char pad[1024];
  if (neverTrue) return 0;
  pad[0] = static_cast<char>(previous ? previous[0] + 1 : 0);
  int r = overflow(pad);
  asm volatile("" : : "r"(pad) : "memory");
  return r + pad[0];
}

TEST(PathsPosix, OwnerOnlyModesWhateverTheUmask) {
  testing::TempDir dir;
  mode_t old = ::umask(0);
  ASSERT_TRUE(MakeDirs(dir.path() / "a" / "b"));
  ASSERT_TRUE(WritePrivateFile(dir.path() / "a" / "b" / "f", AsBytes("x")));
  auto log = OpenAppend(dir.path() / "a" / "b" / "log");
  ::umask(old);
  ASSERT_TRUE(log);
  std::fclose(*log);
  EXPECT_EQ(testing::ModeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(testing::ModeOf(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(testing::ModeOf(dir.path() / "a" / "b" / "f"), 0600u);
  EXPECT_EQ(testing::ModeOf(dir.path() / "a" / "b" / "log"), 0600u);
}

TEST(ElevationPosix, WithoutRootOrNetAdminTheStartIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
        auto r = EnsureAdmin(std::vector<std::string>{});
        if (r) ::_exit(0);
        std::fputs(r.error().Text().c_str(), stderr);
        ::_exit(3);
      },
      ::testing::ExitedWithCode(3), "права root");
}

// The "fast" style forks, so the child writes into the parent's temporary folder.
TEST(CrashReportDeathTest, FatalSignalIsReportedToTheLogAndStandardError) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  fs::path log = dir.path() / "client.log";
  EXPECT_DEATH(
      {
        auto f = OpenAppend(log);
        if (!f) ::_exit(9);
        InstallCrashReport(*f);
        ::raise(SIGSEGV);
      },
      "Corvane: fatal signal 11 \\(SIGSEGV\\)");
  EXPECT_NE(testing::ReadAll(log).find("Corvane: fatal signal 11 (SIGSEGV), fault address 0x"), std::string::npos)
      << testing::ReadAll(log);
}

TEST(CrashReportDeathTest, UncaughtExceptionIsReportedThenAborts) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  fs::path log = dir.path() / "client.log";
  EXPECT_DEATH(
      {
        auto f = OpenAppend(log);
        if (!f) ::_exit(9);
        InstallCrashReport(*f);
        std::thread([] { throw std::runtime_error("kaputt"); }).join();
      },
      "uncaught exception: kaputt");
  std::string text = testing::ReadAll(log);
  EXPECT_NE(text.find("Corvane: uncaught exception: kaputt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Corvane: fatal signal 6 (SIGABRT)"), std::string::npos) << text;
}

// A thread of the program's own: an overflow of its stack is still reported. (Under Wine
// an overflow shows no report on any thread, so this one is POSIX's.)
TEST(CrashReportDeathTest, StackOverflowOnAnotherThreadIsReported) {
  EXPECT_DEATH(
      {
        InstallCrashReport(nullptr);
        std::thread([] {
          ThreadCrashStack stack;
          overflow(nullptr);
        }).join();
      },
      "Corvane: fatal signal 11 \\(SIGSEGV\\)");
}

}  // namespace
}  // namespace corvane::sys
