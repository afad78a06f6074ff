#include "server/udp_services.h"

#include <sys/socket.h>

#include "base/log.h"
#include "protocol/stun.h"

namespace corvane::server {

namespace net = boost::asio;
using net::ip::udp;

namespace {

constexpr std::chrono::seconds kChallengeLifetime{30};
constexpr size_t kPendingPerDevice = 4;

std::optional<Addr4> addr4(const udp::endpoint& e) {
  if (!e.address().is_v4()) return std::nullopt;
  return Addr4{e.address().to_v4().to_bytes(), e.port()};
}

udp::endpoint endpoint(const Addr4& a) { return {net::ip::address_v4(a.IP), a.Port}; }

}  // namespace

Relay::Relay(net::io_context& io, const udp::endpoint& at, Sessions& sessions, Clock clock, OnRegistered onRegistered)
    : socket_(io, at), sessions_(sessions), clock_(std::move(clock)), onRegistered_(std::move(onRegistered)) {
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

void Relay::handle(ByteView d, const Addr4& from) {
  TimePoint now = clock_();
  if (now - lastPrune_ > kChallengeLifetime) {
    lastPrune_ = now;
    for (auto it = pending_.begin(); it != pending_.end();) {
      std::erase_if(it->second, [&](const Pending& p) { return p.expires < now; });
      it = it->second.empty() ? pending_.erase(it) : std::next(it);
    }
  }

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
    Pending p{hello->SessionNonce, {}, now + kChallengeLifetime};
    if (!crypto::RandomBytes(p.value)) return;
    auto& list = pending_[hello->Device];
    std::erase_if(list, [&](const Pending& q) { return q.expires < now || q.nonce == p.nonce; });
    if (list.size() >= kPendingPerDevice) list.erase(list.begin());
    list.push_back(p);
    auto challenge = protocol::Challenge(hello->Device, p.nonce, p.value);
    send(challenge, from);
    return;
  }

  if (auto answer = protocol::ParseAnswer(d)) {
    auto it = pending_.find(answer->Device);
    if (it == pending_.end()) {
      dropped_++;
      return;
    }
    auto& list = it->second;
    auto match = std::find_if(list.begin(), list.end(), [&](const Pending& p) {
      return p.nonce == answer->SessionNonce && p.value == answer->Value && p.expires >= now;
    });
    if (match == list.end()) {
      dropped_++;
      return;
    }
    list.erase(match);  // single use, whatever the MAC says
    auto reg = sessions_.Register(d, *answer, from);
    if (!reg) {
      dropped_++;
      return;
    }
    send(protocol::Confirm(answer->Device, answer->SessionNonce, reg->Key), from);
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
