// The engine against a stand-in control plane, a scripted relay and STUN server, and fake
// peers with real channels, over loopback UDP, with time moved by the test.
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "protocol/stun.h"

namespace corvane::engine {
namespace {

using namespace std::chrono_literals;
using A = EngineTestAccess;

const char* kPeerID = "33333333-3333-4333-8333-333333333333";
const char* kPeerIP = "10.77.0.2";

bool isRelayFrame(const Capture::Datagram& d) { return protocol::ParseRelay(d.data).has_value(); }
bool isPeerDatagram(const Capture::Datagram& d) { return protocol::Parse(d.data).has_value(); }

TEST(EngineStart, RefusesBadInputBeforeOrAfterTheRightRequests) {
  {
    EngineFixture f;
    f.client.server.Clear();
    auto e = f.Start("not-a-uuid");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "invalid UUID");
    EXPECT_TRUE(f.client.server.Requests().empty());
  }
  {
    EngineFixture f;
    ASSERT_TRUE(f.client.store->Update([&](store::Config& c) {
      for (auto& [k, p] : *c.Profiles) p.PrivateKey = Base64Encode(Bytes(32, 1));
    }));
    auto e = f.Start();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "Некорректный ключ устройства");
    EXPECT_EQ(f.Count(std::string("POST /api/devices/") + f.kSelf + "/challenge"), 1u);
    EXPECT_EQ(f.Count(std::string("POST /api/devices/") + f.kSelf + "/session"), 0u);
  }
}

TEST(EngineStart, BadRelayKeyReleasesTheGrantedSession) {
  const std::vector<std::string> keys = {
      Base64Encode(Bytes(32, 7), Base64Alphabet::URL) + "=",
      std::string(42, 'A') + "+",
      std::string(42, 'A') + "/",
      Base64Encode(Bytes(31, 7), Base64Alphabet::URL),
      Base64Encode(Bytes(33, 7), Base64Alphabet::URL),
  };
  for (const auto& k : keys) {
    EngineFixture f;
    f.relayKey = k;
    auto e = f.Start();
    ASSERT_FALSE(e) << k;
    EXPECT_EQ(e.error().Text(), "Некорректный ключ relay") << k;
    EXPECT_EQ(f.Count(std::string("DELETE /api/devices/") + f.kSelf + "/session"), 1u) << k;
    EXPECT_FALSE(f.factoryCalled);
  }
}

TEST(EngineStart, SignsTheAnnouncementAndSaysConnectedOnce) {
  EngineFixture f;
  auto e = f.MustStart();
  auto body = nlohmann::json::parse(f.sessionBody);
  EXPECT_EQ(body["network_id"], f.kNetwork);
  EXPECT_EQ(body["challenge"], "ch-1");
  // Loopback is no private address: the local endpoint is empty and the text ends with "|".
  EXPECT_EQ(body["local_endpoint"], "");
  std::string text = std::string("Corvane session|ch-1|") + f.kSelf + "|" + f.kNetwork + "|" +
                     body["ephemeral_key"].get<std::string>() + "|";
  auto profile = f.api->Profile();
  auto key = *Base64Decode(profile.PrivateKey);
  auto pub = crypto::Ed25519PublicOf(*reinterpret_cast<crypto::Ed25519Private*>(key.data()));
  EXPECT_TRUE(crypto::Ed25519Verify(pub, AsBytes(text), *Base64Decode(body["signature"].get<std::string>())));
  EXPECT_EQ(f.Notices(), std::vector<std::string>{"VPN подключён · 10.77.0.1"});
}

TEST(EngineStart, LocalEndpointHelpers) {
  EXPECT_EQ(RealtimeURL("https://vpn.example.org:8443/api"), "wss://vpn.example.org:8443/api/ws");
  EXPECT_EQ(RealtimeURL("http://127.0.0.1:8080/api"), "ws://127.0.0.1:8080/api/ws");
  // A server address with port and path still probes the host (loopback: no private address).
  EXPECT_EQ(LocalEndpoint("http://127.0.0.1:8080/base/api", 4000), "");
  EXPECT_EQ(SplitHostPort("[fd00::1]:80")->first, "fd00::1");
  EXPECT_FALSE(SplitHostPort("host"));
  for (auto [text, ok] : std::vector<std::pair<const char*, bool>>{
           {"10.1.2.3", true}, {"::ffff:10.1.2.3", true}, {"::FFFF:10.1.2.3", true}, {"10.1.2", false},
           {"10.1.2.256", false}, {"010.1.2.3", false}, {"fd00::1", false}, {"", false}})
    EXPECT_EQ(ParseIPv4(text).has_value(), ok) << text;
}

