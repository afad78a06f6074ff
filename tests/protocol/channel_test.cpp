#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string_view>
#include <thread>

#include "protocol/channel.h"

namespace corvane::protocol {

// Reaches the send counter so the 2^32 limit is tested without sealing 2^32 datagrams.
struct ChannelTestAccess {
  static void SetSequence(Channel& c, uint64_t s) {
    std::lock_guard lock(c.mu_);
    c.sequence_ = s;
  }
};

namespace {

ID idOf(uint8_t first) {
  ID id;
  id.bytes.fill(first);
  return id;
}

struct Pair {
  crypto::X25519KeyPair lowKeys, highKeys;
  ID network = idOf(0x33), low = idOf(0x10), high = idOf(0x90);
  std::unique_ptr<Channel> lowSide, highSide;

  Pair() {
    lowKeys = *crypto::X25519Generate();
    highKeys = *crypto::X25519Generate();
    // Built from each end, roles swapped.
    lowSide = std::move(*NewChannel(lowKeys.privateKey, highKeys.publicKey, network, low, high));
    highSide = std::move(*NewChannel(highKeys.privateKey, lowKeys.publicKey, network, high, low));
  }
};

Bytes payloadOf(size_t n, uint8_t seed = 1) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

TEST(Channel, SwappedRolesOpenEachOther) {
  Pair p;
  EXPECT_EQ(p.lowSide->Session(), p.highSide->Session());
  for (int round = 1; round <= 3; round++) {
    Bytes payload = payloadOf(100, static_cast<uint8_t>(round));
    auto d = p.lowSide->Seal(KindData, payload);
    ASSERT_TRUE(d);
    auto o = p.highSide->Open(*d);
    ASSERT_TRUE(o) << "round " << round;
    EXPECT_EQ(o->payload, payload);
    EXPECT_EQ(o->header.Kind, KindData);
    EXPECT_EQ(o->header.Network, p.network);
    EXPECT_EQ(o->header.From, p.low);
    EXPECT_EQ(o->header.To, p.high);
    EXPECT_EQ(o->header.Sequence, static_cast<uint64_t>(round));
    EXPECT_EQ(o->header.Session, p.lowSide->Session());

    auto back = p.highSide->Seal(KindProbeReply, payload);
    ASSERT_TRUE(back);
    auto ob = p.lowSide->Open(*back);
    ASSERT_TRUE(ob);
    EXPECT_EQ(ob->payload, payload);
    EXPECT_EQ(ob->header.Kind, KindProbeReply);
  }
}

// The wire format rebuilt from the primitives: transcript, HKDF, key A for the low party,
// nonce 0000||sequence, header as associated data. Catches any change that would stop two
// builds (or client and server) from talking.
TEST(Channel, LowPartySealsWithKeyAOverTheTranscript) {
  Pair p;
  Bytes transcript;
  auto add = [&](ByteView b) { transcript.insert(transcript.end(), b.begin(), b.end()); };
  add(AsBytes("Corvane/1/session"));
  add(p.network.bytes);
  add(p.low.bytes);
  add(p.high.bytes);
  add(p.lowKeys.publicKey);
  add(p.highKeys.publicKey);
  ASSERT_EQ(transcript.size(), 129u);
  const crypto::Digest h = crypto::SHA256(transcript);
  EXPECT_TRUE(std::equal(h.begin(), h.begin() + 8, p.lowSide->Session().begin()));

  const crypto::Key32 shared = *crypto::X25519(p.lowKeys.privateKey, p.highKeys.publicKey);
  Bytes okm = *crypto::HKDFSHA256(shared, h, AsBytes("Corvane/1/AES-256-GCM"), 64);
  for (bool fromLow : {true, false}) {
    Channel& sealer = fromLow ? *p.lowSide : *p.highSide;
    Bytes payload = payloadOf(50);
    Bytes d = *sealer.Seal(KindProbe, payload);
    auto aead = *crypto::AESGCM::New(ByteView(okm).subspan(fromLow ? 0 : 32, 32));
    std::array<uint8_t, 12> nonce{};
    nonce[11] = 1;
    Bytes want(payload.size() + 16);
    ASSERT_TRUE(aead.Seal(nonce, ByteView(d).first(72), payload, want));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), d.begin() + 72)) << (fromLow ? "low" : "high");
  }
}

