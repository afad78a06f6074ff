// Install under Wine: the real Corvane.exe staged and self-tested, and the powershell.exe
// stand-in of tools/ (found on the PATH) started with the installer script. The script
// itself is not run here; its text, rollback included, is checked word for word in
// update_test.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "sys/paths.h"
#include "update/update.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets a variable of the process's environment (UTF-16, so any path survives) for one scope.
class WideEnv {
 public:
  WideEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      old_.emplace(n, L'\0');
      old_->resize(GetEnvironmentVariableW(name, old_->data(), n));
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~WideEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path self = *sys::ExecutablePath();
    root = self.parent_path() / fs::path(u8"install-test D\u2019Arcy's");
    fs::remove_all(root);
    stage = root / "corvane-update-1";
    fs::create_directories(stage);
    log = root / "pwsh.log";
    logEnv.emplace(L"CORVANE_PWSH_LOG", log.wstring());
    std::wstring path(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    pathEnv.emplace(L"PATH", self.parent_path().wstring() + L";" + path);
  }
  void TearDown() override {
    logEnv.reset();
    pathEnv.reset();
    // The stand-in may still hold its log for a moment.
    for (int i = 0; i < 50; i++) {
      std::error_code ec;
      fs::remove_all(root, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The stand-in's recorded arguments, once it has written them.
  std::string waitForLog() {
    for (int i = 0; i < 200; i++) {
      std::string text = readFile(log);
      if (text.find("install.ps1") != std::string::npos) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return readFile(log);
  }

  fs::path root, stage, log;
  std::optional<WideEnv> logEnv, pathEnv;
};

TEST_F(InstallTest, SelfTestsTheStagedProgramAndStartsTheScriptHidden) {
  fs::path program = sys::ExecutablePath()->parent_path() / CORVANE_PROGRAM_REL;
  ASSERT_TRUE(fs::exists(program)) << sys::PathText(program);
  fs::copy_file(program, stage / "Corvane.exe");

  auto r = Install(stage);
  ASSERT_TRUE(r) << r.error().Text();

  fs::path script = stage / "install.ps1";
  EXPECT_EQ(waitForLog(), "---\n-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-File\n" +
                              sys::PathText(script) + "\n");
  std::string expected =
      "\xEF\xBB\xBF" + InstallerScript(sys::ExecutablePath()->parent_path(), stage, GetCurrentProcessId());
  EXPECT_EQ(readFile(script), expected);
  EXPECT_NE(expected.find("D\u2019\u2019Arcy''s"), std::string::npos) << "both quotes doubled in the script";
}

TEST_F(InstallTest, ProgramThatFailsItsSelfTestIsNotInstalled) {
  for (std::string content : {std::string("not a program"), std::string()}) {
    std::ofstream(stage / "Corvane.exe", std::ios::binary | std::ios::trunc) << content;
    auto r = Install(stage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kSelfTestFailedText);
    EXPECT_FALSE(fs::exists(stage / "install.ps1"));
  }
  fs::remove(stage / "Corvane.exe");
  auto r = Install(stage);
  ASSERT_FALSE(r) << "a missing program cannot pass either";
  EXPECT_EQ(r.error().Text(), kSelfTestFailedText);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(log)) << "PowerShell was never started";
}

}  // namespace
}  // namespace corvane::update
