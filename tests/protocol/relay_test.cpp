#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/relay.h"

namespace corvane::protocol {
namespace {

ID idOf(uint8_t first) {
  ID id;
  for (size_t i = 0; i < id.bytes.size(); i++) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

Nonce nonceOf(uint8_t first) {
  Nonce n;
  for (size_t i = 0; i < n.size(); i++) n[i] = static_cast<uint8_t>(first * 3 + i);
  return n;
}

const Bytes kKey(32, 0x5a);
const Bytes kOtherKey(32, 0x5b);

Bytes cat(ByteView a, ByteView b) {
  Bytes r(a.begin(), a.end());
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

TEST(MAC, IsFullHMACSHA256) {
  // RFC 4231 test case 2.
  auto m = *MAC(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"));
  EXPECT_EQ(HexEncode(m), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CheckMAC, RefusesWrongLengthAndEveryFlippedBit) {
  const ByteView text = AsBytes("frame bytes");
  const Bytes data(text.begin(), text.end());
  const crypto::Digest m = *MAC(kKey, data);
  EXPECT_TRUE(CheckMAC(kKey, data, m));
  EXPECT_FALSE(CheckMAC(kOtherKey, data, m));
  EXPECT_FALSE(CheckMAC(kKey, ByteView(data).first(5), m));
  EXPECT_FALSE(CheckMAC(kKey, data, ByteView(m).first(31)));
  Bytes longer(m.begin(), m.end());
  longer.push_back(0);
  EXPECT_FALSE(CheckMAC(kKey, data, longer));
  EXPECT_FALSE(CheckMAC(kKey, data, {}));
  for (size_t bit = 0; bit < 256; bit++) {
    crypto::Digest bad = m;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
    EXPECT_FALSE(CheckMAC(kKey, data, bad)) << "bit " << bit;
  }
}

TEST(WrapRelay, Layout) {
  for (size_t n : {0, 88, 1368}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; i++) payload[i] = static_cast<uint8_t>(i * 13);
    const ID sender = idOf(0x20);
    Bytes f = WrapRelay(0x1122334455667788, kKey, payload, sender);
    ASSERT_EQ(f.size(), 60 + n);
    EXPECT_EQ(AsString(ByteView(f).first(4)), "CVR1");
    EXPECT_TRUE(std::equal(sender.bytes.begin(), sender.bytes.end(), f.begin() + 4));
    EXPECT_EQ(ReadBE64(f.data() + 20), 0x1122334455667788u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.begin() + 60));
    const crypto::Digest want = *crypto::HMACSHA256(kKey, cat(ByteView(f).first(28), payload));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), f.begin() + 28)) << n;

    auto r = ParseRelay(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Sender, sender);
    EXPECT_EQ(r->Sequence, 0x1122334455667788u);
    EXPECT_EQ(r->Payload.size(), n);
    EXPECT_EQ(r->Payload.data(), f.data() + 60);
    EXPECT_EQ(r->MAC.data(), f.data() + 28);
    EXPECT_TRUE(CheckRelay(f, kKey));
    EXPECT_FALSE(CheckRelay(f, kOtherKey));
  }
}

TEST(CheckRelay, EveryByteIsCovered) {
  Bytes payload(120, 7);
  const Bytes f = WrapRelay(1, kKey, payload, idOf(1));
  for (size_t i = 0; i < f.size(); i++) {
    Bytes d = f;
    d[i] ^= 0x04;
    EXPECT_FALSE(CheckRelay(d, kKey)) << "byte " << i;
  }
  EXPECT_FALSE(CheckRelay(ByteView(f).first(f.size() - 1), kKey));
  EXPECT_FALSE(ParseRelay(ByteView(f).first(59)));
  Bytes large(5000, 3);  // longer than any peer datagram: still checked, not truncated
  EXPECT_TRUE(CheckRelay(WrapRelay(2, kKey, large, idOf(1)), kKey));
}

TEST(Registration, HelloLayout) {
  auto h = Hello(idOf(0x40), nonceOf(1));
  EXPECT_EQ(AsString(ByteView(h).first(4)), "CVH1");
  EXPECT_TRUE(std::equal(h.begin() + 4, h.begin() + 20, idOf(0x40).bytes.begin()));
  EXPECT_TRUE(std::equal(h.begin() + 20, h.end(), nonceOf(1).begin()));
  auto m = ParseHello(h);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Device, idOf(0x40));
  EXPECT_EQ(m->SessionNonce, nonceOf(1));
  Bytes longer(h.begin(), h.end());
  longer.push_back(0);
  EXPECT_FALSE(ParseHello(longer));
  EXPECT_FALSE(ParseHello(ByteView(h).first(35)));
  h[3] = '2';
  EXPECT_FALSE(ParseHello(h));
}

TEST(Registration, ChallengeIsRecognisedOnlyForThisEngine) {
  ChallengeValue v;
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(200 - i);
  const ID self = idOf(0x40);
  const Nonce nonce = nonceOf(1);
  auto c = Challenge(self, nonce, v);
  EXPECT_EQ(AsString(ByteView(c).first(4)), "CVC1");
  EXPECT_TRUE(std::equal(v.begin(), v.end(), c.begin() + 36));
  EXPECT_TRUE(IsChallengeFor(c, self, nonce));
  EXPECT_FALSE(IsChallengeFor(c, idOf(0x41), nonce));
  EXPECT_FALSE(IsChallengeFor(c, self, nonceOf(2)));
  EXPECT_FALSE(IsChallengeFor(ByteView(c).first(67), self, nonce));
  Bytes longer(c.begin(), c.end());
  longer.push_back(0);
  EXPECT_FALSE(IsChallengeFor(longer, self, nonce));
  auto o = Confirm(self, nonce, kKey);  // same length, other magic
  EXPECT_FALSE(IsChallengeFor(o, self, nonce));
}

