/*
 * Holds the engine's sending side. readAdapter reads bursts of packets from the adapter, matches
 * each destination to a peer's virtual IPv4 and passes it to route. route seals the packet on that
 * peer's channel and sends it to the peer's direct address while that is fresh, otherwise through
 * the relay. probePeer sends fresh random probes to each candidate address and through the relay,
 * and hello re-registers at the relay and sends a STUN request. validEndpoint filters announced
 * addresses before probing, and LockBriefly is the short spin used before blocking on mu.
 */
#include <array>
#include <chrono>
#include <map>
#include <vector>

#include "engine/engine.h"
#include "engine/internal.h"

namespace corvane::engine {

std::optional<UDPAddress> validEndpoint(const std::string& text, bool allowLoopback) {
  auto addr = ResolveUDP4(text);
  if (!addr) return std::nullopt;
  const auto& ip = addr->IP;
  bool unspecified = ip == IPv4Bytes{0, 0, 0, 0};
  bool loopback = ip[0] == 127 && !allowLoopback;
  bool linkLocal = ip[0] == 169 && ip[1] == 254;
  bool multicast = (ip[0] & 0xF0) == 224;
  if (unspecified || loopback || linkLocal || multicast || addr->Port < 1024) return std::nullopt;
  return *addr;
}

void LockBriefly(std::mutex& m) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  do {
    // Makes 32 try_lock attempts between clock reads. Once the 100 µs have passed it falls back to
    // a blocking lock.
    for (int i = 0; i < 32; i++) {
      if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  m.lock();
}

void Engine::readAdapter() {
  // A burst of packets per wake-up, routed under one hold of mu: fewer lock hand-offs with
  // the receive task when traffic flows both ways.
  constexpr size_t kBurst = 16;
  std::vector<std::array<uint8_t, protocol::kMaxIPv4>> bufs(kBurst);
  std::array<size_t, kBurst> sizes{};
  for (;;) {
    // The first read waits for a packet, and its failure ends the task. A later read that fails or
    // returns zero only ends the burst.
    auto first = adapter->Read(bufs[0]);
    if (!first) return;
    sizes[0] = *first;
    size_t count = 1;
    while (count < kBurst) {
      auto more = adapter->ReadWaiting(bufs[count]);
      if (!more || *more == 0) break;
      sizes[count++] = *more;
    }
    {
      LockBriefly(mu);
      // Adopts the lock already taken by LockBriefly, so the guard releases it.
      std::lock_guard lk(mu, std::adopt_lock);
      for (size_t i = 0; i < count; i++) {
        ByteView packet(bufs[i].data(), sizes[i]);
        auto ip = protocol::IPv4(packet);
        // Unparsable packets, and packets not sourced from this device's virtual IP, are dropped.
        // So is a packet whose destination matches no peer.
        if (!ip || !ownIP || ip->Source != *ownIP) continue;
        for (auto& [id, p] : peers) {
          if (p->ip && *p->ip == ip->Destination) {
            route(*p, protocol::KindData, packet);
            break;
          }
        }
      }
    }
    // Cancellation is checked only between bursts.
    if (ctx.Done()) return;
  }
}

void Engine::route(peer& p, uint8_t kind, ByteView payload) {
  auto sealed = p.channel->Seal(kind, payload);
  if (!sealed) {
    // On a seal failure the packet is dropped and the error is shown in status.
    errorText = "Требуется новый сеанс VPN";
    return;
  }
  // A direct path is used only if a reply or data arrived from it within the last 6 s. At 7 s the
  // packet goes through the relay.
  if (p.direct && p.lastDirect && clock->Now() - *p.lastDirect < kDirectFresh)
    conn->SendTo(*sealed, *p.direct);
  else
    sendRelay(*sealed);
}

void Engine::sendRelay(ByteView datagram) {
  // Relayed frames are dropped until the relay confirms registration. The sequence number advances
  // before wrapping, so each attempt uses a new number.
  if (!relayReady) return;
  relaySequence++;
  if (auto frame = relayMAC->WrapRelay(relaySequence, datagram, self)) conn->SendTo(*frame, relay);
}

void Engine::probePeer(peer& p) {
  (void)crypto::RandomBytes(p.probe);
  p.sent = clock->Now();
  // Keyed by address text, so the same address seen as Endpoint, LocalEndpoint and current direct
  // is probed only once.
  std::map<std::string, UDPAddress> candidates;
  for (const std::string* text : {&p.info.Endpoint, &p.info.LocalEndpoint})
    if (auto addr = validEndpoint(*text, options.probeLoopback)) candidates.emplace(addr->String(), *addr);
  if (p.direct) candidates.emplace(p.direct->String(), *p.direct);
  for (const auto& [text, addr] : candidates)
    if (auto sealed = p.channel->Seal(protocol::KindProbe, p.probe)) conn->SendTo(*sealed, addr);
  if (auto sealed = p.channel->Seal(protocol::KindProbe, p.probe)) sendRelay(*sealed);
}

void Engine::hello() {
  conn->SendTo(protocol::Hello(self, nonce), relay);
  auto request = stun::Request();
  if (!request) return;
  {
    std::lock_guard lk(mu);
    // Stores the request's transaction ID under mu so that receiveService accepts only the answer
    // to this latest request.
    std::copy(request->begin() + stun::kOffsetTransaction, request->begin() + stun::kHeaderSize,
              stunTransaction.begin());
  }
  conn->SendTo(*request, stun);
}

}  // namespace corvane::engine