// The engine's own member syncs fail here (time stands still, so that changes nothing) and
// leave the table to the updates the test makes.
TEST(EngineUpdate, FiltersVerifiesAndPins) {
  EngineFixture f;
  f.membersStatus = 500;
  auto e = f.MustStart();
  FakePeer good(kPeerID, "good", kPeerIP), bad1("44444444-4444-4444-8444-444444444444", "bad1", "10.77.0.3"),
      bad2("55555555-5555-4555-8555-555555555555", "bad2", "10.77.0.4");
  auto offline = good.Record(f.kNetwork);
  offline.Online = false;
  auto capital = good.Record(f.kNetwork);
  capital.Status = "Approved";
  auto badID = good.Record(f.kNetwork);
  badID.ID = "zz";
  auto badKey = good.Record(f.kNetwork);
  badKey.PublicKey = Base64Encode(Bytes(31, 1));
  auto sig1 = bad1.Record(f.kNetwork);
  sig1.SessionSignature = "!!";
  auto sig2 = bad2.Record(f.kNetwork);
  sig2.LocalEndpoint = "192.168.1.9:4000";  // not what it signed

  ASSERT_TRUE(A::Update(*e, {offline, capital, badID, badKey}));
  EXPECT_EQ(A::Routable(*e), 0u);
  EXPECT_EQ(A::ErrorText(*e), "");

  ASSERT_TRUE(A::Update(*e, {sig1, good.Record(f.kNetwork), sig2}));
  EXPECT_EQ(A::Routable(*e), 1u);
  EXPECT_EQ(A::ErrorText(*e), "Неверная подпись bad1; Неверная подпись bad2");

  // An empty list empties the table and keeps the error text.
  ASSERT_TRUE(A::Update(*e, {}));
  EXPECT_EQ(A::Routable(*e), 0u);
  EXPECT_EQ(A::ErrorText(*e), "Неверная подпись bad1; Неверная подпись bad2");

  // Another device key for a pinned device is refused.
  FakePeer impostor(kPeerID, "good", kPeerIP);
  ASSERT_TRUE(A::Update(*e, {impostor.Record(f.kNetwork)}));
  EXPECT_EQ(A::Routable(*e), 0u);
  EXPECT_EQ(A::ErrorText(*e), std::string("Ключ устройства ") + kPeerID + " изменился: соединение отклонено");
}

