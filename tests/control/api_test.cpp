// The request envelope and token renewal of API.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "client.h"
#include "crypto/crypto.h"

namespace corvane::control {
namespace {

using testing::ClientFixture;
using testing::Recorded;
using testing::Reply;

using Lines = std::vector<std::string>;

std::string newKey() {
  auto k = crypto::Ed25519Generate();
  return Base64Encode(*k);
}

Reply ok(const Recorded&) { return Reply{200, R"({"fine":true})"}; }

TEST(Envelope, HeadersBodiesAndAnswers) {
  ClientFixture f;
  std::string big = "[" + std::string(3 * 1024 * 1024, ' ') + "]";
  f.server.On("GET /api/e502", [](const Recorded&) { return Reply{502, "<html>Bad Gateway</html>"}; });
  f.server.On("POST /api/e409", [](const Recorded&) { return Reply{409, R"({"ERROR":"Сеть уже существует"})"}; });
  f.server.On("GET /api/e403", [](const Recorded&) { return Reply{403, R"({"error":5})"}; });
  f.server.On("GET /api/e500", [](const Recorded&) { return Reply{500, R"({"error":""})"}; });
  f.server.On("GET /api/text", [](const Recorded&) { return Reply{200, "hello"}; });
  f.server.On("GET /api/empty", [](const Recorded&) { return Reply{204, ""}; });
  f.server.On("GET /api/big", [&](const Recorded&) { return Reply{200, big}; });
  f.server.On("GET /api/list", [](const Recorded&) { return Reply{200, R"([{"id":"p"}])"}; });
  auto api = f.Device();
  Context ctx = Context::Background();
  std::vector<model::Peer> peers;

  auto e = api->raw(ctx, "GET", "/e502", "", std::nullopt, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Status(), 502);
  EXPECT_EQ(e.error().Text(), "Сервер вернул HTTP 502");
  e = api->raw(ctx, "POST", "/e409", "", nlohmann::json::object(), nullptr);
  EXPECT_EQ(e.error().Status(), 409);
  EXPECT_EQ(e.error().Text(), "Сеть уже существует");
  e = api->raw(ctx, "GET", "/e403", "", std::nullopt, nullptr);
  EXPECT_EQ(e.error().Text(), "Сервер вернул HTTP 403");
  e = api->raw(ctx, "GET", "/e500", "", std::nullopt, nullptr);
  EXPECT_EQ(e.error().Text(), "Сервер вернул HTTP 500");

  // Success answers: decoded when a result is expected, otherwise read and dropped.
  EXPECT_TRUE(api->raw(ctx, "GET", "/text", "", std::nullopt, nullptr));
  e = api->raw(ctx, "GET", "/text", "", std::nullopt, Into(peers));
  EXPECT_EQ(e.error().Text(), "Некорректный ответ сервера");
  EXPECT_FALSE(e.error().IsAPI());
  EXPECT_TRUE(api->raw(ctx, "GET", "/empty", "", std::nullopt, nullptr));
  EXPECT_EQ(api->raw(ctx, "GET", "/empty", "", std::nullopt, Into(peers)).error().Text(),
            "Некорректный ответ сервера");
  EXPECT_TRUE(api->raw(ctx, "GET", "/big", "", std::nullopt, nullptr));
  EXPECT_EQ(api->raw(ctx, "GET", "/big", "", std::nullopt, Into(peers)).error().Text(), "Некорректный ответ сервера");
  ASSERT_TRUE(api->raw(ctx, "GET", "/list", "tok", std::nullopt, Into(peers)));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID, "p");

  // Headers: Content-Type only with a body, Authorization only with a token.
  auto reqs = f.server.Requests();
  EXPECT_EQ(reqs[0].target, "/api/e502");
  EXPECT_FALSE(reqs[0].Has("Authorization"));
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs.back().Header("Authorization"), "Bearer tok");
}

TEST(Envelope, NoAnswerKeepsTheCause) {
  ClientFixture f;
  std::string address;
  {
    testing::TestServer gone([](const Recorded&) { return Reply{}; });
    address = gone.Address();
  }
  auto api = f.Device(address);
  auto e = api->raw(Context::Background(), "GET", "/x", "", std::nullopt, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().rfind("Не удалось связаться с сервером: ", 0), 0u) << e.error().Text();
  ASSERT_NE(e.error().Cause(), nullptr);
  EXPECT_FALSE(e.error().IsAPI());

  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  e = api->raw(cancelled, "GET", "/x", "", std::nullopt, nullptr);
  EXPECT_EQ(e.error().Text(), std::string("Не удалось связаться с сервером: ") + kCancelledText);
}

// A device whose profile already holds a key, an identifier and a refresh token.
struct Known : ClientFixture {
  std::unique_ptr<API> api;
  Known() {
    std::string refresh = server.IssueRefresh();
    (void)store->Update([&](store::Config& c) {
      c.Profiles.emplace();
      (*c.Profiles)[Key()] = {.DeviceID = "d-1", .PrivateKey = newKey(), .Refresh = refresh, .PeerKeys = {}};
    });
    server.OnAuthorized("GET /api/ping", ok);
    api = Device();
  }
  Status ping() { return api->Call(Context::Background(), "GET", "/ping"); }
};

TEST(Renewal, FreshClientRefreshesBeforeItsFirstRequest) {
  Known k;
  ASSERT_TRUE(k.ping());
  EXPECT_EQ(k.server.Lines(), (Lines{"POST /api/auth/refresh", "GET /api/ping"}));
  auto reqs = k.server.Requests();
  EXPECT_FALSE(reqs[0].Has("Authorization"));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + k.server.LastAccess());
  // The rotated refresh token is stored; the rest of the profile stays.
  EXPECT_EQ(k.Stored().Refresh, k.server.LastRefresh());
  EXPECT_EQ(k.Stored().DeviceID, "d-1");
  EXPECT_EQ(k.api->User().ID, "u-1");
}

