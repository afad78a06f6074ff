#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/store.h"

namespace corvane::store {
namespace {

Config sample() {
  Config c;
  c.Server = "https://a.example";
  c.DeviceName = "ПК-1";
  c.Theme = "light";
  c.AutoConnect = false;
  c.NetworkID = "n1";
  c.AllowHTTP = true;
  c.Profiles.emplace();
  (*c.Profiles)["device|https://b/api"] = Profile{"d2", "k", "r", std::map<std::string, std::string>{{"z", "Z"}, {"a", "A"}}};
  (*c.Profiles)["Device|x"] = Profile{"d1", "", "", std::nullopt};
  (*c.Profiles)["\xc3\xa9"] = Profile{};
  return c;
}

TEST(Config, EncodeIsCompactOrderedAndLeavesOutAllowHTTP) {
  EXPECT_EQ(EncodeConfig(sample()),
            R"({"Server":"https://a.example","Email":"","DeviceName":"ПК-1","Theme":"light","AutoConnect":false,)"
            R"("NetworkID":"n1","Profiles":{"Device|x":{"device_id":"d1","private_key":"","refresh_token":"",)"
            R"("peer_keys":null},"device|https://b/api":{"device_id":"d2","private_key":"k","refresh_token":"r",)"
            R"("peer_keys":{"a":"A","z":"Z"}},"é":{"device_id":"","private_key":"","refresh_token":"",)"
            R"("peer_keys":null}}})");
  Config none;
  EXPECT_EQ(EncodeConfig(none),
            R"({"Server":"","Email":"","DeviceName":"","Theme":"","AutoConnect":false,"NetworkID":"","Profiles":null})");
}

TEST(Config, DecodeRoundTripsEverythingButAllowHTTP) {
  Config c = sample();
  auto back = DecodeConfig(EncodeConfig(c), Config{});
  ASSERT_TRUE(back) << back.error().Text();
  c.AllowHTTP = false;
  EXPECT_EQ(*back, c);
}

TEST(Config, DecodeMergesOverDefaults) {
  Config base;
  base.DeviceName = "host";
  base.Theme = "dark";
  base.AutoConnect = true;
  base.Profiles.emplace();
  (*base.Profiles)["keep"] = Profile{"k1", "", "", std::nullopt};
  (*base.Profiles)["replace"] = Profile{"old", "pk", "rt", std::map<std::string, std::string>{{"p", "q"}}};

  struct Case {
    const char* name;
    const char* json;
    std::function<void(Config&)> expect;  // edits `base` into the expected result
  };
  const Case cases[] = {
      {"empty object", "{}", [](Config&) {}},
      {"null document", "null", [](Config&) {}},
      {"Theme missing", R"({"Server":"s","AutoConnect":false})",
       [](Config& c) {
         c.Server = "s";
         c.AutoConnect = false;
       }},
      {"null members keep defaults", R"({"Theme":null,"DeviceName":null,"AutoConnect":null})", [](Config&) {}},
      {"Profiles null", R"({"Profiles":null})", [](Config& c) { c.Profiles.reset(); }},
      {"AllowHTTP is not read", R"({"AllowHTTP":true})", [](Config&) {}},
      {"unknown members ignored", R"({"Extra":[1,2],"Theme":"light"})", [](Config& c) { c.Theme = "light"; }},
      {"map merged, entries replaced whole", R"({"Profiles":{"replace":{"device_id":"new"},"add":null}})",
       [](Config& c) {
         (*c.Profiles)["replace"] = Profile{"new", "", "", std::nullopt};
         (*c.Profiles)["add"] = Profile{};
       }},
  };
  for (const auto& tc : cases) {
    Config want = base;
    tc.expect(want);
    auto got = DecodeConfig(tc.json, base);
    ASSERT_TRUE(got) << tc.name << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << tc.name;
  }
}

TEST(Config, DecodeRefusesWhatIsNotAConfig) {
  for (const char* bad : {"", "not json", "{\"Theme\":\"dark\"", "[]", "\"text\"", "{\"Theme\":5}",
                          "{\"AutoConnect\":\"yes\"}", "{\"Profiles\":[]}", "{\"Profiles\":{\"x\":{\"peer_keys\":[1]}}}",
                          "{\"Profiles\":{\"x\":{\"device_id\":7}}}", "{} {}"}) {
    auto got = DecodeConfig(bad, Config{});
    ASSERT_FALSE(got) << bad;
    EXPECT_FALSE(got.error().Text().empty()) << bad;
    EXPECT_EQ(got.error().Text().find("json.exception"), std::string::npos) << got.error().Text();
  }
}

TEST(Config, DefaultsAreTheFirstStartValues) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Theme, "dark");
  EXPECT_TRUE(c.AutoConnect);
  EXPECT_EQ(c.DeviceName, DefaultDeviceName());
  ASSERT_TRUE(c.Profiles.has_value());
  EXPECT_TRUE(c.Profiles->empty());
  EXPECT_TRUE(c.Server.empty() && c.Email.empty() && c.NetworkID.empty());
  EXPECT_FALSE(c.AllowHTTP);
}

