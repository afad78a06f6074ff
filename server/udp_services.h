// The relay and the STUN service: one UDP socket each, both served by the thread that runs
// the given io_context.
//
// Relay: "CVH1" from a device with a session gets a "CVC1" whose value binds (device, nonce,
// the hello's source address, the time); a "CVA1" from that same address, within 30 seconds,
// never answered before and whose MAC verifies under the device's current relay key
// registers (device, nonce, source) and gets "CVO1". Hellos leave no state behind, so a
// flood of them naming someone else's device takes nothing from that device. A "CVR1"
// that passes every check of Sessions::Route has its inner "CVP1" sent, unchanged, to the
// receiver's registered address. Anything else is dropped without a word.
// STUN: Binding Requests get the source address as XOR-MAPPED-ADDRESS.
#pragma once

#include <atomic>
#include <functional>
#include <deque>
#include <set>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "protocol/relay.h"
#include "server/clock.h"
#include "server/sessions.h"

namespace corvane::server {

class Relay {
 public:
  // Called on the relay's thread after a registration that changed a device's endpoint.
  using OnRegistered = std::function<void(const ID& network)>;

  Relay(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& at, Sessions& sessions, Clock clock,
        OnRegistered onRegistered);
  uint16_t Port() const;
  void Start();

  // Counters for the log and the load test; read from any thread.
  struct Counters {
    uint64_t Forwarded = 0, Dropped = 0, Registrations = 0;
  };
  Counters Stats() const;

 private:
  // The issue time (seconds, big-endian) and 24 bytes of HMAC under secret_ over it, the
  // device, the nonce and the address the challenge goes to.
  std::optional<protocol::ChallengeValue> challengeValue(int64_t issued, const ID& device,
                                                         const protocol::Nonce& nonce, const Addr4& to) const;
  // True once for a value issued to this device, nonce and address within the lifetime.
  bool takeChallenge(const protocol::AnswerMsg& a, const Addr4& from, TimePoint now);
  void receive();
  void handle(ByteView d, const Addr4& from);
  void send(ByteView d, const Addr4& to);

  boost::asio::ip::udp::socket socket_;
  Sessions& sessions_;
  Clock clock_;
  OnRegistered onRegistered_;
  std::array<uint8_t, 2048> buffer_{};
  boost::asio::ip::udp::endpoint from_;
  std::optional<crypto::HMACSHA256Key> secret_;  // a random key of this process
  // Values already answered, oldest first; only the relay's thread touches them. An entry
  // comes only from an answer sent from the address its challenge went to.
  std::set<protocol::ChallengeValue> answered_;
  std::deque<std::pair<int64_t, protocol::ChallengeValue>> answeredOrder_;
  std::atomic<uint64_t> forwarded_{0}, dropped_{0}, registrations_{0};
};

class STUNService {
 public:
  STUNService(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& at);
  uint16_t Port() const;
  void Start();

 private:
  void receive();
  boost::asio::ip::udp::socket socket_;
  std::array<uint8_t, 1500> buffer_{};
  boost::asio::ip::udp::endpoint from_;
};

}  // namespace corvane::server
