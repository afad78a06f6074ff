// The profile file on either platform; what the bytes look like is in the platform tests.
#include <gtest/gtest.h>

#include <fstream>

#include "store/protector.h"
#include "store/store.h"
#include "sys/file.h"
#include "sys/test_files.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

std::string plainText(const fs::path& file) {
  auto data = sys::ReadFileIfExists(file);
  EXPECT_TRUE(data && *data);
  if (!data || !*data) return "";
  auto plain = Unprotect(**data);
  EXPECT_TRUE(plain);
  return plain ? AsString(*plain) : "";
}

TEST(ProfileFile, FirstStartUsesDefaultsAndTheFirstUpdateWritesTheFile) {
  testing::TempDir dir;
  fs::path file = dir.path() / std::string(ProfileFileName());
  auto s = LoadStoreFrom(file);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Snapshot(), DefaultConfig());
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE((*s)->Update([](Config& c) {
    c.Server = "https://vpn.example";
    (*c.Profiles)["device|https://vpn.example/api"] = Profile{"id", "key", "refresh", std::nullopt};
  }));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
  EXPECT_EQ(plainText(file), EncodeConfig((*s)->Snapshot()));

  auto again = LoadStoreFrom(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Snapshot(), (*s)->Snapshot());
}

TEST(ProfileFile, AllowHTTPIsSeenButNeverStored) {
  testing::TempDir dir;
  fs::path file = dir.path() / std::string(ProfileFileName());
  auto s = LoadStoreFrom(file);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Update([](Config& c) { c.AllowHTTP = true; }));
  EXPECT_TRUE((*s)->Snapshot().AllowHTTP);
  std::string text = plainText(file);
  EXPECT_NE(text.find("\"Theme\":\"dark\""), std::string::npos) << text;
  EXPECT_EQ(text.find("AllowHTTP"), std::string::npos) << text;
  auto again = LoadStoreFrom(file);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->Snapshot().AllowHTTP);
}

TEST(ProfileFile, FileWithoutThemeAndWithNullProfilesLoads) {
  testing::TempDir dir;
  fs::path file = dir.path() / std::string(ProfileFileName());
  auto sealed = Protect(AsBytes(R"({"Server":"https://h","DeviceName":"pc","Profiles":null})"));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sys::WritePrivateFile(file, *sealed));
  auto s = LoadStoreFrom(file);
  ASSERT_TRUE(s) << s.error().Text();
  Config c = (*s)->Snapshot();
  EXPECT_EQ(c.Theme, "dark");
  EXPECT_TRUE(c.AutoConnect);
  EXPECT_EQ(c.DeviceName, "pc");
  EXPECT_FALSE(c.Profiles.has_value());
}

TEST(ProfileFile, FailedSaveKeepsTheSettings) {
  testing::TempDir dir;
  // The folder is gone: the temporary file cannot be created.
  auto s = LoadStoreFrom(dir.path() / "missing" / std::string(ProfileFileName()));
  ASSERT_TRUE(s);
  Config before = (*s)->Snapshot();
  auto r = (*s)->Update([](Config& c) { c.Theme = "light"; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ((*s)->Snapshot(), before);
}

TEST(ProfileFile, FailedMoveLeavesTheTemporaryFile) {
  testing::TempDir dir;
  fs::path file = dir.path() / std::string(ProfileFileName());
  fs::create_directories(file / "in-the-way");  // a folder cannot be replaced by a file
  auto s = LoadStoreFrom(dir.path() / "absent");
  ASSERT_TRUE(s);
  auto save = FileSaver(file);
  auto r = save((*s)->Snapshot());
  ASSERT_FALSE(r);
  fs::path tmp = file;
  tmp += ".tmp";
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_EQ(plainText(tmp), EncodeConfig((*s)->Snapshot()));
}

TEST(ProfileFile, UnreadableFileIsAnError) {
  testing::TempDir dir;
  fs::path file = dir.path() / std::string(ProfileFileName());
  fs::create_directories(file);  // exists, but cannot be read as a file
  auto s = LoadStoreFrom(file);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Cause(), nullptr);
}

}  // namespace
}  // namespace corvane::store
