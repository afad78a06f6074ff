// The relay and STUN of a live server, spoken to with the project's protocol code.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "harness.h"
#include "protocol/stun.h"

namespace corvane::server::testing {
namespace {

const std::string kPassword = "long enough password";

// Three devices with sessions: A and B in one network, C alone in another.
struct RelayFixture : ::testing::Test {
  LiveServer srv;
  Device a = Connect(srv.URL(), "a"), b = Connect(srv.URL(), "b"), c = Connect(srv.URL(), "c");
  std::string n1, n2;
  Granted ga, gb, gc;
  UDPPeer pa, pb, pc;
  uint64_t seqA = 0;

  void SetUp() override {
    auto ctx = TestContext();
    n1 = control::CreateNetwork(ctx, *a.api, "One", kPassword, "password")->ID;
    n2 = control::CreateNetwork(ctx, *c.api, "Two", kPassword, "password")->ID;
    ASSERT_TRUE(control::JoinNetwork(ctx, *b.api, "One", kPassword, ""));
    for (auto [d, g, n] : {std::tuple{&a, &ga, &n1}, std::tuple{&b, &gb, &n1}, std::tuple{&c, &gc, &n2}}) {
      auto r = StartSession(*d, *n);
      ASSERT_TRUE(r) << r.error().Text();
      *g = std::move(*r);
    }
  }

  uint16_t relay() { return srv->RelayPort(); }

  void registerAll() {
    ASSERT_TRUE(pa.Register(relay(), MustID(a.id), ga.relayKey, RandomNonce()));
    ASSERT_TRUE(pb.Register(relay(), MustID(b.id), gb.relayKey, RandomNonce()));
    ASSERT_TRUE(pc.Register(relay(), MustID(c.id), gc.relayKey, RandomNonce()));
  }

  // A sealed datagram from A to B, and its frame under A's next relay sequence.
  Bytes sealAB(std::unique_ptr<protocol::Channel>& ch, std::string_view text) {
    return *ch->Seal(protocol::KindProbe, AsBytes(text));
  }
  Bytes frameA(ByteView inner) { return protocol::WrapRelay(++seqA, ga.relayKey, inner, MustID(a.id)); }
};

TEST_F(RelayFixture, RegistersOnlyWithTheRightMAC) {
  protocol::Nonce nonce = RandomNonce();
  protocol::ID id = MustID(a.id);

  // An answer under another key gets no confirmation, and spends the challenge.
  pa.SendTo(protocol::Hello(id, nonce), relay());
  auto challenge = pa.Receive();
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(protocol::IsChallengeFor(*challenge, id, nonce));
  std::span<const uint8_t, protocol::kChallengeSize> ch(challenge->data(), protocol::kChallengeSize);
  pa.SendTo(protocol::Answer(ch, gb.relayKey), relay());
  EXPECT_FALSE(pa.Receive(300ms));
  pa.SendTo(protocol::Answer(ch, ga.relayKey), relay());
  EXPECT_FALSE(pa.Receive(300ms)) << "a challenge answers once";

  // A value the relay never issued, correctly MACed, is no answer either.
  auto forged = *challenge;
  forged[40] ^= 1;
  pa.SendTo(protocol::Answer(std::span<const uint8_t, protocol::kChallengeSize>(forged.data(), 68), ga.relayKey),
            relay());
  EXPECT_FALSE(pa.Receive(300ms));

  // A device without a session gets no challenge.
  Device lone = Connect(srv.URL(), "lone");
  UDPPeer pl;
  pl.SendTo(protocol::Hello(MustID(lone.id), nonce), relay());
  EXPECT_FALSE(pl.Receive(300ms));

  // The right key registers; the members view shows the address the relay saw.
  ASSERT_TRUE(pa.Register(relay(), id, ga.relayKey, nonce));
  auto members = control::NetworkMembers(TestContext(), *b.api, n1);
  ASSERT_TRUE(members);
  std::string endpoint;
  for (const auto& p : *members)
    if (p.ID == a.id) endpoint = p.Endpoint;
  EXPECT_EQ(endpoint, pa.Address());
  EXPECT_GE(srv->RelayStats().Registrations, 1u);
}

TEST_F(RelayFixture, HellosFromElsewhereCannotKeepADeviceFromRegistering) {
  protocol::ID victim = MustID(a.id);
  UDPPeer flooder;
  for (int round = 0; round < 10; round++) {
    protocol::Nonce nonce = RandomNonce();
    pa.SendTo(protocol::Hello(victim, nonce), relay());
    auto challenge = pa.Receive();
    ASSERT_TRUE(challenge) << round;
    ASSERT_TRUE(protocol::IsChallengeFor(*challenge, victim, nonce));
    // Between the challenge and the answer, a flood of hellos naming the victim, with the
    // same nonce and others, from another address.
    for (int i = 0; i < 20; i++)
      flooder.SendTo(protocol::Hello(victim, i % 2 ? nonce : RandomNonce()), relay());
    for (int i = 0; i < 20; i++) ASSERT_TRUE(flooder.Receive(2000ms)) << "the flood is answered too";
    std::span<const uint8_t, protocol::kChallengeSize> ch(challenge->data(), protocol::kChallengeSize);
    pa.SendTo(protocol::Answer(ch, ga.relayKey), relay());
    auto confirm = pa.Receive();
    ASSERT_TRUE(confirm) << "registration " << round << " lost to the flood";
    EXPECT_TRUE(protocol::IsConfirmFor(*confirm, victim, nonce, ga.relayKey));
  }
  // The flooder, holding challenges for the victim, cannot answer them from its own
  // address, nor send the victim's own answer from there.
  protocol::Nonce nonce = RandomNonce();
  pa.SendTo(protocol::Hello(victim, nonce), relay());
  auto challenge = pa.Receive();
  ASSERT_TRUE(challenge);
  auto answer = protocol::Answer(std::span<const uint8_t, protocol::kChallengeSize>(challenge->data(), 68),
                                 ga.relayKey);
  flooder.SendTo(answer, relay());
  EXPECT_FALSE(flooder.Receive(300ms)) << "an answer from another address registered";
  auto members = control::NetworkMembers(TestContext(), *b.api, n1);
  ASSERT_TRUE(members);
  for (const auto& p : *members) {
    if (p.ID == a.id) {
      EXPECT_EQ(p.Endpoint, pa.Address());
    }
  }
  // Challenges are short-lived.
  srv.Advance(std::chrono::seconds(31));
  pa.SendTo(answer, relay());
  EXPECT_FALSE(pa.Receive(300ms)) << "a challenge older than 30 s answered";
}

TEST_F(RelayFixture, ForwardsOnlyBetweenLiveMembersOfTheFramesNetwork) {
  registerAll();
  auto ab = ChannelBetween(ga, a.id, gb, b.id, n1);
  auto ba = ChannelBetween(gb, b.id, ga, a.id, n1);

  Bytes inner = sealAB(ab, "hello through the relay");
  pa.SendTo(frameA(inner), relay());
  auto got = pb.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, inner) << "the inner datagram goes unchanged";
  auto opened = ba->Open(*got);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsString(opened->payload), "hello through the relay");