TEST(EngineUpdate, ReusesKnownSessionsAndLimitsChannels) {
  EngineFixture f;
  f.membersStatus = 500;
  auto e = f.MustStart();
  FakePeer peer(kPeerID, "p", kPeerIP);
  ASSERT_TRUE(A::Update(*e, {peer.Record(f.kNetwork)}));
  auto* first = A::Peer(*e, kPeerID);
  auto seq1 = first->channel->Seal(1, Bytes(20, 0));
  ASSERT_TRUE(A::Update(*e, {peer.Record(f.kNetwork)}));
  EXPECT_EQ(A::Peer(*e, kPeerID), first);
  EXPECT_EQ(protocol::Parse(*first->channel->Seal(1, Bytes(20, 0)))->Sequence, protocol::Parse(*seq1)->Sequence + 1);

  // A datagram accepted before is refused again after the update.
  auto theirs = peer.ChannelTo(f.EnginePublic(), f.kNetwork, f.kSelf);
  auto d = *theirs->Seal(2, Bytes(16, 1));
  ASSERT_TRUE(first->channel->Open(d));
  ASSERT_TRUE(A::Update(*e, {peer.Record(f.kNetwork)}));
  EXPECT_FALSE(A::Peer(*e, kPeerID)->channel->Open(d));

  // A new session key gets a new channel; the old one's datagrams no longer open.
  peer.NewSessionKey();
  ASSERT_TRUE(A::Update(*e, {peer.Record(f.kNetwork)}));
  EXPECT_NE(A::Peer(*e, kPeerID), first);
  EXPECT_FALSE(A::Peer(*e, kPeerID)->channel->Open(*theirs->Seal(2, Bytes(16, 1))));
  EXPECT_EQ(A::Channels(*e), 2u);

  // At 8192 records, known sessions still update, a new one ends the engine.
  A::AddDummyChannels(*e, 8190);
  ASSERT_TRUE(A::Update(*e, {peer.Record(f.kNetwork)}));
  EXPECT_FALSE(e->Done().Done());
  FakePeer other("44444444-4444-4444-8444-444444444444", "o", "10.77.0.3");
  auto r = A::Update(*e, {peer.Record(f.kNetwork), other.Record(f.kNetwork)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Ротация ключей сеанса");
  EXPECT_TRUE(e->Done().Done());
  EXPECT_EQ(A::Routable(*e), 1u);
}

// One engine with one fake peer and a registered relay.
struct Running : EngineFixture {
  FakePeer peer{kPeerID, "peer", kPeerIP};
  Capture peerSock;
  std::unique_ptr<Engine> e;
  std::unique_ptr<protocol::Channel> ch;
  UDPAddress engineAddr;

  Running() {
    SetMembers({peer.Record(kNetwork)});
    e = MustStart();
    RegisterRelay(*e);
    // The confirmation's sync has happened (the start one and that one).
    EXPECT_TRUE(Eventually([&] { return Count(std::string("GET /api/networks/") + kNetwork + "/members") >= 2; }));
    Settle();
    ch = peer.ChannelTo(EnginePublic(), kNetwork, kSelf);
    engineAddr = {{127, 0, 0, 1}, A::Port(*e)};
  }
  // A datagram from the peer, sent from its own socket or through the relay's address.
  void FromPeer(uint8_t kind, ByteView payload, bool viaRelay) {
    auto d = *ch->Seal(kind, payload);
    (viaRelay ? static_cast<Capture&>(relay) : peerSock).Send(d, engineAddr);
  }
  Engine::peer Snapshot() {
    return A::Locked(*e, [](Engine& x) {
      auto* p = A::Peer(x, kPeerID);
      Engine::peer copy;
      copy.direct = p->direct;
      copy.lastDirect = p->lastDirect;
      copy.latency = p->latency;
      copy.probe = p->probe;
      copy.sent = p->sent;
      return copy;
    });
  }
};

TEST(EngineReceive, DataFromRelayAndDirect) {
  Running r;
  auto packet = IPPacket(kPeerIP, EngineFixture::kSelfIP);
  r.FromPeer(1, packet, true);
  auto got = r.adapter->Take(3000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet);
  EXPECT_FALSE(r.Snapshot().direct);

  r.FromPeer(1, packet, false);
  ASSERT_TRUE(r.adapter->Take(3000ms));
  EXPECT_EQ(r.Snapshot().direct, r.peerSock.Addr());

  // Spoofed inner source, broadcast destination: dropped.
  r.FromPeer(1, IPPacket("10.77.0.9", EngineFixture::kSelfIP), false);
  r.FromPeer(1, IPPacket(kPeerIP, "10.77.0.255"), false);
  EXPECT_FALSE(r.adapter->Take(300ms));

  // A peer that is no longer routable is not heard even though it authenticates.
  ASSERT_TRUE(A::Update(*r.e, {}));
  r.FromPeer(1, packet, false);
  EXPECT_FALSE(r.adapter->Take(300ms));
}

TEST(EngineReceive, ProbesAndLatency) {
  Running r;
  // A probe is answered on the path it came by.
  Bytes value(16, 9);
  r.FromPeer(2, value, false);
  auto reply = r.peerSock.Next(3000ms, isPeerDatagram);
  ASSERT_TRUE(reply);
  auto opened = r.ch->Open(reply->data);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.Kind, 3);
  EXPECT_EQ(opened->payload, value);
  r.FromPeer(2, value, true);
  auto relayed = r.relay.Next(3000ms, isRelayFrame);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(r.ch->Open(protocol::ParseRelay(relayed->data)->Payload)->header.Kind, 3);

  // Probe replies: direct one sets the path; a relayed one counts only without a fresh path.
  r.clock->Advance(2s);  // probe pass
  ASSERT_TRUE(Eventually([&] { return r.Snapshot().sent.has_value(); }));
  auto probe = r.Snapshot().probe;
  auto sentAt = *r.Snapshot().sent;
  r.clock->Advance(40ms);
  r.FromPeer(3, probe, false);
  ASSERT_TRUE(Eventually([&] { return r.Snapshot().latency == 40; }));
  EXPECT_EQ(r.Snapshot().direct, r.peerSock.Addr());
  EXPECT_EQ(*r.Snapshot().lastDirect, sentAt + 40ms);

  r.FromPeer(3, Bytes(16, 0), false);  // a stale value
  r.FromPeer(3, probe, true);  // via relay, path fresh: latency stays
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.Snapshot().latency, 40);
  r.clock->Advance(7s);
  ASSERT_TRUE(Eventually([&] { return r.Snapshot().probe != probe; }));
  probe = r.Snapshot().probe;
  r.FromPeer(3, probe, true);
  ASSERT_TRUE(Eventually([&] { return r.Snapshot().latency != 40; }));
  EXPECT_EQ(r.Snapshot().direct, r.peerSock.Addr());  // untouched
}

