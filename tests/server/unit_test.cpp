// The server's small pure parts: command line, address texts, the subnet pool, password
// hashing, challenges, how paths are decoded and logged, names, the statement cache, and
// the counters and work pool that hold back abusers.
#include <gtest/gtest.h>

#include <latch>

#include "server/addr.h"
#include "server/api.h"
#include "server/challenges.h"
#include "server/db.h"
#include "server/limits.h"
#include "server/options.h"
#include "server/passwords.h"
#include "server/state.h"
#include "server/text.h"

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
  struct {
    const char* ip;
    const char* key;
  } keys[] = {{"192.0.2.7", "192.0.2.7"},
              {"::ffff:192.0.2.7", "192.0.2.7"},
              {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
              {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"}};
  for (const auto& k : keys) EXPECT_EQ(AddressKey(k.ip), k.key) << k.ip;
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
  EXPECT_EQ(LogPath("/api/invite"), "/api/invite");
  // However the route is spelled, the code is hidden.
  for (auto path : {"/api/invite/SECRETCODE", "/api/%69nvite/SECRETCODE", "/api/inv%69te/SECRETCODE?x=1",
                    "/api/invite%2FSECRETCODE", "/api/invite/SECRETCODE%zz"}) {
    std::string logged = LogPath(path);
    EXPECT_EQ(logged.find("SECRETCODE"), std::string::npos) << path << " -> " << logged;
  }
}

TEST(ServerText, NamesTrimUnicodeSpaceAndRefuseWhatMisleads) {
  struct {
    const char* in;
    const char* trimmed;
  } trims[] = {{"  Office\t", "Office"},
               {"Office\u00a0", "Office"},
               {"\u3000\u2003Office LAN\u202f", "Office LAN"},
               {"\u00a0\u00a0", ""},
               {"Офис", "Офис"}};
  for (const auto& t : trims) EXPECT_EQ(TrimSpace(t.in), t.trimmed) << t.in;
  EXPECT_TRUE(IsBlank(" \u00a0\u2009"));
  EXPECT_FALSE(IsBlank(" x "));

  struct {
    std::string text;
    bool ok;
  } cases[] = {{"Office LAN", true},         {"Офис №1 \u05e9\u05dc\u05d5\u05dd", true},
               {"evil\u202etxt.exe", false}, {"\u2066isolate\u2069", false},
               {"a\u202ab", false},           {"line\nbreak", false},
               {"cr\r", false},               {std::string("nul\0x", 5), false},
               {"tab\tinside", false},        {"del\x7f", false},
               {"c1\u0085", false},           {"sep\u2028", false},
               {"bad \xff utf-8", false},     {"cut \xd0", false}};
  for (const auto& c : cases) EXPECT_EQ(IsShowable(c.text), c.ok) << c.text;
}

TEST(ServerDB, StatementsArePreparedOnceAndReusedClean) {
  auto db = DB::Open("");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (k INTEGER, v TEXT)"));
  const char* insert = "INSERT INTO t (k, v) VALUES (?1, ?2)";
  const char* select = "SELECT v FROM t WHERE k = ?1";
  for (int64_t i = 0; i < 5; i++) {
    auto st = db->Prepare(insert);
    ASSERT_TRUE(st);
    st->Bind(1, i).Bind(2, "v" + std::to_string(i));
    ASSERT_TRUE(st->Run());
  }
  uint64_t afterInserts = db->Prepared();
  for (int64_t i = 0; i < 5; i++) {
    auto st = db->Prepare(select);
    ASSERT_TRUE(st);
    st->Bind(1, i);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), "v" + std::to_string(i));
    // Left mid-result on purpose: the next use must start afresh.
  }
  EXPECT_EQ(db->Prepared(), afterInserts + 1) << "one preparation per SQL text";
  {
    // Bindings do not leak into the next use.
    auto st = db->Prepare(select);
    ASSERT_TRUE(st);
    EXPECT_FALSE(*st->Step());
  }
  // The same text while it is in use gets a statement of its own.
  auto outer = db->Prepare(select);
  ASSERT_TRUE(outer);
  outer->Bind(1, int64_t{1});
  ASSERT_TRUE(*outer->Step());
  auto inner = db->Prepare(select);
  ASSERT_TRUE(inner);
  inner->Bind(1, int64_t{2});
  ASSERT_TRUE(*inner->Step());
  EXPECT_EQ(outer->Text(0), "v1");
  EXPECT_EQ(inner->Text(0), "v2");
  // A transaction that is not committed leaves nothing behind.
  {
    Transaction tx(*db);
    auto st = db->Prepare(insert);
    st->Bind(1, int64_t{9}).Bind(2, "nine");
    ASSERT_TRUE(st->Run());
  }
  auto nine = db->Prepare("SELECT COUNT(*) FROM t WHERE k = 9");
  ASSERT_TRUE(nine && *nine->Step());
  EXPECT_EQ(nine->Int(0), 0);
}

TEST(ServerLimits, WindowCounterCountsPerKeyWithinTheWindow) {
  auto now = std::make_shared<TimePoint>(std::chrono::system_clock::now());
  WindowCounter c([now] { return *now; }, std::chrono::seconds(60), 3, 4);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(c.Wait("a").count(), 0);
    c.Add("a");
    *now += std::chrono::seconds(10);
  }
  EXPECT_EQ(c.Wait("a").count(), 30) << "until the first event leaves the window";
  EXPECT_EQ(c.Wait("b").count(), 0) << "keys are counted apart";
  *now += std::chrono::seconds(30);
  EXPECT_EQ(c.Wait("a").count(), 0);
  c.Add("a");
  EXPECT_GT(c.Wait("a").count(), 0);
  c.Clear("a");
  EXPECT_EQ(c.Wait("a").count(), 0);
  // Bounded keys: the one quiet for longest is forgotten first.
  for (int i = 0; i < 3; i++) c.Add("full");
  for (auto k : {"k1", "k2", "k3", "k4"}) {
    *now += std::chrono::seconds(1);
    c.Add(k);
  }
  EXPECT_EQ(c.Wait("full").count(), 0);
}

TEST(ServerLimits, WorkPoolRunsOffTheCallerAndRefusesBeyondItsQueue) {
  WorkPool pool(1, 2);
  std::latch release(1), started(1);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.Reserve());
  pool.Submit([&] {
    started.count_down();
    release.wait();
    done++;
  });
  started.wait();
  // The one thread is busy: two may wait, the third is refused.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(pool.Reserve());
    pool.Submit([&] { done++; });
  }
  EXPECT_FALSE(pool.Reserve());
  release.count_down();
  pool.Stop();
  EXPECT_EQ(done, 3) << "queued jobs run before the pool stops";
  EXPECT_FALSE(pool.Reserve());
}

}  // namespace
}  // namespace corvane::server