  // Each refused frame is followed by a good one; B's next datagram must be the good one.
  auto refusedThenGood = [&](const char* what, ByteView refused, UDPPeer& from) {
    from.SendTo(refused, relay());
    Bytes good = sealAB(ab, what);
    pa.SendTo(frameA(good), relay());
    auto next = pb.Receive();
    ASSERT_TRUE(next) << what;
    EXPECT_EQ(*next, good) << what;
  };

  Bytes replayed = protocol::WrapRelay(seqA, ga.relayKey, inner, MustID(a.id));
  refusedThenGood("replayed relay sequence", replayed, pa);
  refusedThenGood("older relay sequence", protocol::WrapRelay(seqA - 1, ga.relayKey, sealAB(ab, "x"), MustID(a.id)),
                  pa);
  refusedThenGood("MAC under another key", protocol::WrapRelay(seqA + 100, gb.relayKey, sealAB(ab, "x"), MustID(a.id)),
                  pa);
  UDPPeer stranger;
  refusedThenGood("from an unregistered address",
                  protocol::WrapRelay(seqA + 200, ga.relayKey, sealAB(ab, "x"), MustID(a.id)), stranger);

  // Across networks: to C through A's network, or claiming C's network.
  auto ac1 = ChannelBetween(ga, a.id, gc, c.id, n1);
  auto ac2 = ChannelBetween(ga, a.id, gc, c.id, n2);
  refusedThenGood("receiver of another network", frameA(*ac1->Seal(protocol::KindProbe, AsBytes("x"))), pa);
  refusedThenGood("frame claiming another network", frameA(*ac2->Seal(protocol::KindProbe, AsBytes("x"))), pa);
  EXPECT_FALSE(pc.Receive(200ms));
  // An inner datagram that names someone else as its sender.
  auto cb = ChannelBetween(gc, c.id, gb, b.id, n1);
  refusedThenGood("inner sender not the frame's", frameA(*cb->Seal(protocol::KindProbe, AsBytes("x"))), pa);
  refusedThenGood("not a peer datagram", frameA(AsBytes(std::string(100, 'z'))), pa);

