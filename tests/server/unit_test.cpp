// The server's small pure parts: command line, address texts, the subnet pool, password
// hashing, challenges, and how paths are decoded and logged.
#include <gtest/gtest.h>

#include "server/addr.h"
#include "server/api.h"
#include "server/challenges.h"
#include "server/options.h"
#include "server/passwords.h"
#include "server/state.h"

namespace corvane::server {
namespace {

TEST(ServerOptions, ParsesFlagsInBothForms) {
  auto o = ParseOptions({"--listen", "0.0.0.0:9000", "-relay=10.0.0.1:4000", "--db", "/tmp/x.db", "--subnets=10.1.0.0/16"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Listen, "0.0.0.0:9000");
  EXPECT_EQ(o->Relay, "10.0.0.1:4000");
  EXPECT_EQ(o->STUN, "127.0.0.1:3478");
  EXPECT_EQ(o->DB, "/tmp/x.db");
  EXPECT_EQ(o->Subnets, "10.1.0.0/16");
  auto defaults = ParseOptions({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Listen, "127.0.0.1:8080");
  EXPECT_EQ(defaults->Relay, "127.0.0.1:3479");
  EXPECT_EQ(defaults->Subnets, "10.77.0.0/16");
  EXPECT_TRUE(ParseOptions({"-h"})->Help);
  for (auto bad : std::vector<std::vector<std::string>>{{"--unknown", "1"}, {"--db"}, {"stray"}})
    EXPECT_FALSE(ParseOptions(bad)) << bad[0];
}

TEST(ServerAddresses, Texts) {
  EXPECT_EQ(ParseIPv4("10.77.3.4"), 0x0a4d0304u);
  for (auto bad : {"10.77.3", "10.77.3.4.5", "256.1.1.1", "1..2.3", "+1.2.3.4", "a.b.c.d", ""})
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  auto hp = ParseHostPort("[::1]:8080");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->Host, "::1");
  EXPECT_EQ(hp->Port, 8080);
  EXPECT_FALSE(ParseHostPort("::1:8080"));
  EXPECT_FALSE(ParseHostPort("host:65536"));
  struct {
    const char* text;
    bool ok;
  } endpoints[] = {{"192.168.1.5:40000", true}, {"[fd00::1]:5", true}, {"192.168.1.5:0", false},
                   {"host.lan:5000", false},    {"fd00::1:5", false}, {"192.168.1.5", false},
                   {"1.2.3.4:5|x", false}};
  for (const auto& e : endpoints) EXPECT_EQ(IsEndpointLiteral(e.text), e.ok) << e.text;
}

TEST(ServerSubnets, PoolOfSlash24s) {
  auto p = SubnetPool::Parse("10.77.0.0/16");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Count(), 256u);
  EXPECT_EQ(FormatIPv4(p->Subnet(0)), "10.77.0.0");
  EXPECT_EQ(FormatIPv4(p->Subnet(255)), "10.77.255.0");
  EXPECT_EQ(SubnetPool::Parse("192.168.7.0/24")->Count(), 1u);
  for (auto bad : {"10.77.0.0/25", "10.77.0.0/7", "10.77.1.0/16", "10.77.0.0", "10.77.0.0/x"})
    EXPECT_FALSE(SubnetPool::Parse(bad)) << bad;
}

TEST(ServerPasswords, ScryptAndStoredForm) {
  // RFC 7914, section 12.
  auto dk = Scrypt("password", AsBytes("NaCl"), 1024, 16, 64);
  ASSERT_TRUE(dk);
  EXPECT_EQ(HexEncode(*dk),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb9"
            "4a83ee6d8360cbdfa2cc0640");
  auto stored = HashPassword("correct horse battery");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("scrypt$"));
  EXPECT_EQ(stored->find("correct horse"), std::string::npos);
  EXPECT_TRUE(CheckPassword("correct horse battery", *stored));
  EXPECT_FALSE(CheckPassword("correct horse batterY", *stored));
  EXPECT_NE(*HashPassword("correct horse battery"), *stored) << "salted";
  for (auto bad : {"", "scrypt$", "scrypt$1000$1$AAAA$AAAA", "scrypt$1048576000$1$AAAA$AAAA", "plain"})
    EXPECT_FALSE(CheckPassword("", bad)) << bad;
}

TEST(ServerChallenges, SingleUseBoundAndShortLived) {
  auto now = std::make_shared<TimePoint>(std::chrono::system_clock::now());
  Challenges c([now] { return *now; });
  auto x = c.Issue("device|K");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->size(), 43u);
  EXPECT_FALSE(c.Take(*x, "device|L"));
  EXPECT_FALSE(c.Take(*x, "device|K")) << "spent by the wrong binding";
  auto y = c.Issue("device|K");
  EXPECT_TRUE(c.Take(*y, "device|K"));
  EXPECT_FALSE(c.Take(*y, "device|K"));
  auto z = c.Issue("session|D");
  *now += Challenges::kLifetime + std::chrono::seconds(1);
  EXPECT_FALSE(c.Take(*z, "session|D"));
  // Bounded: the oldest go first.
  std::string first = *c.Issue("b");
  for (size_t i = 0; i < Challenges::kCapacity; i++) (void)c.Issue("b");
  EXPECT_FALSE(c.Take(first, "b"));
}

TEST(ServerPaths, DecodingAndLogging) {
  EXPECT_EQ(PercentDecode("My%20LAN"), "My LAN");
  EXPECT_EQ(PercentDecode("a%2Fb"), "a/b");
  EXPECT_FALSE(PercentDecode("bad%2"));
  EXPECT_FALSE(PercentDecode("bad%zz"));
  EXPECT_EQ(LogPath("/api/networks/state?device_id=x"), "/api/networks/state");
  EXPECT_EQ(LogPath("/api/invite/SECRETCODE"), "/api/invite/…");
  EXPECT_EQ(LogPath("/api/invite"), "/api/invite");
}

}  // namespace
}  // namespace corvane::server
