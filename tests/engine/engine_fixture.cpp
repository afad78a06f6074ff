/*
 * Implements the engine test fixture's helpers: a loopback UDP capture that queues datagrams from
 * a background thread, fake peers that build signed member records and channels to the engine, a
 * raw IPv4 packet builder, and the fixture that scripts the control-plane routes. The route
 * handlers read fields under mu, so a test can change members or statuses while an engine runs.
 * Start supplies a memory-adapter factory and a notice sink. RegisterRelay drives the relay
 * handshake through the relay Capture and needs a started engine.
 */
#include "engine_fixture.h"

#include <nlohmann/json.hpp>

namespace corvane::engine {

using testing::Recorded;
using testing::Reply;

Capture::Capture() {
  auto s = UDPSocket::Open();
  if (!s) throw std::runtime_error(s.error().Text());
  sock_ = std::move(*s);
  // The thread loops until Receive fails, which the destructor causes by closing the socket. Each
  // datagram is copied into queue_ under mu_ and all waiters are woken.
  thread_ = std::thread([this] {
    std::array<uint8_t, 2048> buf;
    UDPAddress from;
    for (;;) {
      auto n = sock_->Receive(buf, from);
      if (!n) return;
      std::lock_guard lk(mu_);
      queue_.push_back({Bytes(buf.begin(), buf.begin() + *n), from});
      cv_.notify_all();
    }
  });
}

Capture::~Capture() {
  // Closing first makes the blocked Receive return an error, so the thread exits; otherwise join
  // would never return.
  sock_->Close();
  thread_.join();
}

std::optional<Capture::Datagram> Capture::Next(std::chrono::milliseconds wait,
                                               const std::function<bool(const Datagram&)>& keep) {
  auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lk(mu_);
  for (;;) {
    // Datagrams rejected by keep are popped and discarded, not put back for a later call.
    while (!queue_.empty()) {
      Datagram d = std::move(queue_.front());
      queue_.pop_front();
      if (!keep || keep(d)) return d;
    }
    // On timeout with datagrams still queued, the loop drains them first. If none pass keep, the
    // next wait_until is already past its deadline and returns nullopt.
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && queue_.empty()) return std::nullopt;
  }
}

std::vector<Capture::Datagram> Capture::Drain(std::chrono::milliseconds wait,
                                              const std::function<bool(const Datagram&)>& keep) {
  std::vector<Datagram> out;
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Each Next gets only the time left, so the whole call stays within wait. For example, with
    // wait 300 ms and a datagram after 120 ms, the next call gets about 180 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    if (auto d = Next(left, keep)) out.push_back(std::move(*d));
  }
}

FakePeer::FakePeer(std::string i, std::string n, std::string a) : id(std::move(i)), name(std::move(n)), ip(std::move(a)) {
  device = *crypto::Ed25519Generate();
  NewSessionKey();
}

void FakePeer::NewSessionKey() { session = *crypto::X25519Generate(); }

model::Peer FakePeer::Record(const std::string& network) const {
  model::Peer p;
  p.ID = id;
  p.Name = name;
  p.IP = ip;
  p.PublicKey = Base64Encode(crypto::Ed25519PublicOf(device));
  p.EphemeralKey = Base64Encode(session.publicKey);
  p.SessionChallenge = challenge;
  p.Endpoint = endpoint;
  p.LocalEndpoint = localEndpoint;
  p.Online = true;
  p.Status = "approved";
  // The signed text joins the challenge, peer ID, network, Base64 ephemeral key and local endpoint
  // with "|". Editing any of these in the returned record breaks the signature.
  std::string text =
      "Corvane session|" + challenge + "|" + id + "|" + network + "|" + p.EphemeralKey + "|" + localEndpoint;
  p.SessionSignature = Base64Encode(*crypto::Ed25519Sign(device, AsBytes(text)));
  return p;
}

std::unique_ptr<protocol::Channel> FakePeer::ChannelTo(const std::string& enginePublic, const std::string& network,
                                                       const std::string& engineID) const {
  // The channel pairs the peer's X25519 private key with the engine's announced public key and
  // binds it to the network, peer ID and engine ID.
  auto ch = protocol::NewChannel(session.privateKey, *Base64Decode(enginePublic), *protocol::ParseID(network),
                                 *protocol::ParseID(id), *protocol::ParseID(engineID));
  if (!ch) throw std::runtime_error(ch.error().Text());
  return std::move(*ch);
}

Bytes IPPacket(const std::string& src, const std::string& dst, uint8_t fill) {
  // 20 header bytes plus 8 payload bytes of fill. 0x45 is version 4 with a 5-word header, then
  // total length 28, TTL 64 and protocol 17 (UDP). The checksum bytes keep the fill value.
  Bytes p(28, fill);
  p[0] = 0x45;
  p[1] = 0;
  protocol::WriteBE16(&p[2], 28);
  p[8] = 64;
  p[9] = 17;
  auto s = ParseIPv4(src), d = ParseIPv4(dst);
  std::copy(s->begin(), s->end(), p.begin() + 12);
  std::copy(d->begin(), d->end(), p.begin() + 16);
  return p;
}

