#include "model/records.h"

#include <gtest/gtest.h>

namespace corvane::model {
namespace {

TEST(Time, ParsesRFC3339AndRefusesAnythingElse) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
    int32_t nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2024-02-29T23:59:59.123456789Z", true, 1709251199, 123456789},
      {"2024-03-01T02:00:00.5+02:00", true, 1709251200, 500000000},
      {"2024-02-29T19:00:00-05:00", true, 1709251200, 0},
      {"2024-02-29t19:00:00.0000000001z", true, 1709233200, 0},  // tenth digit dropped
      {"0001-01-01T00:00:00Z", true, -62135596800, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0},  // not a leap year
      {"2024-13-01T00:00:00Z", false, 0, 0},
      {"2024-01-01T24:00:00Z", false, 0, 0},
      {"2024-01-01T00:00:60Z", false, 0, 0},
      {"2024-01-01T00:00:00", false, 0, 0},  // no zone
      {"2024-01-01 00:00:00Z", false, 0, 0},
      {"2024-01-01T00:00:00.Z", false, 0, 0},
      {"2024-01-01T00:00:00+0300", false, 0, 0},
      {"2024-01-01T00:00:00+24:00", false, 0, 0},
      {"2024-01-01T00:00:00Zx", false, 0, 0},
      {"24-01-01T00:00:00Z", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t->UnixSeconds(), c.seconds) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, FormatsInUTCWithTheFractionNeeded) {
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1709251199, 120000000).Format(), "2024-02-29T23:59:59.12Z");
  EXPECT_EQ(Time::Parse("2024-03-01T02:00:00.000000007+02:00")->Format(), "2024-03-01T00:00:00.000000007Z");
  Time now = Time::Now();
  EXPECT_EQ(*Time::Parse(now.Format()), now);
}

TEST(Records, PeerBindsEveryMemberAndIgnoresUnknownOnes) {
  auto peers = Decode<std::vector<Peer>>(R"([{
    "id":"d1","user_id":"u1","name":"pc","user_name":"Ann","virtual_ip":"10.0.0.2","public_key":"pk",
    "ephemeral_key":"ek","session_signature":"sig","session_challenge":"ch","endpoint":"1.2.3.4:5",
    "local_endpoint":"192.168.1.2:5","online":true,"status":"approved",
    "last_seen":"2024-03-01T02:00:00.25+02:00","version":"0.2.0","extra":{"nested":[1,2]}},
    {"id":"d2"}])");
  ASSERT_TRUE(peers) << peers.error().Text();
  ASSERT_EQ(peers->size(), 2u);
  const Peer& p = (*peers)[0];
  EXPECT_EQ(p.ID, "d1");
  EXPECT_EQ(p.UserID, "u1");
  EXPECT_EQ(p.Name, "pc");
  EXPECT_EQ(p.UserName, "Ann");
  EXPECT_EQ(p.IP, "10.0.0.2");
  EXPECT_EQ(p.PublicKey, "pk");
  EXPECT_EQ(p.EphemeralKey, "ek");
  EXPECT_EQ(p.SessionSignature, "sig");
  EXPECT_EQ(p.SessionChallenge, "ch");
  EXPECT_EQ(p.Endpoint, "1.2.3.4:5");
  EXPECT_EQ(p.LocalEndpoint, "192.168.1.2:5");
  EXPECT_TRUE(p.Online);
  EXPECT_EQ(p.Status, "approved");
  EXPECT_EQ(p.LastSeen, Time::FromUnix(1709251200, 250000000));
  EXPECT_EQ(p.Version, "0.2.0");
  EXPECT_EQ((*peers)[1], Peer{.ID = "d2"});
  EXPECT_TRUE((*peers)[1].LastSeen.IsZero());
}

