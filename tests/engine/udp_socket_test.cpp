// The engine's UDP socket over loopback: datagrams with their sender, oversized datagrams
// and ICMP errors that must not end a receive, Close from another thread, name resolution.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "engine/udp_socket.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;

// A failed open is reported as a non-fatal failure and returns null, so callers check the pointer
// with ASSERT_TRUE before using it.
std::unique_ptr<UDPSocket> open() {
  auto s = UDPSocket::Open();
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

UDPAddress loopback(uint16_t port) { return UDPAddress{{127, 0, 0, 1}, port}; }

// Receives on another thread so that a lost datagram fails the test instead of hanging it.
Result<std::string> receive(UDPSocket& s, UDPAddress& from, size_t bufSize = 1600) {
  auto f = std::async(std::launch::async, [&]() -> Result<std::string> {
    std::vector<uint8_t> buf(bufSize);
    auto n = s.Receive(buf, from);
    if (!n) return std::unexpected(n.error());
    // Copies only the n bytes that Receive reported, not the whole buffer.
    return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
  });
  // After ten seconds with no datagram, Close makes the blocked Receive return an error, so
  // f.get() below returns instead of hanging, and the test is already marked failed.
  if (f.wait_for(10s) != std::future_status::ready) {
    s.Close();  // unblocks the reader so the future can be destroyed
    ADD_FAILURE() << "no datagram arrived";
  }
  return f.get();
}

TEST(UDPSocket, DatagramArrivesWithItsSender) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  // A nonzero port that differs for each socket shows that Open bound each socket to its own port.
  ASSERT_NE(a->LocalPort(), 0);
  ASSERT_NE(a->LocalPort(), b->LocalPort());
  a->SendTo(AsBytes("hello"), loopback(b->LocalPort()));
  UDPAddress from;
  auto got = receive(*b, from);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello");
  // The sender must be a's own loopback port, and String prints it as address:port.
  EXPECT_EQ(from, loopback(a->LocalPort()));
  EXPECT_EQ(from.String(), "127.0.0.1:" + std::to_string(a->LocalPort()));
}

TEST(UDPSocket, LongerDatagramIsSkippedAndTheNextOneReceived) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  // 1601 bytes is one more than receive's default 1600-byte buffer, so Receive must drop that
  // datagram and return the next one, which fills the buffer exactly.
  a->SendTo(std::vector<uint8_t>(1601, 'x'), loopback(b->LocalPort()));
  a->SendTo(std::vector<uint8_t>(1600, 'y'), loopback(b->LocalPort()));
  UDPAddress from;
  auto got = receive(*b, from);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::string(1600, 'y'));
}

TEST(UDPSocket, UnreachablePortDoesNotEndReceive) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  uint16_t dead;
  {
    // The socket is opened and destroyed at once, leaving a port number that nothing listens on
    // right afterwards.
    auto gone = open();
    ASSERT_TRUE(gone);
    dead = gone->LocalPort();
  }
  // The three probes to the dead port may draw ICMP port-unreachable replies, and these must not
  // make a's next Receive fail.
  for (int i = 0; i < 3; i++) a->SendTo(AsBytes("probe"), loopback(dead));
  std::this_thread::sleep_for(200ms);  // the ICMP answers reach a's socket
  b->SendTo(AsBytes("after"), loopback(a->LocalPort()));
  UDPAddress from;
  auto got = receive(*a, from);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "after");
  EXPECT_EQ(from, loopback(b->LocalPort()));
}

TEST(UDPSocket, CloseFromAnotherThreadWakesReceive) {
  auto s = open();
  ASSERT_TRUE(s);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(1600);
    UDPAddress from;
    EXPECT_FALSE(s->Receive(buf, from));
    returned = true;
  });
  // The 100 ms pause gives the reader time to block in Receive, so a false returned shows it was
  // still waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "Receive returned before Close";
  s->Close();
  reader.join();
  // A second Close must do no harm, and Receive and SendTo on a closed socket must fail or do
  // nothing rather than crash.
  s->Close();
  std::vector<uint8_t> buf(16);
  UDPAddress from;
  EXPECT_FALSE(s->Receive(buf, from)) << "Receive after Close";
  s->SendTo(AsBytes("x"), loopback(9));  // ignored, and harmless
}

TEST(UDPSocket, CloseRacesWithSenders) {
  auto target = open(), s = open();
  ASSERT_TRUE(target && s);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  // Two senders keep calling SendTo while two threads call Close at the same moment, so concurrent
  // Close calls and sends that race with Close must end without a crash.
  for (int i = 0; i < 2; i++)
    senders.emplace_back([&] {
      while (!stop) s->SendTo(AsBytes("data"), loopback(target->LocalPort()));
    });
  std::this_thread::sleep_for(20ms);
  std::thread closers[2] = {std::thread([&] { s->Close(); }), std::thread([&] { s->Close(); })};
  for (auto& t : closers) t.join();
  // stop is set only after both closers return, so the senders go on sending into the closed
  // socket for a moment.
  stop = true;
  for (auto& t : senders) t.join();
  std::vector<uint8_t> buf(16);
  UDPAddress from;
  EXPECT_FALSE(s->Receive(buf, from));
}

TEST(ResolveUDP4, Addresses) {
  struct Case {
    const char* in;
    UDPAddress want;
  } cases[] = {
      {"127.0.0.1:3478", loopback(3478)},
      {"10.1.2.3:0", {{10, 1, 2, 3}, 0}},
      {"localhost:65535", loopback(65535)},
  };
  // The cases accept port 0, resolve a host name through the resolver, and take 65535 as the top
  // of the port range.
  for (const auto& c : cases) {
    auto r = ResolveUDP4(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ResolveUDP4, Refusals) {
  // Refused inputs: no port, an empty or named port, a port above 65535, no host, and IPv6 forms
  // with or without brackets.
  for (const char* in : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:65536", ":3478", "::1:3478",
                         "[::1]:3478"}) {
    auto r = ResolveUDP4(in);
    EXPECT_FALSE(r) << in << " resolved to " << r->String();
  }
  // An IPv6 literal has no IPv4 answer; the resolver says why.
  auto r = ResolveUDP4("[::1]:3478");
  ASSERT_FALSE(r);
  // The two checks together require the lookup prefix at position 0, followed by at least one more
  // character of reason text.
  EXPECT_GT(r.error().Text().size(), std::string("lookup ::1: ").size()) << r.error().Text();
  EXPECT_EQ(r.error().Text().rfind("lookup ::1: ", 0), 0u) << r.error().Text();
}

TEST(LocalAddressToward, Loopback) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // Asking for the local address toward loopback, by literal or by name, must give 127.0.0.1.
    auto r = LocalAddressToward(host, 3478);
    ASSERT_TRUE(r) << host << ": " << r.error().Text();
    EXPECT_EQ(*r, "127.0.0.1") << host;
  }
}

}  // namespace
}  // namespace corvane::engine
