// The built program, run as a child process with its configuration folder in a temporary
// folder.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/headless.h"
#include "run.h"
#include "store/store.h"
#include "sys/test_files.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Without --headless the program goes for its window. Linux has none, and under Wine without
// a display none can be made; where it opens, RunProgram closes it at once.
void expectWindowModeEnd(const Ran& r) {
  if (r.window) {
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string(app::NoWindowText()) + "\n");
  }
}


class Program : public ::testing::Test {
 protected:
  Ran run(const std::vector<std::string>& args) { return RunProgram(args, ConfigEnv(cfg()), tmp.path(), scratch()); }
  fs::path cfg() const { return tmp.path() / "cfg"; }
  fs::path corvane() const { return cfg() / "Corvane"; }
  fs::path profile() const { return corvane() / std::string(store::ProfileFileName()); }
  fs::path scratch() const {
    fs::create_directories(tmp.path() / "scratch");
    return tmp.path() / "scratch";
  }
  std::vector<nlohmann::json> logLines() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(corvane() / "client.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  TempDir tmp;
};

TEST_F(Program, VersionPrintsOnlyTheVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-version"}, {"--headless", "--network", "x", "--version", "--allow-http"},
           {"--self-test", "--version"}}) {
    Ran r = run(args);
    EXPECT_EQ(r.code, 0) << args.size();
    EXPECT_EQ(r.out, "0.2.0\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(Program, SelfTestTouchesNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--self-test"}, {"-self-test", "--headless"}}) {
    Ran r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(cfg()));
  EXPECT_FALSE(fs::exists(tmp.path() / "Corvane"));
}

TEST_F(Program, BadCommandLineEndsWithTwoAndTheOptionList) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--network"}, {"--version", "-x"}}) {
    Ran r = run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Network UUID for headless mode"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--allow-http"), std::string::npos) << r.err;
  }
  EXPECT_NE(run({"--bogus"}).err.find("-bogus"), std::string::npos);
  Ran help = run({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("Internal update marker"), std::string::npos);
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(Program, StartLogsAndRewritesTheProfile) {
  Ran r = run({"--allow-http"});
  expectWindowModeEnd(r);
  EXPECT_EQ(r.out, "");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "client_started");
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["version"], "0.2.0");
  ASSERT_TRUE(fs::exists(profile()));
  auto first = fs::last_write_time(profile());

  auto store = store::LoadStoreFrom(profile());
  ASSERT_TRUE(store) << store.error().Text();
  store::Config c = (*store)->Snapshot();
  EXPECT_EQ(c, store::DefaultConfig());  // the flag was not stored

  // Parsing stops at "word", so the unknown option after it is ignored. The log is appended
  // and the profile written again.
  fs::last_write_time(profile(), first - std::chrono::hours(1));
  Ran again = run({"word", "--bogus"});
  expectWindowModeEnd(again);
  EXPECT_EQ(logLines().size(), 2u);
  EXPECT_GT(fs::last_write_time(profile()), first - std::chrono::hours(1));
}

TEST_F(Program, HeadlessWithoutAServerEndsWithTheAddressMessage) {
  Ran r = run({"--headless", "--network", "22222222-2222-4222-8222-222222222222"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Укажите домен сервера"), std::string::npos) << r.err;
}

TEST_F(Program, WithoutAConfigurationFolderTheLogGoesToTheCurrentFolder) {
  Ran r = RunProgram({}, NoConfigEnv(), tmp.path(), scratch());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Не удалось определить папку настроек пользователя"), std::string::npos) << r.err;
  EXPECT_NE(testing::ReadAll(tmp.path() / "Corvane" / "client.log").find("client_started"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
