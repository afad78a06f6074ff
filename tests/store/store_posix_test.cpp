#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "store/store.h"
#include "sys/file.h"
#include "sys/test_files.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;



// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProfileFilePosix, PlainJSONOwnerOnlyEvenOverAWideLeftover) {
  testing::TempDir dir;
  fs::path file = dir.path() / "profile.json";
  {
    std::ofstream(fs::path(file) += ".tmp") << "left from a failed save";
  }
  ::chmod((fs::path(file) += ".tmp").c_str(), 0666);
  auto s = LoadStoreFrom(file);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Update([](Config& c) { c.NetworkID = "n"; }));
  EXPECT_EQ(testing::ReadAll(file), EncodeConfig((*s)->Snapshot()));
  EXPECT_EQ(testing::ModeOf(file), 0600u);
  EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
}

TEST(ProfileFilePosix, DamagedOrEmptyFileGivesTheDecodersError) {
  testing::TempDir dir;
  fs::path file = dir.path() / "profile.json";
  for (std::string content : {std::string("{\"Theme\":"), std::string(), std::string("\x01\x02garbage")}) {
    {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    auto s = LoadStoreFrom(file);
    ASSERT_FALSE(s) << content;
    auto direct = DecodeConfig(content, DefaultConfig());
    ASSERT_FALSE(direct);
    EXPECT_EQ(s.error().Text(), direct.error().Text());
    EXPECT_EQ(s.error().Text().find("DPAPI"), std::string::npos);
  }
}

TEST(ProfileFilePosix, LoadStoreUsesTheXDGFolderElseHome) {
  testing::TempDir dir;
  {
    EnvVar xdg("XDG_CONFIG_HOME", (dir.path() / "xdg").string());
    auto s = LoadStore();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(testing::ModeOf(dir.path() / "xdg" / "Corvane"), 0700u);
    ASSERT_TRUE((*s)->Update([](Config&) {}));
    EXPECT_EQ(testing::ModeOf(dir.path() / "xdg" / "Corvane" / "profile.json"), 0600u);
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", "relative/ignored");
    EnvVar home("HOME", (dir.path() / "home").string());
    ASSERT_TRUE(LoadStore());
    EXPECT_EQ(testing::ModeOf(dir.path() / "home" / ".config" / "Corvane"), 0700u);
    EXPECT_FALSE(fs::exists("relative"));
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvVar home("HOME", std::nullopt);
    auto s = LoadStore();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find("HOME"), std::string::npos);
  }
  {
    // A file where the folder should be.
    std::ofstream(dir.path() / "blocked") << "x";
    EnvVar xdg("XDG_CONFIG_HOME", (dir.path() / "blocked").string());
    auto s = LoadStore();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("Не удалось создать папку ", 0), 0u) << s.error().Text();
  }
}

}  // namespace
}  // namespace corvane::store
