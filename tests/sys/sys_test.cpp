#include <gtest/gtest.h>

#include <fstream>

#include "sys/crash.h"
#include "sys/elevation.h"
#include "sys/file.h"
#include "sys/paths.h"
#include "sys/test_files.h"

namespace corvane::sys {

// Whether this process has the rights EnsureAdmin asks for, judged without it (sys_<platform>_test.cpp).
bool ProcessIsAdmin();

namespace {

namespace fs = std::filesystem;


// Each case: the argument, and how it must appear on the command line.
struct QuoteCase {
  std::string arg, quoted;
};
const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"--headless", "--headless"},
    {"C:\\Program Files\\Corvane", R"("C:\Program Files\Corvane")"},
    {"a\tb", "\"a\tb\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a"b)", R"(a\"b)"},
    {R"(a\b)", R"(a\b)"},                  // lone backslashes stay as they are
    {R"(a\\"b)", R"(a\\\\\"b)"},            // backslashes before a quote are doubled
    {R"(C:\dir\)", R"(C:\dir\)"},          // a trailing backslash needs nothing without quotes
    {R"(C:\my dir\)", R"("C:\my dir\\")"},  // but is doubled before the closing quote
    {R"(x y\\)", R"("x y\\\\")"},
    {"\"", R"(\")"},
    {"Сеть 1", "\"Сеть 1\""},
};

TEST(Quote, WindowsArgumentRules) {
  for (const auto& c : kQuoteCases) EXPECT_EQ(QuoteArg(c.arg), c.quoted) << c.arg;
  std::vector<std::string> args{"--network", "id 1", ""};
  EXPECT_EQ(JoinArgs(args), R"(--network "id 1" "")");
  EXPECT_EQ(JoinArgs({}), "");
}

TEST(Elevation, NetAdminFromTheEffectiveSet) {
  struct Case {
    const char* status;
    bool want;
  } cases[] = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapPrm:\t0000000000001000\nCapEff:\t0000000000001000\n", true},
      {"CapEff:\t000001fffeffffff\n", true},
      {"CapPrm:\t0000000000001000\nCapEff:\t0000000000000000\n", false},  // permitted is not enough
      {"CapEff:\t0000000000000800\n", false},                             // CAP_NET_BIND_SERVICE only
      {"CapEff:\t0000000000003000\nCapBnd:\t0000000000000000\n", true},
      {"CapBnd:\t0000000000001000\n", false},
      {"", false},
      {"CapEff:\tzz\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasNetAdmin(c.status), c.want) << c.status;
}

TEST(Elevation, TestsRunWithAdminRights) {
  // CI runs the native tests as root, and Wine's user is an administrator. Anyone else would
  // get an error, or on Windows an elevation prompt.
  if (!ProcessIsAdmin()) GTEST_SKIP() << "not running with admin rights";
  auto r = EnsureAdmin(std::vector<std::string>{"--headless"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
}

TEST(Paths, MakeDirsCreatesParentsAndAcceptsExisting) {
  testing::TempDir dir;
  fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(MakeDirs(deep));
  std::ofstream(dir.path() / "file") << "x";
  auto r = MakeDirs(dir.path() / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("Не удалось создать папку ", 0), 0u) << r.error().Text();
}

TEST(Paths, ExecutableAndHost) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_NE(exe->filename().string().find("sys_test"), std::string::npos);
  EXPECT_FALSE(HostName().empty());
}

TEST(Files, WriteReadAppend) {
  testing::TempDir dir;
  fs::path f = dir.path() / "f";
  auto none = ReadFileIfExists(f);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(WritePrivateFile(f, AsBytes("first, longer")));
  ASSERT_TRUE(WritePrivateFile(f, AsBytes("second")));  // truncates
  auto got = ReadFileIfExists(f);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(AsString(**got), "second");

  for (const char* line : {"one\n", "two\n"}) {
    auto out = OpenAppend(dir.path() / "log");
    ASSERT_TRUE(out);
    std::fputs(line, *out);
    std::fclose(*out);
  }
  auto log = ReadFileIfExists(dir.path() / "log");
  ASSERT_TRUE(log && *log);
  EXPECT_EQ(AsString(**log), "one\ntwo\n");
}

TEST(CrashReport, TerminateNamesTheException) {
  EXPECT_EQ(TerminateReport(), "Corvane: terminate called without an active exception\n");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(TerminateReport(), "Corvane: uncaught exception: boom\n");
  }
}

}  // namespace
}  // namespace corvane::sys
