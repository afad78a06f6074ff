/*
 * Implements the test kit declared in harness.h. It provides uniquely named temporary folders, an
 * in-process server that reads its time from a shared TestClock the test can freeze or shift, and
 * devices signed in through the control-plane client with their Ed25519 keys. StartSession asks
 * for a challenge, signs an announcement with the device key and requests a session, returning the
 * decoded relay key with it. UDPPeer then registers at the relay with that key, and ChannelBetween
 * pairs two Granted sessions for sealed traffic. The usual order is LiveServer, Connect,
 * StartSession, then Register and ChannelBetween.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "base/log.h"

namespace corvane::server::testing {

TempDir::TempDir() {
  // The process id keeps concurrent test binaries apart, and this counter keeps apart two folders
  // made in one process within the same clock tick.
  static std::atomic<int> seq{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("corvane-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
           std::to_string(seq++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, so a folder that cannot be removed
  // is left behind silently.
  std::filesystem::remove_all(path_, ec);
}

Options LoopbackOptions() {
  Options o;
  // Port 0 lets the system pick a free port for each listener, so several servers in one binary
  // never collide; the bound ports are read back from Server.
  o.Listen = "127.0.0.1:0";
  o.Relay = "127.0.0.1:0";
  o.STUN = "127.0.0.1:0";
  return o;
}

LiveServer::LiveServer(Options o) {
  // The request log of in-process servers would drown the test output; the program's own
  // log is checked by the binary test.
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  // The stream is opened once per process, shared by every LiveServer and never closed; if the
  // open fails, the default logger is left unchanged.
  if (devNull) log::SetDefault(std::make_shared<log::Logger>(devNull));
  // Capturing the shared_ptr keeps the TestClock alive for as long as the server holds this
  // lambda. frozen == 0 means live time; offset seconds are added in both cases. For example,
  // after Freeze at T and Advance(31s), the server reads T+31s.
  Clock clock = [c = clock_] {
    int64_t frozen = c->frozen.load();
    TimePoint base = frozen ? TimePoint(std::chrono::nanoseconds(frozen)) : std::chrono::system_clock::now();
    return base + std::chrono::seconds(c->offset.load());
  };
  auto s = Server::Start(o, clock);
  if (!s) throw std::runtime_error("server start: " + s.error().Text());
  server_ = std::move(*s);
}

void LiveServer::Freeze() {
  // Calling Freeze again refreezes at the new current time; offsets already added still apply on
  // top.
  clock_->frozen = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
}

std::string LiveServer::URL() const { return "http://127.0.0.1:" + std::to_string(server_->HTTPPort()); }

Device Connect(const std::string& url, const std::string& name) {
  Device d;
  // Each device gets its own store with a default config, so devices in one test share no client
  // state.
  d.store = std::make_shared<store::Store>(store::Config{});
  auto api = control::NewDeviceAPI(d.store, url);
  if (!api) throw std::runtime_error("client: " + api.error().Text());
  d.api = std::move(*api);
  // ConnectDevice must succeed before Profile and User are read, because the id, user and key come
  // from it.
  if (auto st = d.api->ConnectDevice(TestContext(), name); !st)
    throw std::runtime_error("device access: " + st.error().Text());
  auto profile = d.api->Profile();
  d.id = profile.DeviceID;
  d.userID = d.api->User().ID;
  auto key = Base64Decode(profile.PrivateKey);
  // Only a 64-byte key is copied; any other length throws before the copy into the fixed-size
  // array.
  if (!key || key->size() != 64) throw std::runtime_error("device key missing");
  std::copy(key->begin(), key->end(), d.key.begin());
  return d;
}

std::string Announcement(const std::string& challenge, const std::string& device, const std::string& network,
                         const std::string& ephemeralKey, const std::string& localEndpoint) {
  // Fields are joined by '|' in a fixed order, and an empty localEndpoint still leaves a trailing
  // '|'. Whatever verifies the signature must rebuild exactly this text.
  return "Corvane session|" + challenge + "|" + device + "|" + network + "|" + ephemeralKey + "|" + localEndpoint;
}

Result<Granted> StartSession(Device& d, const std::string& network, const std::string& localEndpoint) {
  auto ctx = TestContext();
  // The challenge comes first because it is part of the signed text and is sent back with the
  // request.
  auto challenge = control::SessionChallenge(ctx, *d.api, d.id);
  if (!challenge) return std::unexpected(challenge.error());
  auto eph = crypto::X25519Generate();
  if (!eph) return std::unexpected(eph.error());
  // The Base64 text of the ephemeral key is both signed and sent, so the signed bytes and the
  // request agree.
  std::string ephText = Base64Encode(eph->publicKey);
  auto sig = crypto::Ed25519Sign(d.key, AsBytes(Announcement(*challenge, d.id, network, ephText, localEndpoint)));
  if (!sig) return std::unexpected(sig.error());
  Granted g;
  g.ephemeral = *eph;
  g.challenge = *challenge;
  g.signature = Base64Encode(*sig);
  auto session = control::StartSession(ctx, *d.api, d.id, {network, *challenge, g.signature, ephText, localEndpoint});
  if (!session) return std::unexpected(session.error());
  g.session = std::move(*session);
  // Unlike the other Base64 values here, the relay key uses the URL alphabet. It must be 32 bytes;
  // a failed decode reports 0 bytes.
  auto key = Base64Decode(g.session.RelayKey, Base64Alphabet::URL);
  if (!key || key->size() != 32) return Fail("relay key of " + std::to_string(key ? key->size() : 0) + " bytes");
  std::copy(key->begin(), key->end(), g.relayKey.begin());
  return g;
}

UDPPeer::UDPPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  int size = 4 << 20;
  // This asks for a 4 MiB receive buffer (4 << 20). SO_RCVBUFFORCE can exceed the system cap but
  // needs privilege, so on failure it falls back to SO_RCVBUF, which the kernel may cap.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UDPPeer::~UDPPeer() { ::close(fd_); }

void UDPPeer::SendTo(ByteView d, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<Bytes> UDPPeer::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // poll returns 0 on timeout and a negative value on error; both yield nullopt.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // A datagram longer than 2048 bytes is cut to this size by recv.
  Bytes b(2048);
  ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

bool UDPPeer::Register(uint16_t relayPort, const protocol::ID& device, const crypto::Key32& key,
                       const protocol::Nonce& nonce) {
  // Each step waits for the default 2 s. Any missing or mismatched reply ends with false; there is
  // no retry.
  SendTo(protocol::Hello(device, nonce), relayPort);
  auto challenge = Receive();
  if (!challenge || !protocol::IsChallengeFor(*challenge, device, nonce)) return false;
  // The answer covers the first kChallengeSize bytes of the challenge datagram.
  auto answer = protocol::Answer(std::span<const uint8_t, protocol::kChallengeSize>(challenge->data(),
                                                                                   protocol::kChallengeSize),
                                 key);
  SendTo(answer, relayPort);
  auto confirm = Receive();
  return confirm && protocol::IsConfirmFor(*confirm, device, nonce, key);
}

protocol::ID MustID(const std::string& text) {
  auto id = protocol::ParseID(text);
  if (!id) throw std::runtime_error("not an ID: " + text);
  return *id;
}

protocol::Nonce RandomNonce() {
  protocol::Nonce n;
  if (!crypto::RandomBytes(n)) throw std::runtime_error("random");
  return n;
}

std::unique_ptr<protocol::Channel> ChannelBetween(const Granted& self, const std::string& selfID, const Granted& peer,
                                                  const std::string& peerID, const std::string& network) {
  // MustID throws on any ID that does not parse. The channel pairs this side's ephemeral private
  // key with the peer's public key, so the two sides build mirror channels.
  auto c = protocol::Channel::New(self.ephemeral.privateKey, peer.ephemeral.publicKey, MustID(network),
                                  MustID(selfID), MustID(peerID));
  if (!c) throw std::runtime_error("channel: " + c.error().Text());
  return std::move(*c);
}

}  // namespace corvane::server::testing