TEST(EngineReceive, RelayMessagesAndSTUN) {
  EngineFixture f;
  auto e = f.MustStart();
  auto self = *protocol::ParseID(f.kSelf);
  auto hello = f.relay.Next(3000ms, [](const Capture::Datagram& d) { return protocol::ParseHello(d.data).has_value(); });
  ASSERT_TRUE(hello);
  // A confirmation with a wrong MAC changes nothing and wakes no sync.
  const std::string list = std::string("GET /api/networks/") + f.kNetwork + "/members";
  ASSERT_TRUE(Eventually([&] { return f.Count(list) == 1; }));  // the one at start
  size_t syncs = f.Count(std::string("GET /api/networks/") + f.kNetwork + "/members");
  crypto::Key32 wrong{};
  f.relay.Send(protocol::Confirm(self, A::Nonce(*e), wrong), hello->from);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(A::RelayReady(*e));
  EXPECT_EQ(f.Count(std::string("GET /api/networks/") + f.kNetwork + "/members"), syncs);
  // The right one sets the flag and brings one sync at once.
  f.relay.Send(protocol::Confirm(self, A::Nonce(*e), A::RelayKey(*e)), hello->from);
  ASSERT_TRUE(Eventually([&] { return A::RelayReady(*e); }));
  ASSERT_TRUE(Eventually([&] { return f.Count(std::string("GET /api/networks/") + f.kNetwork + "/members") == syncs + 1; }));

  // STUN: the answer counts only from the STUN server's address.
  auto request = f.stunServer.Next(3000ms);
  ASSERT_TRUE(request);
  auto tid = stun::ParseRequest(request->data);
  ASSERT_TRUE(tid);
  auto answer = stun::Response(*tid, {{203, 0, 113, 5}, 40000});
  f.relay.Send(answer, hello->from);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(e->External(), "");
  f.stunServer.Send(answer, hello->from);
  ASSERT_TRUE(Eventually([&] { return e->External() == "203.0.113.5:40000"; }));
}