TEST(Records, BadMembersMakeTheWholeAnswerUndecodable) {
  const char* bad[] = {
      R"([{"id":"a"},{"id":"b","last_seen":"yesterday"}])",
      R"([{"id":"a","last_seen":1709251200}])",
      R"([{"id":7}])",
      R"([{"online":"true"}])",
      R"({"network":{"max_members":1.5}})",
      R"({"network":{"max_members":9223372036854775808}})",
      R"({"network":[]})",
      R"({"peers":{}})",
      R"({"network":{}} trailing)",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(Decode<NetworkView>(text)) << text;
  // Explicit nulls read as missing members.
  auto v = Decode<NetworkView>(R"({"network":{"name":null,"max_members":null},"peers":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, NetworkView{});
}

TEST(Records, DeviceAccessTakesTokensOnlyFromTheTopLevel) {
  auto a = Decode<DeviceAccess>(R"({"access_token":"A","refresh_token":"R","user":{"id":"u","admin":true},
    "device":{"id":"d","user_id":"u","name":"pc","public_key":"k","blocked":true}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Access, "A");
  EXPECT_EQ(a->Refresh, "R");
  EXPECT_EQ(a->User, (User{.ID = "u", .Admin = true}));
  EXPECT_EQ(a->Device, (Device{.ID = "d", .UserID = "u", .Name = "pc", .PublicKey = "k", .Blocked = true}));

  auto nested = Decode<DeviceAccess>(R"({"tokens":{"access_token":"A","refresh_token":"R"},"device":{"id":"d"}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Access, "");
  EXPECT_EQ(nested->Refresh, "");
  EXPECT_EQ(nested->Device.ID, "d");
}

TEST(Records, EncodingUsesTheWireNamesAndRoundTrips) {
  TunnelSession s{.RelayAddress = "1.2.3.4:7000",
                  .STUNAddress = "1.2.3.4:3478",
                  .RelayKey = "key",
                  .Generation = "g1",
                  .Network = {.ID = "n", .Name = "Сеть", .MaxMembers = 32, .Status = "approved", .IP = "10.1.0.2",
                              .Members = 2},
                  .Peers = {{.ID = "p", .IP = "10.1.0.3", .Online = true, .LastSeen = Time::FromUnix(5, 1)}}};
  std::string text = Encode(s);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["stun_address"], "1.2.3.4:3478");
  EXPECT_EQ(j["network"]["max_members"], 32);
  EXPECT_EQ(j["network"]["virtual_ip"], "10.1.0.2");
  EXPECT_EQ(j["peers"][0]["last_seen"], "1970-01-01T00:00:05.000000001Z");
  EXPECT_EQ(j["peers"][0]["session_signature"], "");
  EXPECT_EQ(*Decode<TunnelSession>(text), s);

  DeviceAccess a{.Access = "A", .Refresh = "R", .User = {.ID = "u"}, .Device = {.ID = "d", .UserID = "u"}};
  auto ja = nlohmann::json::parse(Encode(a));
  EXPECT_EQ(ja["access_token"], "A");
  EXPECT_EQ(ja["device"]["user_id"], "u");
  EXPECT_EQ(*Decode<DeviceAccess>(Encode(a)), a);

  std::vector<NetworkView> views{{.Network = {.ID = "n1"}, .Peers = {}}, {.Network = {.ID = "n2"}, .Peers = {{.ID = "x"}}}};
  EXPECT_EQ(*Decode<std::vector<NetworkView>>(Encode(views)), views);
  Tokens t{.Access = "a", .Refresh = "r", .User = {.ID = "u", .Email = "e", .Name = "n", .Blocked = true}};
  EXPECT_EQ(*Decode<Tokens>(Encode(t)), t);
}

// Every member of every record, written by hand with the names of the wire format: a name
// changed in both the reader and the writer still fails here.
const User kUser{.ID = "u1", .Email = "ann@example.com", .Name = "Ann", .Admin = true, .Blocked = true};
const std::string kUserJ = R"({"id":"u1","email":"ann@example.com","name":"Ann","admin":true,"blocked":true})";
const Device kDevice{.ID = "d1", .UserID = "u1", .Name = "pc", .PublicKey = "pk", .Blocked = true};
const std::string kDeviceJ = R"({"id":"d1","user_id":"u1","name":"pc","public_key":"pk","blocked":true})";
const Network kNetwork{.ID = "n1", .Name = "Сеть", .Description = "about", .OwnerID = "u2", .Subnet = "10.1.0.0/24",
                       .Mode = "invite", .MaxMembers = 32, .Blocked = true, .Status = "pending", .IP = "10.1.0.2",
                       .Members = 3};
const std::string kNetworkJ = R"({"id":"n1","name":"Сеть","description":"about","owner_id":"u2","subnet":"10.1.0.0/24",
  "mode":"invite","max_members":32,"blocked":true,"status":"pending","virtual_ip":"10.1.0.2","members":3})";
const Peer kPeer{.ID = "p1", .UserID = "u3", .Name = "laptop", .UserName = "Bob", .IP = "10.1.0.3", .PublicKey = "ppk",
                 .EphemeralKey = "ek", .SessionSignature = "sig", .SessionChallenge = "ch", .Endpoint = "1.2.3.4:5",
                 .LocalEndpoint = "192.168.1.2:6", .Online = true, .Status = "approved",
                 .LastSeen = Time::FromUnix(1709251200, 250000000), .Version = "0.2.0"};
const std::string kPeerJ = R"({"id":"p1","user_id":"u3","name":"laptop","user_name":"Bob","virtual_ip":"10.1.0.3",
  "public_key":"ppk","ephemeral_key":"ek","session_signature":"sig","session_challenge":"ch","endpoint":"1.2.3.4:5",
  "local_endpoint":"192.168.1.2:6","online":true,"status":"approved","last_seen":"2024-03-01T00:00:00.25Z",
  "version":"0.2.0"})";

template <class T>
void expectWireForm(const std::string& text, const T& want) {
  auto got = Decode<T>(text);
  ASSERT_TRUE(got) << got.error().Text() << "\n" << text;
  EXPECT_EQ(*got, want) << text;
  EXPECT_EQ(nlohmann::json::parse(Encode(want)), nlohmann::json::parse(text)) << Encode(want);
}

TEST(Records, EveryMemberHasItsWireName) {
  expectWireForm(kUserJ, kUser);
  expectWireForm(kDeviceJ, kDevice);
  expectWireForm(kNetworkJ, kNetwork);
  expectWireForm(kPeerJ, kPeer);
  expectWireForm(R"({"access_token":"A","refresh_token":"R","user":)" + kUserJ + "}",
                 Tokens{.Access = "A", .Refresh = "R", .User = kUser});
  expectWireForm(R"({"access_token":"A","refresh_token":"R","user":)" + kUserJ + R"(,"device":)" + kDeviceJ + "}",
                 DeviceAccess{.Access = "A", .Refresh = "R", .User = kUser, .Device = kDevice});
  expectWireForm(R"({"network":)" + kNetworkJ + R"(,"peers":[)" + kPeerJ + "]}",
                 NetworkView{.Network = kNetwork, .Peers = {kPeer}});
  expectWireForm(R"({"relay_address":"1.2.3.4:7000","stun_address":"1.2.3.4:3478","relay_key":"rk","generation":"g1",
    "network":)" + kNetworkJ + R"(,"peers":[)" + kPeerJ + "]}",
                 TunnelSession{.RelayAddress = "1.2.3.4:7000", .STUNAddress = "1.2.3.4:3478", .RelayKey = "rk",
                               .Generation = "g1", .Network = kNetwork, .Peers = {kPeer}});
}

}  // namespace
}  // namespace corvane::model
