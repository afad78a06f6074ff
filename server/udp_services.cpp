#include "server/udp_services.h"

#include <sys/socket.h>

#include "base/log.h"
#include "protocol/stun.h"
#include "server/passwords.h"

namespace corvane::server {

namespace net = boost::asio;
using net::ip::udp;

namespace {

constexpr int64_t kChallengeLifetime = 30;  // seconds
// Bounds the answered values kept; legitimate registrations come nowhere near it.
constexpr size_t kMaxAnswered = 65536;

std::optional<Addr4> addr4(const udp::endpoint& e) {
  if (!e.address().is_v4()) return std::nullopt;
  return Addr4{e.address().to_v4().to_bytes(), e.port()};
}

udp::endpoint endpoint(const Addr4& a) { return {net::ip::address_v4(a.IP), a.Port}; }

}  // namespace

Relay::Relay(net::io_context& io, const udp::endpoint& at, Sessions& sessions, Clock clock, OnRegistered onRegistered)
    : socket_(io, at), sessions_(sessions), clock_(std::move(clock)), onRegistered_(std::move(onRegistered)) {
  crypto::Key32 key{};
  if (auto st = crypto::RandomBytes(key); !st) throw std::runtime_error(st.error().Text());
  auto mac = crypto::HMACSHA256Key::New(key);
  if (!mac) throw std::runtime_error(mac.error().Text());
  secret_ = std::move(*mac);
  // Bursts from many devices arrive while one datagram is being checked. Beyond the
  // system's rmem_max only a privileged process gets the size it asks for.
  int size = 4 << 20;
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    boost::system::error_code ec;
    socket_.set_option(net::socket_base::receive_buffer_size(size), ec);
  }
}

uint16_t Relay::Port() const { return socket_.local_endpoint().port(); }

void Relay::Start() { receive(); }

Relay::Counters Relay::Stats() const { return {forwarded_.load(), dropped_.load(), registrations_.load()}; }

void Relay::receive() {
  socket_.async_receive_from(net::buffer(buffer_), from_, [this](boost::system::error_code ec, size_t n) {
    if (ec == net::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) {
      if (auto from = addr4(from_)) handle(ByteView(buffer_.data(), n), *from);
    }
    receive();
  });
}

void Relay::send(ByteView d, const Addr4& to) {
  boost::system::error_code ec;
  socket_.send_to(net::buffer(d.data(), d.size()), endpoint(to), 0, ec);
}

std::optional<protocol::ChallengeValue> Relay::challengeValue(int64_t issued, const ID& device,
                                                              const protocol::Nonce& nonce, const Addr4& to) const {
  std::array<uint8_t, 8 + protocol::kIDSize + protocol::kNonceSize + 6> data{};
  uint8_t* p = data.data();
  protocol::WriteBE64(p, static_cast<uint64_t>(issued));
  p = std::copy(device.bytes.begin(), device.bytes.end(), p + 8);
  p = std::copy(nonce.begin(), nonce.end(), p);
  p = std::copy(to.IP.begin(), to.IP.end(), p);
  p[0] = static_cast<uint8_t>(to.Port >> 8);
  p[1] = static_cast<uint8_t>(to.Port);
  auto mac = secret_->Sum(data);
  if (!mac) return std::nullopt;
  protocol::ChallengeValue v{};
  std::copy_n(data.begin(), 8, v.begin());
  std::copy_n(mac->begin(), v.size() - 8, v.begin() + 8);
  return v;
}

bool Relay::takeChallenge(const protocol::AnswerMsg& a, const Addr4& from, TimePoint now) {
  int64_t t = UnixSeconds(now);
  while (!answeredOrder_.empty() &&
         (answeredOrder_.front().first < t - kChallengeLifetime || answeredOrder_.size() > kMaxAnswered)) {
    answered_.erase(answeredOrder_.front().second);
    answeredOrder_.pop_front();
  }
  auto issued = static_cast<int64_t>(protocol::ReadBE64(a.Value.data()));
  if (issued > t || issued < t - kChallengeLifetime) return false;
  // Recomputed for the address the answer came from: an answer from anywhere else fails here.
  auto want = challengeValue(issued, a.Device, a.SessionNonce, from);
  if (!want || !ConstantTimeEqual(*want, a.Value)) return false;
  // Single use, whatever the answer's MAC turns out to be.
  if (!answered_.insert(a.Value).second) return false;
  answeredOrder_.emplace_back(issued, a.Value);
  return true;
}

void Relay::handle(ByteView d, const Addr4& from) {
  TimePoint now = clock_();

  if (auto frame = protocol::ParseRelay(d)) {
    if (auto to = sessions_.Route(d, *frame, from)) {
      send(frame->Payload, *to);
      forwarded_++;
    } else {
      dropped_++;
    }
    return;
  }

  if (auto hello = protocol::ParseHello(d)) {
    // Only devices with a session can ever answer, so only they get challenges.
    if (!sessions_.CanRegister(hello->Device)) {
      dropped_++;
      return;
    }
    auto value = challengeValue(UnixSeconds(now), hello->Device, hello->SessionNonce, from);
    if (!value) return;
    send(protocol::Challenge(hello->Device, hello->SessionNonce, *value), from);
    return;
  }

  if (auto answer = protocol::ParseAnswer(d)) {
    if (!takeChallenge(*answer, from, now)) {
      dropped_++;
      return;
    }
    auto reg = sessions_.Register(d, *answer, from);
    if (!reg) {
      dropped_++;
      return;
    }
    auto confirm = reg->MAC->Confirm(answer->Device, answer->SessionNonce);
    if (!confirm) return;
    send(*confirm, from);
    registrations_++;
    log::Info("relay_registered", {{"device", answer->Device.String()}, {"endpoint", from.String()}});
    if (reg->Changed && onRegistered_) onRegistered_(reg->Network);
    return;
  }
  dropped_++;
}

STUNService::STUNService(net::io_context& io, const udp::endpoint& at) : socket_(io, at) {}

uint16_t STUNService::Port() const { return socket_.local_endpoint().port(); }

void STUNService::Start() { receive(); }

void STUNService::receive() {
  socket_.async_receive_from(net::buffer(buffer_), from_, [this](boost::system::error_code ec, size_t n) {
    if (ec == net::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) {
      auto tid = stun::ParseRequest(ByteView(buffer_.data(), n));
      auto from = addr4(from_);
      if (tid && from) {
        Bytes answer = stun::Response(*tid, stun::MappedAddress{from->IP, from->Port});
        boost::system::error_code sendError;
        socket_.send_to(net::buffer(answer), from_, 0, sendError);
      }
    }
    receive();
  });
}

}  // namespace corvane::server