TEST(EngineOutbound, DirectWhileFreshElseRelayInSequence) {
  Running r;
  auto out = IPPacket(EngineFixture::kSelfIP, kPeerIP);
  // Not from this device, not IPv4: never sent.
  r.adapter->Inject(IPPacket("10.77.0.9", kPeerIP));
  Bytes v6(40, 0);
  v6[0] = 0x60;
  r.adapter->Inject(v6);
  // Learn the direct path now.
  r.FromPeer(1, IPPacket(kPeerIP, EngineFixture::kSelfIP), false);
  ASSERT_TRUE(r.adapter->Take(3000ms));

  r.clock->Advance(5900ms);
  r.adapter->Inject(out);
  auto direct = r.peerSock.Next(3000ms, [](const Capture::Datagram& d) {
    auto h = protocol::Parse(d.data);
    return h && h->Kind == 1;
  });
  ASSERT_TRUE(direct);
  EXPECT_EQ(r.ch->Open(direct->data)->payload, out);

  r.clock->Advance(100ms);  // 6 s since the path was confirmed
  r.relay.Drain(300ms);
  for (int i = 0; i < 3; i++) r.adapter->Inject(out);
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 3; i++) {
    auto frame = r.relay.Next(3000ms, [&](const Capture::Datagram& d) {
      auto f = protocol::ParseRelay(d.data);
      return f && protocol::Parse(f->Payload)->Kind == 1;
    });
    ASSERT_TRUE(frame);
    auto f = *protocol::ParseRelay(frame->data);
    EXPECT_TRUE(protocol::CheckRelay(frame->data, A::RelayKey(*r.e)));
    seqs.push_back(f.Sequence);
    EXPECT_EQ(r.ch->Open(f.Payload)->payload, out);
  }
  EXPECT_TRUE(seqs[0] < seqs[1] && seqs[1] < seqs[2] && seqs[2] - seqs[0] == 2);
}

TEST(EngineOutbound, ProbeCandidatesAndRelayNotReady) {
  EngineFixture f;
  FakePeer peer(kPeerID, "p", kPeerIP);
  Capture peerSock;
  // Loopback endpoints may not be probed: only the relay copy goes out (and is dropped while
  // the relay is not ready).
  peer.endpoint = peerSock.Address();
  peer.localEndpoint = "0.0.0.0:4000";
  f.SetMembers({peer.Record(f.kNetwork)});
  auto e = f.MustStart();
  f.clock->Advance(2s);
  EXPECT_TRUE(peerSock.Drain(300ms).empty());
  EXPECT_TRUE(f.relay.Drain(300ms, isRelayFrame).empty());
  f.adapter->Inject(IPPacket(EngineFixture::kSelfIP, kPeerIP));
  EXPECT_TRUE(f.relay.Drain(300ms, isRelayFrame).empty());

  for (auto [text, ok] : std::vector<std::pair<const char*, bool>>{{"203.0.113.7:4000", true},
                                                                  {"203.0.113.7:80", false},
                                                                  {"127.0.0.1:4000", false},
                                                                  {"0.0.0.0:4000", false},
                                                                  {"169.254.1.1:4000", false},
                                                                  {"224.0.0.1:4000", false},
                                                                  {"nonsense", false}})
    EXPECT_EQ(validEndpoint(text).has_value(), ok) << text;
}

TEST(EngineOutbound, SamePathProbedOnce) {
  Running r;
  r.FromPeer(1, IPPacket(kPeerIP, EngineFixture::kSelfIP), false);  // direct = peerSock
  ASSERT_TRUE(r.adapter->Take(3000ms));
  r.peerSock.Drain(200ms);
  r.relay.Drain(200ms);
  r.clock->Advance(2s);
  auto probes = r.peerSock.Drain(500ms, isPeerDatagram);
  EXPECT_EQ(probes.size(), 1u);
  EXPECT_EQ(r.relay.Drain(300ms, isRelayFrame).size(), 1u);
}

TEST(EngineOutbound, CancelledReaderEndsAfterNextOwnPacket) {
  EngineFixture f;
  auto e = f.MustStart();
  // A cancel that closes nothing: the reader stays until a packet of this device comes.
  e->Done().Cancel();
  f.adapter->Inject(Bytes(10, 0));                                  // not IPv4
  f.adapter->Inject(IPPacket("10.77.0.9", "10.77.0.2"));            // not from this device
  f.adapter->Inject(IPPacket(EngineFixture::kSelfIP, "10.77.0.50"));  // no peer: ends it
  e->Close();
  EXPECT_TRUE(f.adapter->Closed());
}