TEST(Store, FailedSaveLeavesDataUnchanged) {
  Config seen;
  bool fail = true;
  Store s(sample(), [&](const Config& c) -> Status {
    seen = c;
    if (fail) return Fail("disk full");
    return Ok();
  });
  auto r = s.Update([](Config& c) {
    c.Theme = "dark";
    c.Profiles->erase("Device|x");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "disk full");
  EXPECT_EQ(seen.Theme, "dark");  // the hook got the edited copy
  EXPECT_EQ(s.Snapshot(), sample());

  fail = false;
  ASSERT_TRUE(s.Update([](Config& c) { c.Theme = "dark"; }));
  EXPECT_EQ(s.Snapshot().Theme, "dark");
}

TEST(Store, SnapshotsShareNothingWithTheStore) {
  Store s(sample());
  Config snap = s.Snapshot();
  (*snap.Profiles)["device|https://b/api"].PeerKeys->emplace("new", "key");
  (*snap.Profiles)["added"] = Profile{};
  snap.Profiles->erase("Device|x");
  snap.Theme = "dark";
  EXPECT_EQ(s.Snapshot(), sample());
}

TEST(Store, ProfilesNullThenFirstProfileCreatesTheMap) {
  Config c;
  Store s(c);
  ASSERT_FALSE(s.Snapshot().Profiles.has_value());
  ASSERT_TRUE(s.Update([](Config& c) {
    if (!c.Profiles) c.Profiles.emplace();
    (*c.Profiles)["device|https://h/api"].DeviceID = "id";
  }));
  auto snap = s.Snapshot();
  ASSERT_TRUE(snap.Profiles.has_value());
  EXPECT_EQ(snap.Profiles->at("device|https://h/api").DeviceID, "id");
}

TEST(Store, ConcurrentUpdatesAreSerialisedAndEachSaved) {
  std::vector<size_t> saved;  // only touched by the hook, under the store's lock
  Config c;
  c.Profiles.emplace();
  Store s(c, [&](const Config& c) -> Status {
    saved.push_back(c.Profiles->size());
    return Ok();
  });
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        ASSERT_TRUE(s.Update([&](Config& c) { (*c.Profiles)[std::to_string(t) + "-" + std::to_string(i)] = Profile{}; }));
        (void)s.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(saved.size(), size_t{kThreads * kEach});
  for (size_t i = 0; i < saved.size(); i++) EXPECT_EQ(saved[i], i + 1);
  EXPECT_EQ(s.Snapshot().Profiles->size(), size_t{kThreads * kEach});
}

TEST(DeviceName, CleansTheHostName) {
  const std::string letters70(70, 'x');
  const std::string a63(63, 'a'), a62(62, 'a');
  struct Case {
    std::string host, want;
  } cases[] = {
      {"desk-1", "desk-1"},
      {"", "Windows PC"},
      {letters70, std::string(64, 'x')},
      {"\x01\x02 \t\x1f \n", "Windows PC"},
      {"  my|pc\r\n ", "mypc"},
      {"|||", "Windows PC"},
      {"\xc2\xa0name\xe3\x80\x80", "name"},          // non-breaking and ideographic spaces
      {a63 + "Ж", a63},                               // a 2-byte letter that would reach 65 bytes
      {a62 + "Ж", a62 + "Ж"},                         // exactly 64 bytes
      {a62 + "ab" + "\xe2\x82\xac", a62 + "ab"},      // cut falls before a 3-byte character
      {std::string(61, 'a') + "\xf0\x9f\x98\x80" "z", std::string(61, 'a')},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},             // a stray byte reads as U+FFFD
      {"Рабочий ПК", "Рабочий ПК"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DeviceNameFrom(tc.host), tc.want) << tc.host;
  EXPECT_FALSE(DefaultDeviceName().empty());
  EXPECT_LE(DefaultDeviceName().size(), 64u);
}

}  // namespace
}  // namespace corvane::store
