#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "run.h"
#include "store/store.h"
#include "sys/test_files.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;



TEST(ProgramPosix, ProfileIsOwnerOnlyJSON) {
  TempDir tmp;
  fs::path dir = tmp.path() / "cfg" / "Corvane";
  Ran r = RunProgram({}, ConfigEnv(tmp.path() / "cfg"), tmp.path(), tmp.path());
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(testing::ModeOf(dir), 0700u);
  EXPECT_EQ(testing::ModeOf(dir / "profile.json"), 0600u);
  EXPECT_EQ(testing::ModeOf(dir / "client.log"), 0600u);
  std::string text = testing::ReadAll(dir / "profile.json");
  EXPECT_EQ(text, store::EncodeConfig(store::DefaultConfig()));
}

TEST(ProgramPosix, DamagedProfileFailsWithTheDecodersError) {
  TempDir tmp;
  fs::path dir = tmp.path() / "cfg" / "Corvane";
  fs::create_directories(dir);
  std::ofstream(dir / "profile.json") << "{\"Theme\":";
  Ran r = RunProgram({}, ConfigEnv(tmp.path() / "cfg"), tmp.path(), tmp.path());
  EXPECT_EQ(r.code, 1);
  auto decoder = store::DecodeConfig("{\"Theme\":", store::Config{});
  ASSERT_FALSE(decoder);
  EXPECT_EQ(r.err, decoder.error().Text() + "\n");
  EXPECT_EQ(testing::ReadAll(dir / "profile.json"), "{\"Theme\":");  // left as it was
}

}  // namespace
}  // namespace corvane::testing