TEST(EngineMaintain, HeartbeatRefusalsAndFailures) {
  for (int status : {409, 500}) {
    EngineFixture f;
    auto e = f.MustStart();
    {
      std::lock_guard lk(f.mu);
      f.heartbeatStatus = status;
    }
    f.clock->Advance(45s);
    ASSERT_TRUE(Eventually([&] { return f.Notices().size() >= 2; })) << status;
    ASSERT_EQ(f.Notices().size(), 2u) << f.Notices().back();
    EXPECT_EQ(f.Notices()[1], "VPN: сеанс заменён");
    if (status == 409) {
      ASSERT_TRUE(Eventually([&] { return e->Done().Done() && f.adapter->Closed(); }));
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(e->Done().Done());
    }
  }
}

TEST(EngineMaintain, ControlPlaneLossSuspendsTraffic) {
  Running r;
  const std::string lost = "Нет связи с сервером. Ожидание восстановления…";
  const std::string members = std::string("GET /api/networks/") + EngineFixture::kNetwork + "/members";
  size_t before = r.Count(members);
  {
    std::lock_guard lk(r.mu);
    r.membersStatus = 500;
  }
  for (int i = 0; i < 4; i++) {  // 20 s of failures
    r.clock->Advance(5s);
    ASSERT_TRUE(Eventually([&] { return r.Count(members) >= before + i + 1; }));
    r.Settle();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(A::Routable(*r.e), 1u);
  EXPECT_TRUE(A::RelayReady(*r.e));
  r.clock->Advance(11s);  // 31 s
  ASSERT_TRUE(Eventually([&] { return r.Notices().size() >= 2; })) << r.Notices().back();
  EXPECT_EQ(r.Notices()[1], lost);
  size_t notices = r.Notices().size();
  EXPECT_EQ(A::Routable(*r.e), 0u);
  EXPECT_FALSE(A::RelayReady(*r.e));
  EXPECT_EQ(A::ErrorText(*r.e), "Нет связи с управлением; трафик приостановлен");
  for (const auto& row : r.e->Status()) {
    if (row.Peer.ID == kPeerID) {
      EXPECT_EQ(row.Route, kRouteOffline);
    }
  }
  r.clock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return r.Notices().size() == notices + 1; }));
  EXPECT_EQ(r.Notices().back(), lost);
  // Recovery brings the peer back.
  {
    std::lock_guard lk(r.mu);
    r.membersStatus = 200;
  }
  r.clock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return A::Routable(*r.e) == 1; }));
}

TEST(EngineMaintain, RevocationAndAge) {
  {
    EngineFixture f;
    auto e = f.MustStart();
    {
      std::lock_guard lk(f.mu);
      f.selfIPListed = "10.77.0.99";
    }
    f.clock->Advance(5s);
    ASSERT_TRUE(Eventually([&] { return e->Done().Done(); }));
    EXPECT_EQ(f.Notices().back(), "Доступ устройства к сети отозван");
  }
  {
    EngineFixture f;
    auto e = f.MustStart();
    f.clock->Advance(std::chrono::hours(6) + 1s);
    ASSERT_TRUE(Eventually([&] { return e->Done().Done() && f.adapter->Closed(); }));
    EXPECT_EQ(f.Notices().back(), "Переподключитесь для обновления ключей сеанса");
  }
}

TEST(EngineRealtime, Backoff) {
  EngineFixture f;
  std::mutex mu;
  std::vector<TimePoint> attempts;
  Options o;
  o.dial = [&](const Context&, const std::string& url, const std::string&) -> Result<std::unique_ptr<WebSocket>> {
    EXPECT_EQ(url, RealtimeURL(f.api->Base()));
    std::lock_guard lk(mu);
    attempts.push_back(f.clock->Now());
    return Fail("refused");
  };
  auto e = f.MustStart(o);
  // One second at a time, each step only once the maintenance and realtime tasks are both
  // waiting again, so that every sleep starts at the time the task really began it.
  ASSERT_TRUE(Eventually([&] { return f.clock->Waiters() == 2; }));
  for (int i = 0; i < 100; i++) {
    uint64_t blocked = f.clock->Blocked();
    f.clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return f.clock->Blocked() >= blocked + 2 && f.clock->Waiters() == 2; }));
  }
  std::lock_guard lk(mu);
  ASSERT_GE(attempts.size(), 8u);
  std::vector<long> gaps;
  for (size_t i = 1; i < 8; i++)
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(attempts[i] - attempts[i - 1]).count());
  EXPECT_EQ(gaps, (std::vector<long>{1, 2, 4, 8, 16, 32, 32}));
}

