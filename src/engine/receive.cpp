/*
 * Runs the receive task, which reads up to 16 datagrams per wake-up from the one UDP socket.
 * Datagrams from the relay or STUN address go to receiveService first. There a relay challenge is
 * answered, a relay confirm marks the relay ready and wakes maintenance, and a STUN answer sets
 * the external address. Anything else with a valid protocol header goes, under mu, to
 * handlePeerDatagram, which opens it on the sender's channel. Data is then written to the adapter,
 * probes are answered by the path they came from, and probe replies matched to the latest probe
 * set the latency and direct address.
 */
#include <algorithm>
#include <array>
#include <vector>

#include "engine/engine.h"
#include "engine/internal.h"

namespace corvane::engine {
namespace {

// One slot per datagram, 1600 bytes each.
constexpr size_t kReceiveBuffer = 1600;

int64_t millisSince(TimePoint then, TimePoint now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

}  // namespace

void Engine::receive() {
  // The datagrams that one wake-up finds waiting are handled together; peer datagrams that
  // follow each other share one hold of mu.
  constexpr size_t kBatch = 16;
  std::vector<uint8_t> storage(kBatch * kReceiveBuffer);
  std::array<std::span<uint8_t>, kBatch> bufs;
  for (size_t i = 0; i < kBatch; i++) bufs[i] = std::span(storage).subspan(i * kReceiveBuffer, kReceiveBuffer);
  std::array<size_t, kBatch> sizes{};
  std::array<UDPAddress, kBatch> senders;
  for (;;) {
    auto n = conn->ReceiveBatch(bufs, sizes, senders);
    if (!n) return;
    // mu stays held across consecutive peer datagrams. It is released before service handling,
    // because receiveService takes mu itself.
    std::unique_lock lk(mu, std::defer_lock);
    for (size_t i = 0; i < *n; i++) {
      if (sizes[i] == 0) continue;
      ByteView d(bufs[i].data(), sizes[i]);
      const UDPAddress& from = senders[i];
      const bool fromRelay = from == relay;
      if (fromRelay || from == stun) {
        if (lk.owns_lock()) lk.unlock();
        // Relayed peer traffic also arrives from the relay address, so a datagram that is not a
        // service message falls through to peer handling.
        if (receiveService(d, from, fromRelay)) continue;
      }
      auto header = protocol::Parse(d);
      if (!header) continue;
      if (!lk.owns_lock()) {
        LockBriefly(mu);
        lk = std::unique_lock(mu, std::adopt_lock);
      }
      handlePeerDatagram(d, header->From, from, fromRelay);
    }
  }
}

bool Engine::receiveService(ByteView d, const UDPAddress& from, bool fromRelay) {
  // The challenge must have the exact size and be addressed to this device with this session's
  // nonce.
  if (fromRelay && d.size() == protocol::kChallengeSize && protocol::IsChallengeFor(d, self, nonce)) {
    if (auto answer = relayMAC->Answer(d.first<protocol::kChallengeSize>())) conn->SendTo(*answer, relay);
    return true;
  }
  if (fromRelay && d.size() == protocol::kConfirmSize && relayMAC->IsConfirmFor(d, self, nonce)) {
    {
      std::lock_guard lk(mu);
      relayReady = true;
    }
    signalWake();
    return true;
  }
  if (from == stun && stun::Is(d)) {
    stun::TransactionID tid;
    {
      std::lock_guard lk(mu);
      // The ID is copied and mu released before parsing. A later hello replaces the ID, so answers
      // to older requests are refused.
      tid = stunTransaction;
    }
    if (auto mapped = stun::ParseResponse(d, tid)) {
      std::lock_guard lk(mu);
      external = mapped->String();
    }
    return true;
  }
  return false;
}

void Engine::handlePeerDatagram(ByteView d, const protocol::ID& sender, const UDPAddress& from, bool fromRelay) {
  auto it = peers.find(sender);
  // Datagrams from unknown senders, or ones failing to open on the channel, are dropped silently.
  if (it == peers.end()) return;
  peer& p = *it->second;
  auto opened = p.channel->Open(d);
  if (!opened) return;
  const Bytes& payload = opened->payload;
  const TimePoint now = clock->Now();

  switch (opened->header.Kind) {
    case protocol::KindData: {
      auto ip = protocol::IPv4(payload);
      // A data packet must carry the peer's own virtual IP as source and this device's as
      // destination. Otherwise it is dropped without updating the direct path.
      if (!ip || !p.ip || ip->Source != *p.ip || !ownIP || ip->Destination != *ownIP) return;
      if (!fromRelay) {
        p.direct = from;
        p.lastDirect = now;
      }
      (void)adapter->Write(payload);
      return;
    }
    case protocol::KindProbe: {
      auto reply = p.channel->Seal(protocol::KindProbeReply, payload);
      if (!reply) return;
      // The reply goes back the way the probe arrived.
      if (fromRelay)
        sendRelay(*reply);
      else
        conn->SendTo(*reply, from);
      return;
    }
    case protocol::KindProbeReply: {
      // The reply must equal the latest probe bytes, so replies to earlier rounds are ignored.
      if (!p.sent || payload.size() != p.probe.size() || !std::equal(payload.begin(), payload.end(), p.probe.begin()))
        return;
      if (!fromRelay) {
        p.direct = from;
        p.lastDirect = now;
        p.latency = millisSince(*p.sent, now);
      } else if (!p.lastDirect || now - *p.lastDirect >= kDirectFresh) {
        p.latency = millisSince(*p.sent, now);
      }
      return;
    }
  }
}

}  // namespace corvane::engine
