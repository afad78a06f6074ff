#include <gtest/gtest.h>

#include "app/options.h"

namespace corvane::app {
namespace {

TEST(Options, ParsingTable) {
  using P = ParsedOptions;
  struct Case {
    std::vector<std::string> args;
    P::Outcome outcome;
    std::function<void(Options&)> expect;  // edits the defaults into the expected options
  };
  const Case cases[] = {
      {{}, P::Run, [](Options&) {}},
      {{"--version"}, P::Run, [](Options& o) { o.Version = true; }},
      {{"-version"}, P::Run, [](Options& o) { o.Version = true; }},
      {{"--allow-http", "-self-test", "--updated"}, P::Run,
       [](Options& o) { o.AllowHTTP = o.SelfTest = o.Updated = true; }},
      {{"--network=abc", "--headless"}, P::Run,
       [](Options& o) {
         o.Network = "abc";
         o.Headless = true;
       }},
      {{"-network", "abc"}, P::Run, [](Options& o) { o.Network = "abc"; }},
      {{"--network", "--headless"}, P::Run, [](Options& o) { o.Network = "--headless"; }},  // the next word is the value
      {{"--network="}, P::Run, [](Options&) {}},
      {{"--network", "a", "--network", "b"}, P::Run, [](Options& o) { o.Network = "b"; }},
      {{"--network=a=b"}, P::Run, [](Options& o) { o.Network = "a=b"; }},
      {{"--headless=false"}, P::Run, [](Options&) {}},
      {{"--headless=true", "--version=0"}, P::Run, [](Options& o) { o.Headless = true; }},
      // Parsing stops at the first non-option; what follows is ignored.
      {{"--headless", "extra", "--version", "--bogus"}, P::Run, [](Options& o) { o.Headless = true; }},
      {{"-", "--version"}, P::Run, [](Options&) {}},
      {{"--", "--bogus"}, P::Run, [](Options&) {}},
      {{"-h"}, P::Help, [](Options&) {}},
      {{"--help", "--bogus"}, P::Help, [](Options&) {}},
      {{"--headless", "-help"}, P::Help, [](Options&) {}},
      {{"--bogus"}, P::Invalid, [](Options&) {}},
      {{"--version", "--bogus"}, P::Invalid, [](Options&) {}},
      {{"--network"}, P::Invalid, [](Options&) {}},
      {{"---version"}, P::Invalid, [](Options&) {}},
      {{"-=x"}, P::Invalid, [](Options&) {}},
      {{"--headless=yes"}, P::Invalid, [](Options&) {}},
      {{"--Version"}, P::Invalid, [](Options&) {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    P got = ParseOptions(c.args);
    EXPECT_EQ(got.outcome, c.outcome) << shown;
    if (c.outcome == P::Invalid) {
      EXPECT_FALSE(got.problem.empty()) << shown;
    }
    if (c.outcome != P::Run) continue;
    Options want;
    c.expect(want);
    EXPECT_EQ(got.options.SelfTest, want.SelfTest) << shown;
    EXPECT_EQ(got.options.Version, want.Version) << shown;
    EXPECT_EQ(got.options.AllowHTTP, want.AllowHTTP) << shown;
    EXPECT_EQ(got.options.Headless, want.Headless) << shown;
    EXPECT_EQ(got.options.Network, want.Network) << shown;
    EXPECT_EQ(got.options.Updated, want.Updated) << shown;
  }
}

TEST(Options, ProblemsNameTheOption) {
  EXPECT_EQ(ParseOptions(std::vector<std::string>{"--bogus=1"}).problem, "Неизвестный параметр: --bogus");
  EXPECT_EQ(ParseOptions(std::vector<std::string>{"-network"}).problem, "Параметру --network нужно значение");
}

TEST(Options, UsageListsEveryOptionInOrder) {
  std::string u = Usage();
  size_t at = 0;
  for (const char* text : {"--self-test", "Run local binary self-test", "--version", "Show version", "--allow-http",
                           "Allow insecure HTTP for isolated development networks", "--headless",
                           "Run without GUI, using saved DPAPI profile", "--network", "Network UUID for headless mode",
                           "--updated", "Internal update marker"}) {
    size_t next = u.find(text, at);
    ASSERT_NE(next, std::string::npos) << text << "\n" << u;
    at = next;
  }
}

}  // namespace
}  // namespace corvane::app