// A connection that hands out the messages it was given, then ends.
class scriptedSocket : public WebSocket {
 public:
  explicit scriptedSocket(int messages) : left_(messages) {}
  Result<std::string> Read() override {
    std::lock_guard lk(mu_);
    if (closed_ || left_ == 0) return Fail("connection closed");
    left_--;
    return std::string(R"({"type":"network_changed"})");
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  int left_;
  bool closed_ = false;
};

TEST(EngineRealtime, NoticesWakeSyncsAndADropRetriesAfterOneSecond) {
  EngineFixture f;
  std::mutex mu;
  std::vector<TimePoint> attempts;
  Options o;
  // The first connection brings three notices and drops; later ones are refused.
  o.dial = [&](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<WebSocket>> {
    std::lock_guard lk(mu);
    attempts.push_back(f.clock->Now());
    if (attempts.size() == 1) return std::make_unique<scriptedSocket>(3);
    return Fail("refused");
  };
  const std::string list = std::string("GET /api/networks/") + f.kNetwork + "/members";
  auto e = f.MustStart(o);
  // Time stands still, so only the start and the notices can have asked for the list.
  ASSERT_TRUE(Eventually([&] { return f.Count(list) >= 2; }));
  f.Settle();
  for (int i = 0; i < 4; i++) {
    uint64_t blocked = f.clock->Blocked();
    f.clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return f.clock->Blocked() >= blocked + 2 && f.clock->Waiters() == 2; }));
  }
  std::lock_guard lk(mu);
  ASSERT_GE(attempts.size(), 3u);
  EXPECT_EQ(attempts[1] - attempts[0], std::chrono::seconds(1));
  EXPECT_EQ(attempts[2] - attempts[1], std::chrono::seconds(2));
}

TEST(EngineClose, OnceForEveryCaller) {
  EngineFixture f;
  auto e = f.MustStart();
  std::thread other([&] { e->Close(); });
  e->Close();
  other.join();
  e->Close();
  EXPECT_TRUE(e->Done().Done());
  EXPECT_TRUE(f.adapter->Closed());
  EXPECT_EQ(f.Count(std::string("DELETE /api/devices/") + f.kSelf + "/session"), 1u);
  std::array<uint8_t, 64> buf;
  EXPECT_EQ(f.adapter->Read(buf).error().Text(), "adapter closed");
  EXPECT_EQ(f.adapter->Write(Bytes(20, 0)).error().Text(), "adapter closed");
}

TEST(EngineStatus, Rows) {
  Running r;
  FakePeer unverified("44444444-4444-4444-8444-444444444444", "u", "10.77.0.3");
  auto bad = unverified.Record(EngineFixture::kNetwork);
  bad.SessionSignature = "";
  // The list the server serves from now on: the peer, the unverified one, then this device.
  r.SetMembers({r.peer.Record(EngineFixture::kNetwork), bad});
  r.clock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return r.e->Status().size() == 3; }));
  auto rows = r.e->Status();
  EXPECT_EQ(rows[0].Route, kRouteRelay);
  EXPECT_EQ(rows[1].Route, kRouteOffline);
  EXPECT_EQ(rows[2].Route, kRouteSelf);
  EXPECT_EQ(rows[2].Latency, -1);
  for (const auto& row : rows) EXPECT_EQ(row.LastError, "Неверная подпись u");

  r.FromPeer(1, IPPacket(kPeerIP, EngineFixture::kSelfIP), false);
  ASSERT_TRUE(r.adapter->Take(3000ms));
  r.clock->Advance(5900ms);
  EXPECT_EQ(r.e->Status()[0].Route, kRouteDirect);
  r.clock->Advance(100ms);
  EXPECT_EQ(r.e->Status()[0].Route, kRouteRelay);
}

}  // namespace
}  // namespace corvane::engine
