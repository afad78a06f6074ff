// Device access, the device key in the profile, carry-over of old profiles, and pinning.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "client.h"
#include "crypto/crypto.h"

namespace corvane::control {
namespace {

using testing::ClientFixture;
using testing::Recorded;
using testing::Reply;
using Lines = std::vector<std::string>;

const std::string kBadDevice = "Сервер вернул некорректные данные устройства";

std::string publicHalf(const std::string& privateKey) {
  auto k = Base64Decode(privateKey);
  return Base64Encode(ByteView(*k).subspan(32));
}

TEST(DeviceAccess, CreatesTheKeyFirstAndReusesIt) {
  ClientFixture f;
  f.server.OnAuthorized("GET /api/ping", [](const Recorded&) { return Reply{200, "{}"}; });
  auto api = f.Device();
  ASSERT_TRUE(api->ConnectDevice(Context::Background(), "  Рабочий ПК "));

  store::Profile p = f.Stored();
  ASSERT_EQ(p.PrivateKey.size(), 86u);
  EXPECT_EQ(Base64Decode(p.PrivateKey)->size(), 64u);
  EXPECT_EQ(f.saveAt.front(), 0u);  // the key was saved before anything was sent
  EXPECT_EQ(f.server.Lines(), (Lines{"POST /api/auth/device/challenge", "POST /api/auth/device"}));
  auto reqs = f.server.Requests();
  for (const Recorded& r : reqs) EXPECT_FALSE(r.Has("Authorization"));
  std::string pub = publicHalf(p.PrivateKey);
  EXPECT_EQ(reqs[0].body, R"({"public_key":")" + pub + R"("})");
  const auto& body = f.server.lastDeviceBody;  // its signature was checked by the server
  EXPECT_EQ(body["name"], "Рабочий ПК");
  EXPECT_EQ(body["public_key"], pub);
  EXPECT_EQ(body["version"], "0.2.0");
  EXPECT_EQ(body["challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(body["signature"].get<std::string>().size(), 86u);
  EXPECT_EQ(body.size(), 5u);

  // Identifier and refresh token are stored; the access token is used without renewal.
  EXPECT_EQ(p.DeviceID, "d-1");
  EXPECT_EQ(p.Refresh, f.server.LastRefresh());
  EXPECT_EQ(api->Profile(), p);
  EXPECT_EQ(api->User().ID, "u-1");
  f.server.Clear();
  ASSERT_TRUE(api->Call(Context::Background(), "GET", "/ping"));
  EXPECT_EQ(f.server.Lines(), (Lines{"GET /api/ping"}));

  // A second access, also from a new client, keeps the key.
  auto again = f.Device();
  ASSERT_TRUE(again->ConnectDevice(Context::Background(), "pc"));
  EXPECT_EQ(f.Stored().PrivateKey, p.PrivateKey);
  EXPECT_EQ(f.server.lastDeviceBody["public_key"], pub);
}

TEST(DeviceAccess, NameRules) {
  const std::string refused = "Имя компьютера: 1–64 байта, без управляющих символов";
  struct Case {
    std::string name;
    std::string sent;  // empty: refused before any request
  };
  const Case cases[] = {
      {std::string(32, 'a') + std::string(16, 'b') + "ЖЖЖЖЖЖЖЖ", std::string(32, 'a') + std::string(16, 'b') + "ЖЖЖЖЖЖЖЖ"},
      {" \t" + std::string(64, 'x') + " ", std::string(64, 'x')},
      {std::string(65, 'x'), ""},
      {std::string(31, 'a') + "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", ""},  // 65 bytes
      {"a|b", ""},
      {"a\nb", ""},
      {"a\rb", ""},
      {std::string("a\0b", 3), ""},
      {"a\tb", "a\tb"},
      {"   ", store::DefaultDeviceName()},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    auto api = f.Device();
    auto s = api->ConnectDevice(Context::Background(), c.name);
    if (c.sent.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), refused);
      EXPECT_TRUE(f.server.Lines().empty());
    } else {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(f.server.lastDeviceBody["name"], c.sent);
    }
  }
}

TEST(DeviceAccess, ServerProblems) {
  struct Case {
    const char* what;
    std::function<void(testing::FakeServer&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"no device access", [](auto& s) { s.challengeStatus = 404; },
       "Обновите сервер Corvane до версии 0.2.0: он ещё не поддерживает подключение без аккаунта"},
      {"challenge refused", [](auto& s) { s.challengeStatus = 500; }, "no such route"},
      {"short challenge", [](auto& s) { s.challengeOverride = std::string(42, 'c'); },
       "Некорректный ответ сервера при подключении устройства"},
      {"long challenge", [](auto& s) { s.challengeOverride = std::string(44, 'c'); },
       "Некорректный ответ сервера при подключении устройства"},
      {"another key", [](auto& s) { s.tamper = [](model::DeviceAccess& a) { a.Device.PublicKey[0] ^= 1; }; },
       kBadDevice},
      {"another user", [](auto& s) { s.tamper = [](model::DeviceAccess& a) { a.Device.UserID = "u-2"; }; },
       kBadDevice},
      {"no device id", [](auto& s) { s.tamper = [](model::DeviceAccess& a) { a.Device.ID.clear(); }; }, kBadDevice},
      {"no access token", [](auto& s) { s.tamper = [](model::DeviceAccess& a) { a.Access.clear(); }; }, kBadDevice},
      {"no refresh token", [](auto& s) { s.tamper = [](model::DeviceAccess& a) { a.Refresh.clear(); }; }, kBadDevice},
  };
  for (const Case& c : cases) {
    ClientFixture f;
    c.setup(f.server);
    auto api = f.Device();
    auto s = api->ConnectDevice(Context::Background(), "pc");
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().Text(), c.error) << c.what;
    // Only the key was stored; the client has no token to use.
    store::Profile p = f.Stored();
    EXPECT_FALSE(p.PrivateKey.empty()) << c.what;
    EXPECT_EQ(p.DeviceID, "") << c.what;
    EXPECT_EQ(p.Refresh, "") << c.what;
    EXPECT_EQ(f.saves, 1) << c.what;
  }
}

TEST(DeviceAccess, NothingChangesWhenTheProfileCannotBeSaved) {
  ClientFixture f;
  auto api = f.Device();
  ASSERT_TRUE(api->ConnectDevice(Context::Background(), "pc"));
  store::Profile before = f.Stored();
  std::string access = *api->Token(Context::Background());
  f.failSaves = true;
  auto s = api->ConnectDevice(Context::Background(), "pc");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "disk full");
  EXPECT_EQ(f.Stored(), before);
  EXPECT_EQ(*api->Token(Context::Background()), access);
}