TEST(Channel, NewRefusesBadArguments) {
  auto k = *crypto::X25519Generate();
  auto peer = *crypto::X25519Generate();
  auto same = NewChannel(k.privateKey, peer.publicKey, idOf(1), idOf(2), idOf(2));
  ASSERT_FALSE(same);
  EXPECT_TRUE(IsInvalidPacket(same.error()));
  for (size_t n : {31, 33, 0}) {
    Bytes key(n, 9);
    auto c = NewChannel(k.privateKey, key, idOf(1), idOf(2), idOf(3));
    ASSERT_FALSE(c) << n;
    EXPECT_TRUE(IsInvalidPacket(c.error())) << n;
  }
  // A low-order point gives the zero secret; that error comes back as the key agreement's.
  Bytes zero(32, 0);
  auto low = NewChannel(k.privateKey, zero, idOf(1), idOf(2), idOf(3));
  ASSERT_FALSE(low);
  EXPECT_FALSE(IsInvalidPacket(low.error()));
}

TEST(Channel, SealSizesAndKinds) {
  Pair p;
  auto full = p.lowSide->Seal(KindData, payloadOf(1280));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 1368u);
  EXPECT_EQ(ReadBE16(full->data() + kOffsetLength), 1296);
  auto empty = p.lowSide->Seal(KindProbe, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 88u);
  auto opened = p.highSide->Open(*empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->payload.empty());

  auto tooLong = p.lowSide->Seal(KindData, payloadOf(1281));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(IsInvalidPacket(tooLong.error()));
  for (uint8_t kind : {0, 4, 255}) {
    auto bad = p.lowSide->Seal(kind, payloadOf(10));
    ASSERT_FALSE(bad) << int(kind);
    EXPECT_TRUE(IsInvalidPacket(bad.error()));
  }
  // Refused calls use up no sequence number.
  auto next = p.lowSide->Seal(KindData, payloadOf(10));
  EXPECT_EQ(ReadBE64(next->data() + kOffsetSequence), 3u);
}

TEST(Channel, RefusesItsOwnDatagrams) {
  Pair p;
  auto d = p.lowSide->Seal(KindData, payloadOf(40));
  auto o = p.lowSide->Open(*d);
  ASSERT_FALSE(o);
  EXPECT_TRUE(IsInvalidPacket(o.error()));
  EXPECT_TRUE(p.highSide->Open(*d));
}

TEST(Channel, RefusesAnotherNetworkOrSession) {
  Pair p;
  // Same keys and devices, other network: other transcript, other session value.
  auto other = *NewChannel(p.lowKeys.privateKey, p.highKeys.publicKey, idOf(0x34), p.low, p.high);
  EXPECT_NE(other->Session(), p.lowSide->Session());
  auto d = other->Seal(KindData, payloadOf(40));
  EXPECT_FALSE(p.highSide->Open(*d));
  // A third device cannot pass for the sender.
  auto k = *crypto::X25519Generate();
  auto stranger = *NewChannel(k.privateKey, p.highKeys.publicKey, p.network, idOf(0x11), p.high);
  EXPECT_FALSE(p.highSide->Open(*stranger->Seal(KindData, payloadOf(40))));
}

TEST(Channel, ReplayThroughOpen) {
  Pair p;
  std::vector<Bytes> sent;
  for (int i = 0; i < 1025; i++) sent.push_back(*p.lowSide->Seal(KindProbe, payloadOf(16, uint8_t(i))));
  auto open = [&](uint64_t s) { return bool(p.highSide->Open(sent[s - 1])); };
  EXPECT_TRUE(open(1));
  EXPECT_FALSE(open(1)) << "the same datagram twice";
  EXPECT_TRUE(open(1025));
  EXPECT_FALSE(open(1)) << "too old after 1025";
  EXPECT_TRUE(open(2)) << "1025 - 2 = 1023 is still in the window";
  EXPECT_FALSE(open(2));
  EXPECT_TRUE(open(500));
}

TEST(Channel, AnyChangedByteIsRefusedAndLeavesTheWindow) {
  Pair p;
  const Bytes first = *p.lowSide->Seal(KindData, payloadOf(20));
  const Bytes second = *p.lowSide->Seal(KindData, payloadOf(30));
  Bytes opened = second;
  for (size_t i = 0; i < second.size(); i++) {
    for (uint8_t flip : {0x01, 0x80}) {
      Bytes d = second;
      d[i] ^= flip;
      auto o = p.highSide->Open(d);
      ASSERT_FALSE(o) << "byte " << i;
      EXPECT_TRUE(IsInvalidPacket(o.error()));
    }
  }
  // Had any forgery (say one with a far higher sequence) moved the window, these would fail.
  EXPECT_TRUE(p.highSide->Open(second));
  EXPECT_TRUE(p.highSide->Open(first));
  EXPECT_EQ(second, opened) << "Open leaves the datagram as it was";
}