TEST(Renewal, AccessTokenIsRenewedAfter780Seconds) {
  Known k;
  ASSERT_TRUE(k.ping());
  k.seconds = 780;
  ASSERT_TRUE(k.ping());
  k.seconds = 781;
  ASSERT_TRUE(k.ping());
  EXPECT_EQ(k.server.Lines(), (Lines{"POST /api/auth/refresh", "GET /api/ping", "GET /api/ping",
                                     "POST /api/auth/refresh", "GET /api/ping"}));
  // Token() follows the same rule.
  k.server.Clear();
  auto t = k.api->Token(Context::Background());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, k.server.LastAccess());
  EXPECT_TRUE(k.server.Lines().empty());
  k.seconds = 781 + 781;
  ASSERT_TRUE(k.api->Token(Context::Background()));
  EXPECT_EQ(k.server.Lines(), (Lines{"POST /api/auth/refresh"}));
}

TEST(Renewal, A401IsRenewedAndRetriedExactlyOnce) {
  Known k;
  ASSERT_TRUE(k.ping());
  k.server.RevokeAccess();
  k.server.Clear();
  ASSERT_TRUE(k.ping());
  EXPECT_EQ(k.server.Lines(), (Lines{"GET /api/ping", "POST /api/auth/refresh", "GET /api/ping"}));

  k.server.On("GET /api/deny", [](const Recorded&) { return Reply{401, R"({"error":"нет доступа"})"}; });
  k.server.Clear();
  auto s = k.api->Call(Context::Background(), "GET", "/deny");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Status(), 401);
  EXPECT_EQ(s.error().Text(), "нет доступа");
  EXPECT_EQ(k.server.Lines(), (Lines{"GET /api/deny", "POST /api/auth/refresh", "GET /api/deny"}));
}

TEST(Renewal, ARefusedRefreshInDeviceModeRunsDeviceAccess) {
  Known k;
  k.server.RevokeRefresh();
  ASSERT_TRUE(k.ping());
  EXPECT_EQ(k.server.Lines(), (Lines{"POST /api/auth/refresh", "POST /api/auth/device/challenge",
                                     "POST /api/auth/device", "GET /api/ping"}));
  EXPECT_EQ(k.server.Requests().back().Header("Authorization"), "Bearer " + k.server.LastAccess());
  EXPECT_EQ(k.Stored().Refresh, k.server.LastRefresh());
}

TEST(Renewal, FailuresStopTheRequest) {
  Known k;
  k.server.refreshStatus = 503;
  auto s = k.ping();
  ASSERT_FALSE(s) << ::testing::PrintToString(k.server.Lines());
  EXPECT_EQ(s.error().Status(), 503);
  EXPECT_EQ(s.error().Text(), "refresh is down");
  EXPECT_EQ(k.server.Lines(), (Lines{"POST /api/auth/refresh"}));

  // A refresh answer without a refresh token still replaces the stored one.
  k.server.refreshStatus = 200;
  k.server.rotateRefresh = false;
  ASSERT_TRUE(k.ping());
  EXPECT_EQ(k.Stored().Refresh, "");
  // ... so the next renewal is a device access.
  k.seconds = 2000;
  k.server.Clear();
  ASSERT_TRUE(k.ping());
  EXPECT_EQ(k.server.Lines(), (Lines{"POST /api/auth/device/challenge", "POST /api/auth/device", "GET /api/ping"}));
}

TEST(Renewal, OutsideDeviceModeNoRefreshTokenMeansSignIn) {
  ClientFixture f;
  auto api = NewAPI(f.store, f.server.Address(), "ann@example.com", f.options());
  ASSERT_TRUE(api);
  auto s = (*api)->Call(Context::Background(), "GET", "/ping");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Status(), 401);
  EXPECT_EQ(s.error().Text(), "Войдите в аккаунт");
  EXPECT_TRUE(f.server.Lines().empty());
}

// Callers on several threads with a due token: one renewal, then their requests one at a
// time (the server sees no two at once).
TEST(Concurrency, OneRenewalAndOneRequestAtATime) {
  Known k;
  std::atomic<int> inFlight{0}, overlaps{0};
  k.server.OnAuthorized("GET /api/slow", [&](const Recorded&) {
    if (inFlight.fetch_add(1) > 0) overlaps++;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // widens the window for a second request
    inFlight--;
    return Reply{200, "{}"};
  });
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; i++)
    callers.emplace_back([&] {
      if (!k.api->Call(Context::Background(), "GET", "/slow")) failed++;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(k.server.Lines(), (Lines{"POST /api/auth/refresh", "GET /api/slow", "GET /api/slow", "GET /api/slow"}));
}

// User() answers while a request holds the client: the server reads it in the middle of one.
TEST(Concurrency, UserIsReadWhileARequestWaits) {
  Known k;
  ASSERT_TRUE(k.ping());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, read = false, gaveUp = false;
  k.server.OnAuthorized("GET /api/held", [&](const Recorded&) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // Bounded, so a User() that waits for this request fails the test instead of hanging it.
    gaveUp = !cv.wait_for(lk, std::chrono::seconds(10), [&] { return read; });
    return Reply{200, "{}"};
  });
  std::thread caller([&] { EXPECT_TRUE(k.api->Call(Context::Background(), "GET", "/held")); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  const model::User user = k.api->User();
  {
    std::lock_guard lk(mu);
    read = true;
  }
  cv.notify_all();
  caller.join();
  EXPECT_EQ(user.ID, "u-1");
  EXPECT_FALSE(gaveUp) << "User() waited for the request to end";
}

}  // namespace
}  // namespace corvane::control