EngineFixture::EngineFixture() {
  client.server.deviceID = kSelf;
  crypto::Key32 k;
  (void)crypto::RandomBytes(k);
  relayKey = Base64Encode(k, Base64Alphabet::URL);
  api = client.Device();
  if (!api->ConnectDevice(Context::Background(), "me")) throw std::runtime_error("device access failed");

  auto& s = client.server;
  const std::string dev = std::string("/api/devices/") + kSelf;
  // The challenge is always "ch-1", so signatures the engine sends embed that value.
  s.OnAuthorized("POST " + dev + "/challenge", [](const Recorded&) { return Reply{200, R"({"challenge":"ch-1"})"}; });
  // The body is stored so EnginePublic can read ephemeral_key later. The network ID is echoed from
  // the request.
  s.OnAuthorized("POST " + dev + "/session", [this](const Recorded& r) {
    std::lock_guard lk(mu);
    sessionBody = r.body;
    auto body = nlohmann::json::parse(r.body);
    model::TunnelSession t;
    t.RelayAddress = relay.Address();
    t.STUNAddress = stunServer.Address();
    t.RelayKey = relayKey;
    t.Generation = generation;
    t.Network.ID = body.value("network_id", "");
    t.Network.Subnet = "10.77.0.0/24";
    t.Network.IP = kSelfIP;
    t.Network.Status = "approved";
    t.Peers = members;
    return Reply{200, model::Encode(t)};
  });
  s.OnAuthorized("POST " + dev + "/heartbeat", [this](const Recorded&) {
    std::lock_guard lk(mu);
    return Reply{heartbeatStatus, heartbeatStatus == 200 ? "" : R"({"error":"сеанс заменён"})"};
  });
  s.OnAuthorized("DELETE " + dev + "/session", [](const Recorded&) { return Reply{200, "{}"}; });
  // Unless listSelf is false, this device is appended with selfIPListed, so a test can make the
  // list show another IP for it.
  s.OnAuthorized("GET /api/networks/" + std::string(kNetwork) + "/members", [this](const Recorded&) {
    std::lock_guard lk(mu);
    if (membersStatus != 200) return Reply{membersStatus, R"({"error":"нет"})"};
    auto list = members;
    if (listSelf) {
      model::Peer me;
      me.ID = kSelf;
      me.Name = "me";
      me.IP = selfIPListed;
      me.Status = "approved";
      me.Online = true;
      list.push_back(me);
    }
    return Reply{200, model::Encode(list)};
  });
}

Result<std::unique_ptr<Engine>> EngineFixture::Start(const std::string& network, Options options) {
  if (!options.clock) options.clock = clock;
  if (!options.dial)
    options.dial = [](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<WebSocket>> {
      return Fail("no realtime in this test");
    };
  auto factory = [this](const model::Network&) -> Result<std::unique_ptr<adapter::Adapter>> {
    // factoryCalled shows whether start reached adapter creation. adapter is a raw pointer, while
    // the engine owns the object.
    factoryCalled = true;
    auto a = std::make_unique<adapter::MemoryAdapter>();
    adapter = a.get();
    return a;
  };
  return engine::Start(Context::Background(), *api, network, factory, [this](const std::string& t) {
    std::lock_guard lk(mu);
    notices.push_back(t);
  }, std::move(options));
}

std::unique_ptr<Engine> EngineFixture::MustStart(Options options) {
  auto e = Start(kNetwork, std::move(options));
  if (!e) throw std::runtime_error("start failed: " + e.error().Text());
  return std::move(*e);
}

std::string EngineFixture::EnginePublic() {
  std::lock_guard lk(mu);
  return nlohmann::json::parse(sessionBody).value("ephemeral_key", "");
}

std::vector<std::string> EngineFixture::Notices() {
  std::lock_guard lk(mu);
  return notices;
}

size_t EngineFixture::Count(const std::string& line) {
  size_t n = 0;
  for (const auto& l : client.server.Lines()) n += l == line;
  return n;
}

void EngineFixture::SetMembers(std::vector<model::Peer> m) {
  std::lock_guard lk(mu);
  members = std::move(m);
}

void EngineFixture::RegisterRelay(Engine& e) {
  auto self = *protocol::ParseID(kSelf);
  auto nonce = EngineTestAccess::Nonce(e);
  // The handshake runs in order: hello, a challenge with the engine's nonce and first value byte
  // 7, the answer checked against the engine's relay key, the confirmation, then a wait for
  // relayReady.
  auto hello = relay.Next(std::chrono::milliseconds(3000), [](const Capture::Datagram& d) {
    return protocol::ParseHello(d.data).has_value();
  });
  ASSERT_TRUE(hello);
  protocol::ChallengeValue value{};
  value[0] = 7;
  relay.Send(protocol::Challenge(self, nonce, value), hello->from);
  auto answer = relay.Next(std::chrono::milliseconds(3000), [](const Capture::Datagram& d) {
    return protocol::ParseAnswer(d.data).has_value();
  });
  ASSERT_TRUE(answer);
  ASSERT_TRUE(protocol::CheckAnswer(answer->data, EngineTestAccess::RelayKey(e)));
  relay.Send(protocol::Confirm(self, nonce, EngineTestAccess::RelayKey(e)), hello->from);
  ASSERT_TRUE(Eventually([&] { return EngineTestAccess::RelayReady(e); }));
}

}  // namespace corvane::engine
