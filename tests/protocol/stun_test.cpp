#include <gtest/gtest.h>

#include "protocol/stun.h"

namespace corvane::stun {
namespace {

Bytes hex(std::string_view s) {
  std::string digits;
  for (char c : s)
    if (c != ' ' && c != '\n') digits.push_back(c);
  return *HexDecode(digits);
}

const Bytes kTID = hex("b7e7a701bc34d686fa87dfae");

// RFC 5769 section 2.2: SOFTWARE (odd length, padded), XOR-MAPPED-ADDRESS 192.0.2.1:32853,
// MESSAGE-INTEGRITY, FINGERPRINT.
const Bytes kSampleIPv4Response = hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    " 8022000b 74657374 20766563 746f7220"
    " 00200008 0001a147 e112a643"
    " 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    " 80280004 c07d4c96");

// A success response with the given attributes after the header.
Bytes response(std::string_view attributes, uint16_t type = 0x0101) {
  Bytes a = hex(attributes);
  Bytes d = hex("0000 0000 2112a442");
  d[0] = static_cast<uint8_t>(type >> 8);
  d[1] = static_cast<uint8_t>(type);
  d[2] = static_cast<uint8_t>(a.size() >> 8);
  d[3] = static_cast<uint8_t>(a.size());
  d.insert(d.end(), kTID.begin(), kTID.end());
  d.insert(d.end(), a.begin(), a.end());
  return d;
}

const char* kXorIPv4 = "00200008 0001a147 e112a643";  // 192.0.2.1:32853

TEST(STUN, RequestLayout) {
  auto r1 = Request();
  auto r2 = Request();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(HexEncode(ByteView(*r1).first(8)), "000100002112a442");
  EXPECT_NE(*r1, *r2) << "transaction IDs are random";
  EXPECT_TRUE(Is(*r1));
  auto tid = ParseRequest(*r1);
  ASSERT_TRUE(tid);
  EXPECT_TRUE(std::equal(tid->begin(), tid->end(), r1->begin() + 8));
}

TEST(STUN, ParsesTheRFC5769SampleIPv4Response) {
  auto a = ParseResponse(kSampleIPv4Response, kTID);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->IP, (std::array<uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(a->Port, 32853);
  EXPECT_EQ(a->String(), "192.0.2.1:32853");
}

TEST(STUN, XorWithTheCookie) {
  auto a = ParseResponse(response("00200008 00012113 2112a443"), kTID);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "0.0.0.1:1");
}

TEST(STUN, ResponseRoundTrip) {
  TransactionID tid;
  std::copy(kTID.begin(), kTID.end(), tid.begin());
  const MappedAddress m{{203, 0, 113, 250}, 65535};
  Bytes d = Response(tid, m);
  EXPECT_TRUE(Is(d));
  auto a = ParseResponse(d, kTID);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, m);
  EXPECT_FALSE(ParseRequest(d)) << "a response is not a request";
}

TEST(STUN, Errors) {
  struct Case {
    const char* name;
    Bytes d;
    Bytes tid;
    const char* error;
  };
  const char* invalid = "invalid STUN response";
  const char* missing = "missing IPv4 XOR-MAPPED-ADDRESS";
  Bytes shortLength = response(kXorIPv4);
  shortLength[3] -= 1;
  Bytes longLength = response(kXorIPv4);
  longLength[3] += 1;
  Bytes noCookie = response(kXorIPv4);
  noCookie[7] ^= 1;
  Bytes topBits = response(kXorIPv4);
  topBits[0] |= 0x40;
  Bytes otherTID = kTID;
  otherTID[11] ^= 1;
  const std::vector<Case> cases = {
      {"error response 0x0111", response(kXorIPv4, 0x0111), kTID, invalid},
      {"binding request", response(kXorIPv4, 0x0001), kTID, invalid},
      {"length field one short", shortLength, kTID, invalid},
      {"length field one long", longLength, kTID, invalid},
      {"no cookie", noCookie, kTID, invalid},
      {"top bits of byte 0", topBits, kTID, invalid},
      {"other transaction", response(kXorIPv4), otherTID, invalid},
      {"11-byte transaction", response(kXorIPv4), Bytes(kTID.begin(), kTID.end() - 1), invalid},
      {"19 bytes", Bytes(kSampleIPv4Response.begin(), kSampleIPv4Response.begin() + 19), kTID, invalid},
      {"no attributes", response(""), kTID, missing},
      {"only IPv6", response("00200014 0002a147 " + std::string(32, 'e')), kTID, missing},
      {"MAPPED-ADDRESS only", response("00010008 00010035 c0000201"), kTID, missing},
      {"IPv4 family but length 12", response("0020000c 0001a147 e112a643 00000000"), kTID, missing},
      {"IPv6 family with length 8", response("00200008 0002a147 e112a643"), kTID, missing},
      {"unknown family with length 8", response("00200008 0003a147 e112a643"), kTID, missing},
      {"family in the reserved byte", response("00200008 0100a147 e112a643"), kTID, missing},
      {"last attribute overruns", response("80220010 74657374"), kTID, missing},
      {"overrun hides a later address", response("80220040 74657374 " + std::string(kXorIPv4)), kTID, missing},
      {"three stray bytes", response("002000"), kTID, missing},
  };
  for (const auto& c : cases) {
    auto a = ParseResponse(c.d, c.tid);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().Text(), c.error) << c.name;
  }
}

TEST(STUN, WalkSkipsOtherAttributes) {
  struct Case {
    const char* name;
    std::string attributes;
  };
  const std::vector<Case> cases = {
      {"odd SOFTWARE first", "80220005 61626364 65000000 " + std::string(kXorIPv4)},
      {"IPv6 first", "00200014 0002a147 " + std::string(32, 'e') + " " + kXorIPv4},
      {"IPv6 family with length 8 first", "00200008 0002a147 e112a643 " + std::string(kXorIPv4)},
      {"empty attribute first", "80280000 " + std::string(kXorIPv4)},
      {"address before an overrunning one", std::string(kXorIPv4) + " 802200ff 74657374"},
      {"first of two wins", std::string(kXorIPv4) + " 00200008 00012113 2112a443"},
  };
  for (const auto& c : cases) {
    auto a = ParseResponse(response(c.attributes), kTID);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->String(), "192.0.2.1:32853") << c.name;
  }
}

TEST(STUN, IsTellsSTUNFromTunnelDatagrams) {
  EXPECT_TRUE(Is(kSampleIPv4Response));
  Bytes cvp(88, 0);
  cvp[0] = 'C';
  cvp[1] = 'V';
  EXPECT_FALSE(Is(cvp));
  EXPECT_FALSE(Is(ByteView(kSampleIPv4Response).first(19)));
  EXPECT_FALSE(ParseRequest(kSampleIPv4Response));
}

}  // namespace
}  // namespace corvane::stun
