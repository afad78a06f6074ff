#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "store/protector.h"
#include "store/store.h"
#include "sys/file.h"
#include "sys/test_files.h"

namespace corvane::store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "Не удалось расшифровать профиль DPAPI: ";

Bytes readBytes(const fs::path& p) {
  auto data = sys::ReadFileIfExists(p);
  EXPECT_TRUE(data && *data);
  return data && *data ? **data : Bytes{};
}

TEST(ProfileFileWindows, DPAPIRoundTrip) {
  testing::TempDir dir;
  fs::path file = dir.path() / "profile.dpapi";
  auto s = LoadStoreFrom(file);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Update([](Config& c) { c.DeviceName = "Рабочий ПК"; }));
  Bytes raw = readBytes(file);
  std::string asText = AsString(raw);
  EXPECT_EQ(asText.find("DeviceName"), std::string::npos);
  EXPECT_NE(asText.front(), '{');
  auto plain = Unprotect(raw);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(AsString(*plain), EncodeConfig((*s)->Snapshot()));
  auto again = LoadStoreFrom(file);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Snapshot().DeviceName, "Рабочий ПК");
}

TEST(ProfileFileWindows, DamagedOrEmptyFileGivesTheDPAPIError) {
  testing::TempDir dir;
  fs::path file = dir.path() / "profile.dpapi";
  auto sealed = Protect(AsBytes(EncodeConfig(DefaultConfig())));
  ASSERT_TRUE(sealed);
  Bytes damaged = *sealed;
  damaged[damaged.size() / 2] ^= 0x5A;
  Bytes cut(sealed->begin(), sealed->begin() + sealed->size() / 2);
  for (const Bytes& content : {damaged, cut, Bytes{'{', '}'}}) {
    ASSERT_TRUE(sys::WritePrivateFile(file, content));
    auto s = LoadStoreFrom(file);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind(kPrefix, 0), 0u) << s.error().Text();
    ASSERT_NE(s.error().Cause(), nullptr);
    EXPECT_FALSE(s.error().Cause()->Text().empty());
  }
  ASSERT_TRUE(sys::WritePrivateFile(file, Bytes{}));
  auto empty = LoadStoreFrom(file);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), std::string(kPrefix) + "empty DPAPI input");
  EXPECT_TRUE(empty.error().Has("empty DPAPI input"));
  EXPECT_FALSE(Protect(Bytes{}));
}

TEST(ProfileFileWindows, LoadStoreUsesAppData) {
  testing::TempDir dir;
  std::wstring old(32768, L'\0');
  old.resize(GetEnvironmentVariableW(L"APPDATA", old.data(), static_cast<DWORD>(old.size())));
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", dir.path().c_str()));
  auto s = LoadStore();
  bool saved = s && (*s)->Update([](Config&) {});
  SetEnvironmentVariableW(L"APPDATA", old.empty() ? nullptr : old.c_str());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(saved);
  EXPECT_TRUE(fs::is_directory(dir.path() / "Corvane"));
  EXPECT_TRUE(fs::exists(dir.path() / "Corvane" / "profile.dpapi"));
}

}  // namespace
}  // namespace corvane::store
