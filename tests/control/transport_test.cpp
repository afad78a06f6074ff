// The HTTP transport of this system against the loopback test server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "control/http_client.h"
#include "test_server.h"

namespace corvane::control {
namespace {

using testing::Recorded;
using testing::Reply;
using testing::TestServer;

// A handler that holds its answer until released (or the test ends).
struct Gate {
  // Guards both flags; one condition variable serves both waits, so each change notifies all
  // waiters.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  // Runs on the server's handler thread: it marks the request as arrived, wakes waitEntered, then
  // blocks until release sets open, so the reply is held while the client waits.
  void enterAndWait() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  // Returns once the handler has begun, so a test can act on a request known to be in flight.
  void waitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  // Sets open under the lock before notifying, so a handler checking its predicate cannot miss the
  // wake-up; without this call the handler stays blocked.
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Transport, SendsMethodHeadersAndBody) {
  // Every request gets 201, the body "created" and one extra header, so only the recorded request
  // varies.
  TestServer server([](const Recorded&) { return Reply{201, "created", {{"X-Extra", "1"}}}; });
  auto http = NewHTTPClient();
  // The query holds an escaped slash; the recorded target must keep %2F as sent, not decoded.
  auto r = http->Do(Context::Background(), {.method = "DELETE",
                                            .url = server.Address() + "/api/x?y=1&z=%2F",
                                            .headers = {{"Content-Type", "application/json"}, {"X-Test", "a b"}},
                                            .body = std::string("{}")});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  // readError stays false when the whole body arrived within the read limit.
  EXPECT_FALSE(r->readError);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/api/x?y=1&z=%2F");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Test"), "a b");
  EXPECT_EQ(reqs[0].body, "{}");

  // Without a body there is neither a body nor a Content-Type of the library's own.
  server.Clear();
  // Clear drops the earlier record, so the loop below sees only these two body-less requests.
  ASSERT_TRUE(http->Do(Context::Background(), {.method = "DELETE", .url = server.Address() + "/api/y"}));
  ASSERT_TRUE(http->Do(Context::Background(), {.method = "GET", .url = server.Address() + "/api/z"}));
  for (const Recorded& q : server.Requests()) {
    EXPECT_FALSE(q.Has("Content-Type")) << q.method;
    EXPECT_EQ(q.body, "") << q.method;
  }
}

TEST(Transport, ReadsAtMostTheLimit) {
  const size_t limit = 2 * 1024 * 1024;
  TestServer server([&](const Recorded& r) {
    // /big answers with 3 MiB (3145728 bytes), any other path with exactly the 2 MiB limit
    // (2097152 bytes).
    return Reply{200, std::string(r.target == "/big" ? limit + 1024 * 1024 : limit, 'x')};
  });
  auto http = NewHTTPClient();
  // Both paths yield exactly limit bytes: the 3 MiB body is cut at 2097152, and the cut is not
  // reported through readError.
  for (const char* path : {"/big", "/exact"}) {
    auto r = http->Do(Context::Background(), {.method = "GET", .url = server.Address() + path});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), limit) << path;
    EXPECT_FALSE(r->readError) << path;
  }
}

