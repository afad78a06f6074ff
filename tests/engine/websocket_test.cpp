// The WebSocket client against a small server inside the test, over loopback: the bearer
// header, messages of both kinds and in fragments, ping and close answered, the size limit,
// Close from another thread, and the ways a Dial fails.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "control/http_client.h"
#include "engine/websocket.h"
#include "ws_test_server.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::WSConn;
using testing::WSTestServer;

// Every dial sends the bearer token tok-123, which the first test checks in the recorded
// Authorization header.
Result<std::unique_ptr<WebSocket>> dial(const std::string& url, const Context& ctx = Context::Background()) {
  return WebSocket::Dial(ctx, url, "tok-123");
}

TEST(WebSocket, MessagesArriveAndControlFramesAreAnswered) {
  // A message exactly at kMaxWebSocketMessage must still be delivered; the limit test uses one
  // byte more.
  std::string big(kMaxWebSocketMessage, 'b');
  std::promise<std::optional<Frame>> pong, closeReply;
  // Wine's WinHTTP loses track of the stream after a ping with a payload.
  const std::string pingPayload = testing::UnderWine() ? "" : "are you there";
  // The script runs on the server's connection thread; the promises carry the client's replies
  // back to the test thread, which checks them after its reads.
  WSTestServer server([&](WSConn& c) {
    c.Send(testing::kText, "one");
    c.Send(testing::kBinary, std::string("\x00\xff\x80", 3));
    c.Send(testing::kPing, pingPayload);
    // The client's reply is read here, and must be a pong, before the large message is sent.
    pong.set_value(c.Next());
    c.Send(testing::kBinary, big);
    c.Send(testing::kClose, std::string("\x03\xe8", 2));  // 1000: normal closure
    closeReply.set_value(c.Next());
  });
  auto ws = dial(server.URL("/api/ws?x=1"));
  ASSERT_TRUE(ws) << ws.error().Text();

  // Three messages are expected in order; the ping and close frames around them must not come out
  // as messages.
  for (const std::string& want : {std::string("one"), std::string("\x00\xff\x80", 3), big}) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m) << want.size() << "-byte message: " << m.error().Text();
    EXPECT_EQ(*m, want);
  }
  // The server's close frame ends the stream, so a fourth Read fails.
  EXPECT_FALSE((*ws)->Read()) << "a read after the server's close";

  auto p = pong.get_future().get();
  ASSERT_TRUE(p) << "ping not answered";
  EXPECT_EQ(p->opcode, testing::kPong);
  // Client frames must be masked; Next unmasks them, so the pong payload is compared as plain
  // text.
  EXPECT_TRUE(p->masked);
  EXPECT_EQ(p->payload, pingPayload);
  auto c = closeReply.get_future().get();
  ASSERT_TRUE(c) << "close not answered";
  EXPECT_EQ(c->opcode, testing::kClose);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/ws?x=1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-123");
  // Host must carry the loopback address and the port the server listens on.
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
}

TEST(WebSocket, FragmentsAreJoined) {
  WSTestServer server([](WSConn& c) {
    c.Send(testing::kText, "frag", false);
    c.Send(testing::kContinuation, "men", false);
    c.Send(testing::kPing, "");  // control frames may come between fragments
    c.Send(testing::kContinuation, "ted", true);
    c.WaitClosed();
  });
  auto ws = dial(server.URL());
  ASSERT_TRUE(ws) << ws.error().Text();
  auto m = (*ws)->Read();
  ASSERT_TRUE(m) << m.error().Text();
  // The pieces frag, men and ted are joined into one message, and the ping between them is
  // answered but not delivered.
  EXPECT_EQ(*m, "fragmented");
}

TEST(WebSocket, MessageOverTheLimitEndsTheConnection) {
  for (bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "in fragments" : "in one frame");
    std::promise<bool> ended;
    WSTestServer server([&](WSConn& c) {
      // One byte over the limit. In the fragmented case the first 5000 bytes alone are under the
      // limit, so only the running total can exceed it.
      std::string over(kMaxWebSocketMessage + 1, 'o');
      if (fragmented) {
        c.Send(testing::kText, over.substr(0, 5000), false);
        c.Send(testing::kContinuation, over.substr(5000), true);
      } else {
        c.Send(testing::kBinary, over);
      }
      // after is sent so that a client which kept reading past the oversized message would get it
      // instead of an error.
      c.Send(testing::kText, "after");
      // The client may say goodbye with a close frame; either way the connection ends.
      while (auto f = c.Next())
        if (f->opcode == testing::kClose) break;
      ended.set_value(c.WaitClosed());
    });
    auto ws = dial(server.URL());
    ASSERT_TRUE(ws) << ws.error().Text();
    auto m = (*ws)->Read();
    EXPECT_FALSE(m) << "read " << m->size() << " bytes";
    // The connection has already ended, so the next read must also fail instead of delivering
    // after.
    EXPECT_FALSE((*ws)->Read());
    (*ws)->Close();
    // WaitClosed returns true only when the server sees the socket end, not when it times out.
    EXPECT_TRUE(ended.get_future().get()) << "the connection stayed open";
  }
}

TEST(WebSocket, CloseFromAnotherThreadEndsRead) {
  WSTestServer server([](WSConn& c) { c.WaitClosed(); });
  auto ws = dial(server.URL());
  ASSERT_TRUE(ws) << ws.error().Text();
  WebSocket& s = **ws;
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    EXPECT_FALSE(s.Read());
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "Read returned before Close";
  // Close is called from two threads at once and then a third time, so it must allow concurrent
  // and repeated calls.
  std::thread other([&] { s.Close(); });
  s.Close();
  other.join();
  reader.join();
  s.Close();
  EXPECT_FALSE(s.Read()) << "a read after Close";
}

TEST(WebSocket, CancelledContextAbandonsTheHandshake) {
  // Status 0 makes the server record the request but never answer, so the handshake stays pending
  // until the context is cancelled.
  WSTestServer silent(nullptr, 0);
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    // Cancel once the request is in, while the client waits for the answer.
    while (silent.Requests().empty()) std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto ws = dial(silent.URL(), ctx);
  canceller.join();
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text(), control::kCancelledText);

  // The same context, now cancelled, must refuse a new dial.
  auto again = dial(silent.URL(), ctx);
  ASSERT_FALSE(again) << "a cancelled context dialled";
}

TEST(WebSocket, DialFailures) {
  // A nonzero status other than 101 makes the server refuse with that status, and the error text
  // must contain it.
  WSTestServer refusing(nullptr, 401);
  uint16_t closedPort;
  {
    // gone is destroyed at once, leaving a port with no listener for the connection-refused case.
    WSTestServer gone(nullptr);
    closedPort = gone.Port();
  }
  struct Case {
    std::string url, why;
  } cases[] = {
      {refusing.URL(), "401"},
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/api/ws", ""},
      {"http://127.0.0.1:" + std::to_string(refusing.Port()) + "/api/ws", ""},
      {"ws:/127.0.0.1/api/ws", ""},
  };
  // An empty why only requires some error. The cases cover a refused upgrade, a closed port, an
  // http scheme and a malformed ws:/ address.
  for (const auto& c : cases) {
    auto ws = dial(c.url);
    ASSERT_FALSE(ws) << c.url;
    EXPECT_NE(ws.error().Text().find(c.why), std::string::npos) << c.url << ": " << ws.error().Text();
  }
  EXPECT_EQ(refusing.Requests().size(), 1u) << "only the ws:// address reaches the server";
}

}  // namespace
}  // namespace corvane::engine