  // A receiver silent for more than 90 seconds is offline; its heartbeat brings it back.
  auto ctx = TestContext();
  srv.Advance(std::chrono::seconds(91));
  ASSERT_TRUE(control::Heartbeat(ctx, *a.api, a.id, ga.session.Generation));
  pa.SendTo(frameA(sealAB(ab, "offline")), relay());
  EXPECT_FALSE(pb.Receive(300ms));
  ASSERT_TRUE(control::Heartbeat(ctx, *b.api, b.id, gb.session.Generation));
  Bytes back = sealAB(ab, "online again");
  pa.SendTo(frameA(back), relay());
  got = pb.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);

  // A blocked receiver gets nothing more.
  ASSERT_TRUE(control::BlockMember(ctx, *a.api, n1, b.id));
  pa.SendTo(frameA(sealAB(ab, "blocked")), relay());
  EXPECT_FALSE(pb.Receive(300ms));
  EXPECT_GT(srv->RelayStats().Dropped, 0u);
}

TEST_F(RelayFixture, ANewSessionNeedsANewRegistration) {
  registerAll();
  auto ctx = TestContext();
  auto gb2 = StartSession(b, n1);
  ASSERT_TRUE(gb2);
  auto ab = ChannelBetween(ga, a.id, *gb2, b.id, n1);
  pa.SendTo(frameA(sealAB(ab, "before")), relay());
  EXPECT_FALSE(pb.Receive(300ms)) << "B's registration belonged to its old session";
  ASSERT_TRUE(pb.Register(relay(), MustID(b.id), gb2->relayKey, RandomNonce()));
  Bytes after = sealAB(ab, "after");
  pa.SendTo(frameA(after), relay());
  auto got = pb.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, after);
}

TEST(ServerSTUN, AnswersWithTheSourceAddress) {
  LiveServer srv;
  UDPPeer peer;
  auto request = stun::Request();
  ASSERT_TRUE(request);
  peer.SendTo(*request, srv->STUNPort());
  auto answer = peer.Receive();
  ASSERT_TRUE(answer);
  auto mapped = stun::ParseResponse(*answer, ByteView(request->data() + 8, 12));
  ASSERT_TRUE(mapped) << mapped.error().Text();
  EXPECT_EQ(mapped->String(), peer.Address());

  peer.SendTo(AsBytes("not stun at all, just bytes"), srv->STUNPort());
  EXPECT_FALSE(peer.Receive(300ms));
}

// Not a speed goal: the numbers are printed for the record, and only a generous floor of
// delivery is checked.
TEST_F(RelayFixture, LoadTenThousandFrames) {
  registerAll();
  constexpr int kFrames = 10000;
  auto ab = ChannelBetween(ga, a.id, gb, b.id, n1);
  std::string payload(1000, 'p');
  std::vector<Bytes> frames;
  frames.reserve(kFrames);
  for (int i = 0; i < kFrames; i++) frames.push_back(frameA(*ab->Seal(protocol::KindProbe, AsBytes(payload))));

  std::atomic<int> delivered{0};
  std::chrono::steady_clock::time_point last;
  std::thread receiver([&] {
    while (delivered < kFrames) {
      auto d = pb.Receive(1000ms);
      if (!d) break;
      delivered++;
      last = std::chrono::steady_clock::now();
    }
  });
  // At most a window of frames in flight, as a sender with congestion control would keep;
  // a window that does not drain within a moment is written off as lost and sending goes on.
  constexpr int kWindow = 64;
  int writtenOff = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; i++) {
    auto waitStart = std::chrono::steady_clock::now();
    while (i - delivered.load() - writtenOff >= kWindow) {
      if (std::chrono::steady_clock::now() - waitStart > 100ms) {
        writtenOff = i - delivered.load();
        break;
      }
      std::this_thread::yield();
    }
    pa.SendTo(frames[i], relay());
  }
  receiver.join();
  double seconds = std::chrono::duration<double>(last - start).count();
  int got = delivered.load();
  std::printf("relay load: %d of %d frames delivered (loss %.2f%%) in %.3f s, %.0f frames/s, %.1f Mbit/s\n", got,
              kFrames, 100.0 * (kFrames - got) / kFrames, seconds, got / seconds,
              got * (frames[0].size() - protocol::kRelayHeaderSize) * 8 / seconds / 1e6);
  auto stats = srv->RelayStats();
  std::printf("relay counters: forwarded %llu, dropped %llu\n", static_cast<unsigned long long>(stats.Forwarded),
              static_cast<unsigned long long>(stats.Dropped));
  EXPECT_GE(got, kFrames / 2);
}

}  // namespace
}  // namespace corvane::server::testing