TEST(Transport, CancellationAbortsARequestInFlight) {
  Gate gate;
  TestServer server([&](const Recorded&) {
    gate.enterAndWait();
    return Reply{200, "late"};
  });
  auto http = NewHTTPClient();
  Context ctx = Context::Background().WithCancel();
  // Do blocks while the handler holds its answer, so it runs on its own thread and leaves the test
  // thread free to cancel.
  auto pending = std::async(std::launch::async, [&] {
    return http->Do(ctx, {.method = "POST", .url = server.Address() + "/slow", .body = std::string("{}")});
  });
  // Cancelling only after the handler has entered makes the cancel hit a request already sent, not
  // one still unsent.
  gate.waitEntered();
  ctx.Cancel();
  // get returns because cancellation ended Do; the gate is still closed, so no reply could have
  // arrived.
  auto r = pending.get();
  // Frees the handler thread now that the client has given up.
  gate.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kCancelledText);

  // A context that has already ended sends nothing.
  server.Clear();
  // ctx stays cancelled, so this call must fail before anything reaches the server.
  auto again = http->Do(ctx, {.method = "GET", .url = server.Address() + "/x"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Transport, OverallTimeLimit) {
  Gate gate;
  TestServer server([&](const Recorded&) {
    gate.enterAndWait();
    return Reply{200, "late"};
  });
  auto http = NewHTTPClient({.timeout = std::chrono::milliseconds(300)});
  // The handler cannot answer before the 300 ms limit, so Do returns only through the timeout; the
  // gate is opened afterwards.
  auto r = http->Do(Context::Background(), {.method = "GET", .url = server.Address() + "/slow"});
  gate.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kTimeoutText);
}

TEST(Transport, NoServerIsAnError) {
  uint16_t port;
  {
    TestServer gone([](const Recorded&) { return Reply{}; });
    // The server goes out of scope here, so the request below targets the port of a server already
    // destroyed.
    port = gone.Port();
  }
  auto r = NewHTTPClient()->Do(Context::Background(),
                               {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(r);
  // Only a non-empty message is required; its wording is left to the transport.
  EXPECT_FALSE(r.error().Text().empty());
}

TEST(Transport, PlainHTTPProxyFromTheEnvironment) {
  TestServer server([](const Recorded&) { return Reply{200, "via"}; });
  testing::TestProxy proxy;
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // Lower case first: on Windows both spellings name one variable.
  testing::ScopedEnv a("http_proxy", nullptr), b("no_proxy", nullptr), c("NO_PROXY", nullptr),
      d("HTTP_PROXY", proxyURL.c_str());
  // The name is never resolved here: the proxy is asked for it and connects to loopback.
  std::string url = "http://corvane.test:" + std::to_string(server.Port()) + "/api/networks/state?device_id=d";
  auto r = NewHTTPClient()->Do(Context::Background(), {.method = "GET", .url = url});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "via");
  ASSERT_EQ(proxy.Seen().size(), 1u);
  // A proxy receives the absolute URL in the request line, so the recorded line is the method
  // followed by the whole url.
  EXPECT_EQ(proxy.Seen()[0], "GET " + url);
  ASSERT_EQ(server.Requests().size(), 1u);
  // The server sees only path and query as its target.
  EXPECT_EQ(server.Requests()[0].target, "/api/networks/state?device_id=d");
}

TEST(Transport, ProxyCanBeSwitchedOff) {
  testing::TestProxy proxy;
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  testing::ScopedEnv a("http_proxy", nullptr), b("no_proxy", nullptr), c("NO_PROXY", nullptr),
      d("HTTP_PROXY", proxyURL.c_str());
  HTTPOptions direct;
  // proxy = false makes the client ignore HTTP_PROXY even though it is set above.
  direct.proxy = false;
  // Only the proxy could have reached this name.
  auto r = NewHTTPClient(direct)->Do(Context::Background(), {.method = "GET", .url = "http://corvane.test:1/x"});
  EXPECT_FALSE(r);
  // The proxy saw nothing, so the failure above came from a direct attempt.
  EXPECT_TRUE(proxy.Seen().empty());
}

TEST(Transport, RedirectIsHandedBackNotFollowedAndZeroMeansNoTimeLimit) {
  TestServer server([](const Recorded&) { return Reply{302, "", {{"Location", "/downloads/next?a=1"}}}; });
  HTTPOptions unlimited;
  // Zero means no time limit; the request must still complete normally.
  unlimited.timeout = std::chrono::milliseconds(0);
  auto r = NewHTTPClient(unlimited)->Do(Context::Background(), {.method = "GET", .url = server.Address() + "/x"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->location, "/downloads/next?a=1");
  // One recorded request shows the 302 was handed to the caller, not followed to its Location.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::control