TEST(DeviceAccess, ADamagedKeyIsNotReplaced) {
  for (std::string key : {std::string("not base64!"), Base64Encode(Bytes(63, 1)), Base64Encode(Bytes(65, 1))}) {
    ClientFixture f;
    (void)f.store->Update([&](store::Config& c) {
      c.Profiles.emplace();
      (*c.Profiles)[f.Key()].PrivateKey = key;
    });
    auto api = f.Device();
    auto s = api->ConnectDevice(Context::Background(), "pc");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "Повреждён сохранённый ключ устройства");
    EXPECT_TRUE(f.server.Lines().empty());
    EXPECT_EQ(f.Stored().PrivateKey, key);
  }
}

TEST(DeviceAccess, EachCanonicalAddressHasItsOwnIdentity) {
  ClientFixture f;
  std::string port = f.server.Address().substr(f.server.Address().rfind(':'));
  auto a = f.Device();
  auto b = f.Device("http://LOCALHOST" + port + "/");
  ASSERT_NE(a->ProfileKey(), b->ProfileKey());
  ASSERT_TRUE(a->ConnectDevice(Context::Background(), "pc"));
  ASSERT_TRUE(b->ConnectDevice(Context::Background(), "pc"));
  EXPECT_NE(a->Profile().PrivateKey, b->Profile().PrivateKey);
  EXPECT_EQ(f.store->Snapshot().Profiles->size(), 2u);
}

TEST(NewDeviceAPI, CarriesAnAccountProfileOver) {
  ClientFixture probe;
  std::string base = probe.server.Address() + "/api";
  auto key = crypto::Ed25519Generate();
  store::Profile old{.DeviceID = "old-id",
                     .PrivateKey = Base64Encode(*key),
                     .Refresh = "r-old",
                     .PeerKeys = std::map<std::string, std::string>{{"peer", "pk"}}};
  store::Config cfg{.Email = "  Ann@Example.COM ", .Profiles = std::map<std::string, store::Profile>{{base + "|ann@example.com", old}}};

  auto store = std::make_shared<store::Store>(cfg);
  auto api = NewDeviceAPI(store, probe.server.Address());
  ASSERT_TRUE(api);
  EXPECT_EQ((*api)->Profile(), old);
  EXPECT_EQ(store->Snapshot().Profiles->at(base + "|ann@example.com"), old);

  // Not when the device form already has a key, nor without an e-mail.
  store::Profile mine{.DeviceID = "", .PrivateKey = Base64Encode(*crypto::Ed25519Generate()), .Refresh = "", .PeerKeys = {}};
  auto cfg2 = cfg;
  (*cfg2.Profiles)["device|" + base] = mine;
  auto store2 = std::make_shared<store::Store>(cfg2);
  EXPECT_EQ((*NewDeviceAPI(store2, probe.server.Address()))->Profile(), mine);
  auto cfg3 = cfg;
  cfg3.Email = "";
  auto store3 = std::make_shared<store::Store>(cfg3);
  EXPECT_EQ((*NewDeviceAPI(store3, probe.server.Address()))->Profile(), store::Profile{});
}

TEST(Pin, TrustOnFirstUse) {
  ClientFixture f;
  auto api = f.Device();
  ASSERT_TRUE(api->ConnectDevice(Context::Background(), "pc"));
  int saves = f.saves;
  ASSERT_FALSE(f.Stored().PeerKeys);

  ASSERT_TRUE(api->Pin("peer-1", "KEY1"));
  ASSERT_TRUE(api->Pin("peer-1", "KEY1"));
  EXPECT_EQ(f.saves, saves + 1);
  auto s = api->Pin("peer-1", "KEY2");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Ключ устройства peer-1 изменился: соединение отклонено");
  ASSERT_TRUE(api->Pin("peer-2", "KEY2"));
  EXPECT_EQ(f.saves, saves + 2);

  store::Profile p = f.Stored();
  EXPECT_EQ(*p.PeerKeys, (std::map<std::string, std::string>{{"peer-1", "KEY1"}, {"peer-2", "KEY2"}}));
  EXPECT_EQ(p.DeviceID, "d-1");  // the rest of the profile stays
}

}  // namespace
}  // namespace corvane::control