TEST(Registration, AnswerCopiesTheChallengeAndMACsItsOwnMagic) {
  ChallengeValue v;
  v.fill(0xc3);
  const ID self = idOf(0x40);
  auto c = Challenge(self, nonceOf(1), v);
  auto a = Answer(std::span<const uint8_t, kChallengeSize>(c), kKey);
  EXPECT_EQ(AsString(ByteView(a).first(4)), "CVA1");
  EXPECT_TRUE(std::equal(c.begin() + 4, c.end(), a.begin() + 4));
  const crypto::Digest want = *crypto::HMACSHA256(kKey, ByteView(a).first(68));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), a.begin() + 68));

  auto m = ParseAnswer(a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Device, self);
  EXPECT_EQ(m->SessionNonce, nonceOf(1));
  EXPECT_EQ(m->Value, v);
  EXPECT_TRUE(CheckAnswer(a, kKey));
  EXPECT_FALSE(CheckAnswer(a, kOtherKey));
  for (size_t i = 0; i < a.size(); i++) {
    auto bad = a;
    bad[i] ^= 1;
    EXPECT_FALSE(CheckAnswer(bad, kKey)) << "byte " << i;
  }
  EXPECT_FALSE(ParseAnswer(ByteView(a).first(99)));
}

TEST(Registration, ConfirmationNeedsIDNonceAndMAC) {
  const ID self = idOf(0x40);
  const Nonce nonce = nonceOf(1);
  auto o = Confirm(self, nonce, kKey);
  EXPECT_EQ(AsString(ByteView(o).first(4)), "CVO1");
  const crypto::Digest want = *crypto::HMACSHA256(kKey, ByteView(o).first(36));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), o.begin() + 36));
  EXPECT_TRUE(IsConfirmFor(o, self, nonce, kKey));
  EXPECT_FALSE(IsConfirmFor(o, self, nonce, kOtherKey)) << "right layout, wrong MAC";
  EXPECT_FALSE(IsConfirmFor(o, idOf(0x41), nonce, kKey));
  EXPECT_FALSE(IsConfirmFor(o, self, nonceOf(2), kKey));
  EXPECT_FALSE(IsConfirmFor(ByteView(o).first(67), self, nonce, kKey));
  for (size_t i = 0; i < o.size(); i++) {
    auto bad = o;
    bad[i] ^= 0x10;
    EXPECT_FALSE(IsConfirmFor(bad, self, nonce, kKey)) << "byte " << i;
  }
}

// The keyed type builds the same bytes as the free functions and accepts what they build,
// however many messages went through it before.
TEST(RelayMAC, AgreesWithTheFreeFunctions) {
  auto m = RelayMAC::New(kKey);
  ASSERT_TRUE(m);
  const ID self = idOf(0x40);
  const Nonce nonce = nonceOf(1);
  for (size_t n : {0, 1, 1368, 5000}) {
    const Bytes payload(n, static_cast<uint8_t>(n));
    auto f = m->WrapRelay(n + 1, payload, self);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, WrapRelay(n + 1, kKey, payload, self)) << n;
    EXPECT_TRUE(m->CheckRelay(*f));
    (*f)[f->size() - 1] ^= 1;
    EXPECT_FALSE(m->CheckRelay(*f));
  }
  ChallengeValue v;
  v.fill(0x77);
  auto c = Challenge(self, nonce, v);
  auto a = m->Answer(std::span<const uint8_t, kChallengeSize>(c));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Answer(std::span<const uint8_t, kChallengeSize>(c), kKey));
  EXPECT_TRUE(m->CheckAnswer(*a));
  auto o = m->Confirm(self, nonce);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, Confirm(self, nonce, kKey));
  EXPECT_TRUE(m->IsConfirmFor(*o, self, nonce));
  EXPECT_FALSE(m->IsConfirmFor(*o, idOf(0x41), nonce));
  auto other = RelayMAC::New(kOtherKey);
  EXPECT_FALSE(other->CheckRelay(WrapRelay(1, kKey, Bytes(10), self)));
  EXPECT_FALSE(other->CheckAnswer(*a));
  EXPECT_FALSE(other->IsConfirmFor(*o, self, nonce));
}

// One RelayMAC shared by a sending and a receiving thread, as in the engine.
TEST(RelayMAC, SharedByThreads) {
  auto m = RelayMAC::New(kKey);
  ASSERT_TRUE(m);
  std::atomic<int> bad{0};
  auto run = [&](uint8_t fill) {
    const Bytes payload(1368, fill);
    for (uint64_t i = 1; i <= 300; i++) {
      auto f = m->WrapRelay(i, payload, idOf(fill));
      if (!f || !m->CheckRelay(*f)) bad++;
    }
  };
  std::thread t(run, 1);
  run(2);
  t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace corvane::protocol
