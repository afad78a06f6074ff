/*
 * Starts and stops a VPN engine session. Start builds an Engine step by step (keys, IDs, UDP
 * socket, a signed session request, relay key, resolved relay and STUN addresses, adapter, peers)
 * and then launches four worker threads. Any failing step goes through Close, which cancels the
 * engine's context, closes the socket and adapter so the threads return, joins them and ends the
 * server session. Helpers parse IPv4 text, split host:port, and derive the signed local endpoint
 * and the realtime URL.
 */
#include <algorithm>

#include "control/endpoints.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "sys/crash.h"

namespace corvane::engine {
namespace {

// Bounds the EndSession call in Close, which needs a fresh context because the engine's own is
// already cancelled by then.
constexpr std::chrono::seconds kReleaseTimeout{4};

// True for the private IPv4 ranges 10/8, 172.16/12 and 192.168/16 (also in ::ffff: mapped form)
// and for fc00::/7 IPv6 text; everything else is false.
bool privateAddress(const std::string& ip) {
  if (auto v4 = ParseIPv4(ip)) {
    auto& b = *v4;
    // The mask keeps the high nibble of the second byte: 172.20 gives 20 & 0xF0 = 16 and matches,
    // while 172.32 gives 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // fc00::/7: the first hex group starts with fc or fd.
  if (ip.size() >= 2 && ip.find(':') != std::string::npos) {
    auto first = ip.substr(0, ip.find(':'));
    // Only a full four-digit group counts: "fd1::" has the group 0x0fd1, which lies outside
    // fc00::/7.
    if (first.size() == 4) {
      char c0 = static_cast<char>(std::tolower(first[0])), c1 = static_cast<char>(std::tolower(first[1]));
      return c0 == 'f' && (c1 == 'c' || c1 == 'd');
    }
  }
  return false;
}

}  // namespace

std::optional<IPv4Bytes> ParseIPv4(std::string_view text) {
  constexpr std::string_view mapped = "::ffff:";
  if (text.size() > mapped.size()) {
    bool isMapped = true;
    for (size_t i = 0; i < mapped.size(); i++)
      if (std::tolower(static_cast<unsigned char>(text[i])) != mapped[i]) isMapped = false;
    if (isMapped) text.remove_prefix(mapped.size());
  }
  IPv4Bytes out{};
  size_t part = 0, i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) v = v * 10 + (text[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      i++;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

// The port is not checked and may be empty, and an IPv6 host must be bracketed: "[fe80::1]:53"
// gives fe80::1 and 53, while "a:b:53" is rejected.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  size_t colon;
  std::string_view host;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') return std::nullopt;
    host = text.substr(1, end - 1);
    colon = end + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

std::string LocalEndpoint(const std::string& apiBase, uint16_t port) {
  std::string_view s = apiBase;
  for (std::string_view scheme : {"https://", "http://"})
    if (s.starts_with(scheme)) s.remove_prefix(scheme.size());
  s = s.substr(0, s.find('/'));
  std::string host(s);
  if (auto hp = SplitHostPort(s)) host = hp->first;
  auto local = LocalAddressToward(host, 3478);
  if (!local || !privateAddress(*local)) return "";
  std::string addr = local->find(':') != std::string::npos ? "[" + *local + "]" : *local;
  return addr + ":" + std::to_string(port);
}

std::string RealtimeURL(std::string base) {
  if (auto at = base.find("https://"); at != std::string::npos)
    base.replace(at, 8, "wss://");
  else if (auto at2 = base.find("http://"); at2 != std::string::npos)
    base.replace(at2, 7, "ws://");
  return base + "/ws";
}

Engine::Engine(control::API& a, const Context& parent, Options opts)
    : api(a), clock(opts.clock ? opts.clock : SteadyClock()), options(std::move(opts)), ctx(parent.WithCancel()) {
  if (!options.dial) options.dial = WebSocket::Dial;
  // Waiters on the engine's clock wake when the engine is cancelled.
  cancelHook = ctx.OnCancel([this] {
    { std::lock_guard lk(wakeMu); }
    // Taking and releasing each mutex before notifying ensures that a waiter which saw the context
    // live under that lock is already waiting, so the wake-up is not lost.
    wakeCv.notify_all();
    { std::lock_guard lk(sleepMu); }
    sleepCv.notify_all();
  });
}

// Close joins the threads that use this object; the hook captures this, so it must be removed
// before the object goes.
Engine::~Engine() {
  Close();
  ctx.Remove(cancelHook);
}

Result<std::unique_ptr<Engine>> Start(const Context& parent, control::API& api, const std::string& networkID,
                                      adapter::Factory factory, StatusCallback onStatus, Options options) {
  // 1.
  std::unique_ptr<Engine> e(new Engine(api, parent, std::move(options)));
  Engine& E = *e;
  E.started = E.clock->Now();
  E.lastSync = E.started;
  E.OnStatus = std::move(onStatus);
  // After this Close, the unique_ptr destroys the engine, and the destructor's second Close
  // returns at once.
  auto failed = [&](Error err) -> Result<std::unique_ptr<Engine>> {
    E.Close();
    return std::unexpected(std::move(err));
  };

  // 2.
  auto pair = crypto::X25519Generate();
  if (!pair) return failed(pair.error());
  E.privateKey = pair->privateKey;

  // 3.
  store::Profile profile = api.Profile();
  auto self = protocol::ParseID(profile.DeviceID);
  if (!self) return failed(self.error());
  auto network = protocol::ParseID(networkID);
  if (!network) return failed(network.error());
  E.self = *self;
  E.network = *network;

  // 4.
  auto conn = UDPSocket::Open();
  if (!conn) return failed(conn.error());
  E.conn = std::move(*conn);

  // 5.
  std::string local = LocalEndpoint(api.Base(), E.conn->LocalPort());

  // 6.
  auto challenge = control::SessionChallenge(E.ctx, api, profile.DeviceID);
  if (!challenge) return failed(challenge.error());

  // 7.
  std::string ephemeral = Base64Encode(pair->publicKey);
  auto deviceKey = Base64Decode(profile.PrivateKey);
  if (!deviceKey || deviceKey->size() != 64) return failed(Error("Некорректный ключ устройства"));

  // 8.
  std::string signed_ = "Corvane session|" + *challenge + "|" + profile.DeviceID + "|" + networkID + "|" +
                        ephemeral + "|" + local;
  // The signed text joins the challenge, device ID, network ID, ephemeral key and local endpoint
  // with '|'; these are the same values sent to StartSession.
  auto signature = crypto::Ed25519Sign(*deviceKey, AsBytes(signed_));
  if (!signature) return failed(signature.error());

  // 9.
  auto session = control::StartSession(E.ctx, api, profile.DeviceID,
                                       {.networkID = networkID,
                                        .challenge = *challenge,
                                        .signature = Base64Encode(*signature),
                                        .ephemeralKey = ephemeral,
                                        .localEndpoint = local});
  if (!session) return failed(session.error());
  {
    std::lock_guard lk(E.mu);
    E.session = std::move(*session);
  }

  // 10.
  auto relayKey = Base64Decode(E.session.RelayKey, Base64Alphabet::URL);
  // The relay key is decoded with the URL alphabet and must fill E.key exactly before the MAC is
  // built from it.
  if (!relayKey || relayKey->size() != E.key.size()) return failed(Error("Некорректный ключ relay"));
  std::copy(relayKey->begin(), relayKey->end(), E.key.begin());
  auto mac = protocol::RelayMAC::New(E.key);
  if (!mac) return failed(mac.error());
  E.relayMAC = std::move(*mac);

  // 11.
  auto relay = ResolveUDP4(E.session.RelayAddress);
  if (!relay) return failed(relay.error());
  auto stunAddr = ResolveUDP4(E.session.STUNAddress);
  if (!stunAddr) return failed(stunAddr.error());
  E.relay = *relay;
  E.stun = *stunAddr;
  E.ownIP = ParseIPv4(E.session.Network.IP);

  // 12.
  auto adapter = factory(E.session.Network);
  if (!adapter) return failed(adapter.error());
  E.adapter = std::move(*adapter);

  // 13.
  std::vector<model::Peer> members;
  {
    std::lock_guard lk(E.mu);
    // Peers are copied under mu, and update then runs on the copy outside the lock.
    members = E.session.Peers;
  }
  if (auto u = E.update(members); !u) return failed(u.error());

  // 14. A failure leaves the nonce as it is; the relay still tells sessions apart by key.
  (void)crypto::RandomBytes(E.nonce);

  // 15.
  for (void (Engine::*task)() : {&Engine::receive, &Engine::readAdapter, &Engine::maintain, &Engine::realtime})
    E.tasks.emplace_back([&E, task] {
      // Each thread keeps a ThreadCrashStack for its whole task. The reference capture of E holds
      // because the engine lives on the heap behind e.
      sys::ThreadCrashStack crashStack;
      (E.*task)();
    });

  // 16.
  E.say("VPN подключён · " + E.session.Network.IP);
  return e;
}

void Engine::say(const std::string& text) const {
  if (OnStatus) OnStatus(text);
}

// The flag is set under wakeMu before notifying, so a waiter that checks it under that mutex
// cannot miss it.
void Engine::signalWake() {
  {
    std::lock_guard lk(wakeMu);
    wakePending = true;
  }
  wakeCv.notify_all();
}

// Unblocks the threads like Close does, but joins nothing and does not end the session.
void Engine::stop(bool closeAdapter) {
  ctx.Cancel();
  if (conn) conn->Close();
  if (closeAdapter && adapter) (void)adapter->Close();
}

// Returns false only when cancelled. The loop repeats because WaitUntil may return before until.
bool Engine::sleep(Duration d) {
  TimePoint until = clock->Now() + d;
  std::unique_lock lk(sleepMu);
  while (!ctx.Done() && clock->Now() < until) clock->WaitUntil(lk, sleepCv, until);
  return !ctx.Done();
}

// Order matters: cancel, close the socket and adapter so blocked calls return, join, and only then
// end the session. closed is set last, so later callers blocked on closeMu return after the whole
// shutdown.
void Engine::Close() {
  std::lock_guard lk(closeMu);  // later callers wait here for the first one's shutdown
  if (closed) return;
  ctx.Cancel();
  if (conn) conn->Close();
  if (adapter) (void)adapter->Close();
  for (auto& t : tasks) t.join();
  tasks.clear();
  // EndSession runs only for a session with a Generation, and its failure is ignored.
  if (!session.Generation.empty()) {
    Context release = Context::Background().WithTimeout(kReleaseTimeout);
    (void)control::EndSession(release, api, self.String(), session.Generation);
  }
  closed = true;
}

std::string Engine::External() const {
  std::lock_guard lk(mu);
  return external;
}

model::TunnelSession Engine::Session() const {
  std::lock_guard lk(mu);
  return session;
}

}  // namespace corvane::engine
