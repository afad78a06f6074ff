/*
 * Builds one status row per member of the session's peer list, under mu, picking each route from
 * the engine's per-peer state.
 */
#include "engine/engine.h"
#include "engine/internal.h"

namespace corvane::engine {

std::vector<PeerStatus> Engine::Status() const {
  std::lock_guard lk(mu);
  std::vector<PeerStatus> rows;
  rows.reserve(session.Peers.size());
  const std::string selfText = self.String();
  const TimePoint now = clock->Now();
  for (const model::Peer& m : session.Peers) {
    PeerStatus row{.Peer = m, .Route = m.ID == selfText ? kRouteSelf : kRouteOffline, .Latency = -1,
                   .LastError = errorText};
    // An unparsable ID looks up the default ID. Members without an entry keep the self or offline
    // route and a latency of -1.
    auto it = peers.find(protocol::ParseID(m.ID).value_or(protocol::ID{}));
    if (it != peers.end()) {
      const peer& p = *it->second;
      // Direct while lastDirect is younger than kDirectFresh, otherwise relay once it is ready,
      // else connecting.
      if (p.lastDirect && now - *p.lastDirect < kDirectFresh) {
        row.Route = kRouteDirect;
        row.Latency = p.latency;
      } else if (relayReady) {
        row.Route = kRouteRelay;
        row.Latency = p.latency;
      } else {
        row.Route = kRouteConnecting;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvane::engine
