// The relay and the STUN service: one UDP socket each, both served by the thread that runs
// the given io_context.
//
// Relay: "CVH1" from a device with a session gets a "CVC1" with a fresh value bound to
// (device, nonce); a "CVA1" that names a pending value and whose MAC verifies under the
// device's current relay key registers (device, nonce, source) and gets "CVO1"; a "CVR1"
// that passes every check of Sessions::Route has its inner "CVP1" sent, unchanged, to the
// receiver's registered address. Anything else is dropped without a word.
// STUN: Binding Requests get the source address as XOR-MAPPED-ADDRESS.
#pragma once

#include <atomic>
#include <functional>
#include <map>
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
  struct Pending {
    protocol::Nonce nonce;
    protocol::ChallengeValue value;
    TimePoint expires;
  };
  void receive();
  void handle(ByteView d, const Addr4& from);
  void send(ByteView d, const Addr4& to);

  boost::asio::ip::udp::socket socket_;
  Sessions& sessions_;
  Clock clock_;
  OnRegistered onRegistered_;
  std::array<uint8_t, 2048> buffer_{};
  boost::asio::ip::udp::endpoint from_;
  // Only the relay's thread touches pending_.
  std::map<ID, std::vector<Pending>> pending_;
  TimePoint lastPrune_{};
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