TEST(Channel, SequenceLimit) {
  Pair p;
  ChannelTestAccess::SetSequence(*p.lowSide, Channel::kSequenceLimit - 1);
  auto last = p.lowSide->Seal(KindData, payloadOf(20));
  ASSERT_TRUE(last);
  EXPECT_EQ(ReadBE64(last->data() + kOffsetSequence), uint64_t{1} << 32);
  EXPECT_TRUE(p.highSide->Open(*last));
  for (int i = 0; i < 3; i++) {
    auto used = p.lowSide->Seal(KindData, payloadOf(20));
    ASSERT_FALSE(used);
    EXPECT_TRUE(IsInvalidPacket(used.error()));
  }
  // The other direction is independent.
  EXPECT_TRUE(p.lowSide->Open(*p.highSide->Seal(KindData, payloadOf(20))));
}

TEST(Channel, ConcurrentSealsNeverShareASequence) {
  Pair p;
  constexpr int kPerThread = 500;
  std::vector<Bytes> a, b;
  std::thread t1([&] {
    for (int i = 0; i < kPerThread; i++) a.push_back(*p.lowSide->Seal(KindData, payloadOf(64)));
  });
  std::thread t2([&] {
    for (int i = 0; i < kPerThread; i++) b.push_back(*p.lowSide->Seal(KindData, payloadOf(64)));
  });
  t1.join();
  t2.join();
  std::set<uint64_t> seen;
  for (const auto* list : {&a, &b})
    for (const Bytes& d : *list) {
      seen.insert(ReadBE64(d.data() + kOffsetSequence));
      EXPECT_TRUE(p.highSide->Open(d));
    }
  EXPECT_EQ(seen.size(), size_t{2 * kPerThread});
}

// Two threads opening the same datagrams on one channel: each is accepted exactly once.
TEST(Channel, ConcurrentOpensAcceptEachDatagramOnce) {
  Pair p;
  constexpr int kCount = 2000;
  std::vector<Bytes> sent;
  for (int i = 0; i < kCount; i++) sent.push_back(*p.lowSide->Seal(KindData, payloadOf(64, uint8_t(i))));
  std::vector<int> accepted(kCount);  // per datagram; each thread writes only its own
  std::vector<int> other(kCount);
  std::atomic<int> ready{0};
  auto run = [&](std::vector<int>& mine) {
    ready++;
    while (ready < 2) std::this_thread::yield();  // start together
    for (int i = 0; i < kCount; i++)
      if (auto o = p.highSide->Open(sent[i]); o && o->payload == payloadOf(64, uint8_t(i))) mine[i] = 1;
  };
  std::thread t([&] { run(other); });
  run(accepted);
  t.join();
  for (int i = 0; i < kCount; i++) EXPECT_EQ(accepted[i] + other[i], 1) << "datagram " << i;
}

// RFC 7748 section 6.1's keys, fixed IDs and sequences; the bytes come from an independent
// implementation of the key schedule and the sealing.
struct KnownAnswer {
  static constexpr std::string_view kKeyA = "618b944eac55030d19a4b782438ab1bdc422ff72ce5be3cb537a2dd4032928a9";
  ID network = idOf(0x33), low = idOf(0x10), high = idOf(0x90);
  std::unique_ptr<Channel> lowSide, highSide;
  KnownAnswer() {
    crypto::Key32 a, b;
    auto ha = *HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto hb = *HexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    std::copy(ha.begin(), ha.end(), a.begin());
    std::copy(hb.begin(), hb.end(), b.begin());
    lowSide = std::move(*NewChannel(a, *crypto::X25519Public(b), network, low, high));
    highSide = std::move(*NewChannel(b, *crypto::X25519Public(a), network, high, low));
  }
};

TEST(Channel, KnownAnswer) {
  KnownAnswer k;
  EXPECT_EQ(HexEncode(k.lowSide->Session()), "5cf725524bfcd16e");
  EXPECT_EQ(k.highSide->Session(), k.lowSide->Session());
  const struct {
    Channel* sealer;
    Channel* opener;
    uint8_t kind;
    std::string_view payload, datagram;
  } cases[] = {
      {k.lowSide.get(), k.highSide.get(), KindData, "known answer",
       "435650310101001c333333333333333333333333333333331010101010101010101010101010101090909090909090909090909090909090"
       "00000000000000015cf725524bfcd16ea7951cfa5f41ab0182031b802350d2da6ff9e79dba7762878cc44a37"},
      {k.lowSide.get(), k.highSide.get(), KindProbe, "",
       "4356503101020010333333333333333333333333333333331010101010101010101010101010101090909090909090909090909090909090"
       "00000000000000025cf725524bfcd16ec4124b087991aaf37a10cefef58639e4"},
      {k.highSide.get(), k.lowSide.get(), KindProbeReply, "reply",
       "4356503101030015333333333333333333333333333333339090909090909090909090909090909010101010101010101010101010101010"
       "00000000000000015cf725524bfcd16efeca22d38fd02ffef2716b3187f87c11c48a9f5a82"},
  };
  for (const auto& c : cases) {
    auto d = c.sealer->Seal(c.kind, AsBytes(c.payload));
    ASSERT_TRUE(d);
    EXPECT_EQ(HexEncode(*d), c.datagram);
    auto o = c.opener->Open(*HexDecode(c.datagram));
    ASSERT_TRUE(o) << c.payload;
    EXPECT_EQ(AsString(o->payload), c.payload);
  }
}

