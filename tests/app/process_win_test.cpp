#include <gtest/gtest.h>

#include <fstream>

#include "run.h"
#include "store/protector.h"
#include "store/store.h"
#include "sys/test_files.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;


TEST(ProgramWindows, ProfileIsDPAPIOutput) {
  TempDir tmp;
  fs::path dir = tmp.path() / "cfg" / "Corvane";
  Ran r = RunProgram({}, ConfigEnv(tmp.path() / "cfg"), tmp.path(), tmp.path());
  EXPECT_EQ(r.code, 1) << r.err;
  std::string raw = testing::ReadAll(dir / "profile.dpapi");
  ASSERT_FALSE(raw.empty());
  EXPECT_NE(raw.front(), '{');
  EXPECT_EQ(raw.find("DeviceName"), std::string::npos);
  auto plain = store::Unprotect(AsBytes(raw));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(AsString(*plain), store::EncodeConfig(store::DefaultConfig()));
}

TEST(ProgramWindows, DamagedProfileFailsWithTheDPAPIError) {
  TempDir tmp;
  fs::path dir = tmp.path() / "cfg" / "Corvane";
  fs::create_directories(dir);
  std::ofstream(dir / "profile.dpapi", std::ios::binary) << "{\"Theme\":\"dark\"}";
  Ran r = RunProgram({}, ConfigEnv(tmp.path() / "cfg"), tmp.path(), tmp.path());
  EXPECT_EQ(r.code, 1);
  const std::string prefix = "Не удалось расшифровать профиль DPAPI: ";
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), prefix.size() + 1);
  EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
}  // namespace corvane::testing
