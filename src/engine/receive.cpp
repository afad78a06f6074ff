#include <algorithm>

#include "engine/engine.h"
#include "engine/internal.h"

namespace corvane::engine {
namespace {

constexpr size_t kReceiveBuffer = 1600;

int64_t millisSince(TimePoint then, TimePoint now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

}  // namespace

void Engine::receive() {
  std::array<uint8_t, kReceiveBuffer> buf;
  UDPAddress from;
  for (;;) {
    auto n = conn->Receive(buf, from);
    if (!n) return;
    ByteView d(buf.data(), *n);
    const bool fromRelay = from == relay;

    if (fromRelay && d.size() == protocol::kChallengeSize && protocol::IsChallengeFor(d, self, nonce)) {
      if (auto answer = relayMAC->Answer(d.first<protocol::kChallengeSize>())) conn->SendTo(*answer, relay);
      continue;
    }
    if (fromRelay && d.size() == protocol::kConfirmSize && relayMAC->IsConfirmFor(d, self, nonce)) {
      {
        std::lock_guard lk(mu);
        relayReady = true;
      }
      signalWake();
      continue;
    }
    if (from == stun && stun::Is(d)) {
      stun::TransactionID tid;
      {
        std::lock_guard lk(mu);
        tid = stunTransaction;
      }
      if (auto mapped = stun::ParseResponse(d, tid)) {
        std::lock_guard lk(mu);
        external = mapped->String();
      }
      continue;
    }
    auto header = protocol::Parse(d);
    if (!header) continue;
    std::lock_guard lk(mu);
    handlePeerDatagram(d, header->From, from, fromRelay);
  }
}

void Engine::handlePeerDatagram(ByteView d, const protocol::ID& sender, const UDPAddress& from, bool fromRelay) {
  auto it = peers.find(sender);
  if (it == peers.end()) return;
  peer& p = *it->second;
  auto opened = p.channel->Open(d);
  if (!opened) return;
  const Bytes& payload = opened->payload;
  const TimePoint now = clock->Now();

  switch (opened->header.Kind) {
    case protocol::KindData: {
      auto ip = protocol::IPv4(payload);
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
      if (fromRelay)
        sendRelay(*reply);
      else
        conn->SendTo(*reply, from);
      return;
    }
    case protocol::KindProbeReply: {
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