// A datagram sealed with the right key over a header with one wrong field: authentic, but
// not for this channel.
TEST(Channel, AuthenticDatagramWithAWrongHeaderFieldIsRefused) {
  KnownAnswer k;
  auto aead = *crypto::AESGCM::New(*HexDecode(KnownAnswer::kKeyA));
  uint64_t sequence = 0;
  auto forge = [&](size_t offset, size_t size, uint8_t value) {
    Bytes d = *k.lowSide->Seal(KindData, AsBytes("payload"));
    WriteBE64(d.data() + kOffsetSequence, ++sequence + 100);
    std::fill_n(d.begin() + offset, size, value);
    std::array<uint8_t, 12> nonce{};
    WriteBE64(nonce.data() + 4, sequence + 100);
    EXPECT_TRUE(aead.Seal(nonce, ByteView(d).first(kHeaderSize), AsBytes("payload"), std::span(d).subspan(kHeaderSize)));
    return d;
  };
  const struct {
    const char* field;
    size_t offset, size;
    uint8_t value;
  } cases[] = {
      {"network", kOffsetNetwork, kIDSize, 0x34},
      {"from", kOffsetFrom, kIDSize, 0x11},
      {"to", kOffsetTo, kIDSize, 0x91},
      {"session", kOffsetSession, kSessionSize, 0x5c},
  };
  for (const auto& c : cases) {
    auto o = k.highSide->Open(forge(c.offset, c.size, c.value));
    ASSERT_FALSE(o) << c.field;
    EXPECT_TRUE(IsInvalidPacket(o.error())) << c.field;
  }
  // The same forging with the header left right is accepted: the refusals above are the
  // header checks, not the AEAD.
  EXPECT_TRUE(k.highSide->Open(forge(kOffsetNetwork, kIDSize, 0x33)));
}

// Numbered cases run in order on one window.
TEST(ReplayWindow, Table) {
  struct Step {
    uint64_t s;
    bool accepted;
  };
  const std::vector<std::vector<Step>> tables = {
      {{0, false}, {1, true}, {1, false}, {0, false}},
      {{1, true}, {1025, true}, {1, false}, {2, true}, {2, false}, {1024, true}, {1025, false}},
      {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}, {5, false}, {2, true}, {1, true}},
      // Shifts by whole words and across word boundaries keep the right flags.
      {{1, true}, {65, true}, {129, true}, {1, false}, {65, false}, {193, true}, {64, true}, {64, false}},
      {{100, true}, {1123, true}, {100, false}, {99, false}, {1124, true}, {100, false}, {101, true}},
      {{1000, true}, {2024, true}, {1000, false}, {1001, true}, {1001, false}, {3047, true}, {2024, false},
       {2023, false}, {2025, true}},
      {{UINT64_MAX, true}, {UINT64_MAX, false}, {UINT64_MAX - 1023, true}, {UINT64_MAX - 1024, false}},
      {{2000, true}, {1, false}, {976, false}, {977, true}},
  };
  for (size_t t = 0; t < tables.size(); t++) {
    ReplayWindow w;
    for (size_t i = 0; i < tables[t].size(); i++)
      EXPECT_EQ(w.Accept(tables[t][i].s), tables[t][i].accepted) << "table " << t << " step " << i << " s=" << tables[t][i].s;
  }
}

// Against a plain set of accepted numbers, every flag survives every shift size.
TEST(ReplayWindow, MatchesAReferenceModel) {
  ReplayWindow w;
  std::set<uint64_t> accepted;
  uint64_t highest = 0, x = 12345;
  for (int i = 0; i < 20000; i++) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    uint64_t s = highest + (x >> 33) % 1200;
    if ((x >> 20) % 2 && s > 1200) s -= 1100 + (x >> 40) % 100;
    bool want = s != 0 && !accepted.count(s) && s + 1024 > std::max(highest, s);
    ASSERT_EQ(w.Accept(s), want) << "step " << i << " s=" << s << " highest=" << highest;
    if (want) {
      accepted.insert(s);
      highest = std::max(highest, s);
    }
  }
}

}  // namespace
}  // namespace corvane::protocol
