#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/packet.h"

namespace corvane::protocol {
namespace {

ID idOf(uint8_t first) {
  ID id;
  for (size_t i = 0; i < id.bytes.size(); i++) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

TEST(ID, ParseAcceptsAnyCaseAndHyphenPlacement) {
  const std::string canonical = "00112233-4455-6677-8899-aabbccddeeff";
  for (std::string text : {canonical, std::string("00112233-4455-6677-8899-AABBCCDDEEFF"),
                           std::string("00112233445566778899aabbccddeeff"),
                           std::string("-0011-2233445566778899aabbcc--ddeeff-")}) {
    auto id = ParseID(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->bytes, (std::array<uint8_t, 16>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                                  0xbb, 0xcc, 0xdd, 0xee, 0xff}))
        << text;
    EXPECT_EQ(id->String(), canonical);
  }
}

TEST(ID, ParseRefusesWrongLengthOrDigits) {
  for (std::string text : {std::string(""), std::string("-"), std::string(30, 'a'), std::string(34, 'a'),
                           std::string(31, 'a'), std::string(33, 'a'),
                           std::string("00112233-4455-6677-8899-aabbccddeefg"),
                           std::string("00112233 4455 6677 8899 aabbccddeeff")}) {
    auto id = ParseID(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().Text(), "invalid UUID");
  }
}

TEST(ID, OrderIsUnsignedBytewise) {
  ID a, b;
  a.bytes[0] = 0x7f;
  b.bytes[0] = 0x80;
  EXPECT_LT(a, b);
  a.bytes = b.bytes;
  a.bytes[15] = 1;
  EXPECT_GT(a, b);
  EXPECT_EQ(b, b);
}

// A well-formed "CVP1" header with an n-byte encrypted part of zeros; every field distinct.
Bytes datagram(size_t sealedSize) {
  Bytes d(kHeaderSize + sealedSize, 0);
  std::copy(kMagicPeer.begin(), kMagicPeer.end(), d.begin());
  d[kOffsetVersion] = 1;
  d[kOffsetKind] = KindProbe;
  WriteBE16(d.data() + kOffsetLength, static_cast<uint16_t>(sealedSize));
  std::copy_n(idOf(0x10).bytes.begin(), 16, d.begin() + kOffsetNetwork);
  std::copy_n(idOf(0x40).bytes.begin(), 16, d.begin() + kOffsetFrom);
  std::copy_n(idOf(0x70).bytes.begin(), 16, d.begin() + kOffsetTo);
  WriteBE64(d.data() + kOffsetSequence, 0x0102030405060708);
  for (size_t i = 0; i < kSessionSize; i++) d[kOffsetSession + i] = static_cast<uint8_t>(0xa0 + i);
  return d;
}

TEST(Parse, TakesEveryFieldFromItsOffset) {
  Bytes d = datagram(40);
  auto h = Parse(d);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Kind, KindProbe);
  EXPECT_EQ(h->Network, idOf(0x10));
  EXPECT_EQ(h->From, idOf(0x40));
  EXPECT_EQ(h->To, idOf(0x70));
  EXPECT_EQ(h->Sequence, 0x0102030405060708u);
  EXPECT_EQ(h->Session, (std::array<uint8_t, 8>{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7}));
}

TEST(Parse, Boundaries) {
  EXPECT_TRUE(Parse(datagram(16))) << "88 bytes, empty payload";
  EXPECT_TRUE(Parse(datagram(1296))) << "1368 bytes";
  EXPECT_TRUE(Parse(datagram(1 + 16)));
  for (auto [i, ok] : std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}, {0, false}, {4, false}}) {
    Bytes d = datagram(16);
    d[kOffsetKind] = static_cast<uint8_t>(i);
    EXPECT_EQ(bool(Parse(d)), ok) << "kind " << i;
  }
}

TEST(Parse, RefusesMalformed) {
  struct Case {
    const char* name;
    Bytes d;
  };
  std::vector<Case> cases;
  {
    Bytes d = datagram(16);
    d.pop_back();  // 87 bytes, length field still 16
    cases.push_back({"87 bytes", d});
    Bytes e = datagram(15);
    cases.push_back({"87 bytes consistent", e});
  }
  cases.push_back({"1369 bytes", datagram(1297)});
  cases.push_back({"way too long", datagram(70000)});
  for (int delta : {-1, 1}) {
    Bytes d = datagram(40);
    WriteBE16(d.data() + kOffsetLength, static_cast<uint16_t>(40 + delta));
    cases.push_back({delta < 0 ? "length field one short" : "length field one long", d});
  }
  {
    Bytes d = datagram(40);
    d[kOffsetVersion] = 2;
    cases.push_back({"version 2", d});
  }
  {
    Bytes d = datagram(40);
    WriteBE64(d.data() + kOffsetSequence, 0);
    cases.push_back({"sequence 0", d});
  }
  for (size_t i = 0; i < 4; i++) {
    Bytes d = datagram(40);
    d[i] ^= 0x20;  // "cVP1", "Cvp1"...
    cases.push_back({"magic", d});
  }
  for (const auto& c : cases) {
    auto h = Parse(c.d);
    ASSERT_FALSE(h) << c.name;
    EXPECT_TRUE(IsInvalidPacket(h.error())) << c.name;
    EXPECT_EQ(h.error().Text(), "invalid or unauthenticated packet");
  }
}

// A minimal IPv4 header (plus options and payload) of total length n.
Bytes ipPacket(size_t n, size_t headerLength = 20) {
  Bytes p(n, 0);
  p[0] = static_cast<uint8_t>(0x40 | headerLength / 4);
  WriteBE16(p.data() + 2, static_cast<uint16_t>(n));
  for (int i = 0; i < 4; i++) {
    p[12 + i] = static_cast<uint8_t>(10 + i);
    p[16 + i] = static_cast<uint8_t>(20 + i);
  }
  return p;
}

TEST(IPv4, AcceptsAndTakesAddresses) {
  for (auto [n, hl] : std::vector<std::pair<size_t, size_t>>{{20, 20}, {24, 24}, {84, 20}, {1280, 20}, {60, 60}}) {
    auto a = IPv4(ipPacket(n, hl));
    ASSERT_TRUE(a) << n << "/" << hl;
    EXPECT_EQ(a->Source, (std::array<uint8_t, 4>{10, 11, 12, 13}));
    EXPECT_EQ(a->Destination, (std::array<uint8_t, 4>{20, 21, 22, 23}));
  }
}

TEST(IPv4, Refuses) {
  struct Case {
    const char* name;
    Bytes p;
  };
  std::vector<Case> cases{{"19 bytes", Bytes(19, 0x45)}, {"1281 bytes", ipPacket(1281)}};
  cases[0].p[2] = 0;
  cases[0].p[3] = 19;
  {
    Bytes p = ipPacket(60);
    p[0] = 0x65;
    cases.push_back({"IPv6 version", p});
  }
  cases.push_back({"header length 16", ipPacket(40, 16)});
  cases.push_back({"header length past the packet", ipPacket(40, 44)});
  {
    Bytes p = ipPacket(40);
    WriteBE16(p.data() + 2, 39);
    cases.push_back({"trailing byte", p});
  }
  {
    Bytes p = ipPacket(40);
    WriteBE16(p.data() + 2, 41);
    cases.push_back({"total length past the packet", p});
  }
  for (const auto& c : cases) {
    auto a = IPv4(c.p);
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(IsInvalidPacket(a.error())) << c.name;
  }
}

}  // namespace
}  // namespace corvane::protocol
