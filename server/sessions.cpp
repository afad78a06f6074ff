/*
 * Holds the in-memory session table, one entry per device, shared by the HTTP side and the relay
 * thread. Heartbeat and End act only when the caller's generation matches the stored one. Revoke
 * drops the relay address. Register binds a verified answer to a UDP source, and Route checks
 * every relayed frame against that source. Sweep ages sessions by their last heartbeat. Each
 * method holds mu for its whole body.
 */
#include "server/sessions.h"

#include "protocol/packet.h"

namespace corvane::server {

std::string Addr4::String() const {
  return std::to_string(IP[0]) + "." + std::to_string(IP[1]) + "." + std::to_string(IP[2]) + "." +
         std::to_string(IP[3]) + ":" + std::to_string(Port);
}

std::optional<Sessions::View> Sessions::ViewOf(const ID& device, const ID& network) const {
  std::lock_guard lk(mu);
  auto it = sessions_.find(device);
  if (it == sessions_.end() || it->second.Revoked || it->second.Network != network) return std::nullopt;
  const Session& s = it->second;
  // Online turns false once the session is revoked or 90 s (kPresence) have passed since its last
  // heartbeat. Endpoint stays empty until the relay has registered an address.
  View v{s.EphemeralKey, s.Signature, s.Challenge, s.LocalEndpoint, "", live(s, clock_())};
  if (s.Registered) v.Endpoint = s.Registered->String();
  return v;
}

std::optional<ID> Sessions::Replace(Session s) {
  std::lock_guard lk(mu);
  std::optional<ID> previous;
  if (auto it = sessions_.find(s.Device); it != sessions_.end()) previous = it->second.Network;
  sessions_[s.Device] = std::move(s);
  return previous;
}

Sessions::Beat Sessions::Heartbeat(const ID& device, std::string_view generation, ID* network) {
  std::lock_guard lk(mu);
  auto it = sessions_.find(device);
  // A mismatched generation reports Stale even for a revoked session, so a client holding an older
  // generation is never told Revoked.
  if (it == sessions_.end() || it->second.Generation != generation) return Beat::Stale;
  Session& s = it->second;
  if (s.Revoked) return Beat::Revoked;
  *network = s.Network;
  bool wasShownOffline = s.ShownOffline;
  s.LastHeartbeat = clock_();
  s.ShownOffline = false;
  return wasShownOffline ? Beat::Revived : Beat::Fresh;
}

std::optional<ID> Sessions::End(const ID& device, std::string_view generation) {
  std::lock_guard lk(mu);
  auto it = sessions_.find(device);
  if (it == sessions_.end() || it->second.Generation != generation) return std::nullopt;
  ID network = it->second.Network;
  sessions_.erase(it);
  return network;
}

bool Sessions::Revoke(const ID& device, const ID& network) {
  std::lock_guard lk(mu);
  auto it = sessions_.find(device);
  if (it == sessions_.end() || it->second.Network != network || it->second.Revoked) return false;
  it->second.Revoked = true;
  // Clearing the address stops Route in both directions, because Route needs a registered sender
  // and a registered receiver.
  it->second.Registered.reset();
  return true;
}

void Sessions::RevokeNetwork(const ID& network) {
  std::lock_guard lk(mu);
  for (auto& [_, s] : sessions_) {
    if (s.Network != network) continue;
    s.Revoked = true;
    s.Registered.reset();
  }
}

std::optional<ID> Sessions::NetworkOf(const ID& device) const {
  std::lock_guard lk(mu);
  auto it = sessions_.find(device);
  if (it == sessions_.end() || it->second.Revoked) return std::nullopt;
  return it->second.Network;
}

bool Sessions::CanRegister(const ID& device) const {
  std::lock_guard lk(mu);
  auto it = sessions_.find(device);
  return it != sessions_.end() && !it->second.Revoked;
}

std::optional<Sessions::Registration> Sessions::Register(ByteView answer, const protocol::AnswerMsg& a,
                                                         const Addr4& source) {
  std::lock_guard lk(mu);
  auto it = sessions_.find(a.Device);
  if (it == sessions_.end() || it->second.Revoked) return std::nullopt;
  Session& s = it->second;
  if (!s.MAC || !s.MAC->CheckAnswer(answer)) return std::nullopt;
  // Changed is true for a first registration or for a new source, for example a client whose NAT
  // port moved.
  bool changed = !s.Registered || !(*s.Registered == source);
  s.Registered = source;
  // The relay sequence belongs to the session, not to one registration: a renewed
  // registration must not reopen numbers already used.
  s.RegisteredNonce = a.SessionNonce;
  return Registration{s.Network, s.MAC, changed};
}

std::optional<Addr4> Sessions::Route(ByteView frame, const protocol::RelayFrame& f, const Addr4& source) {
  TimePoint now = clock_();
  std::lock_guard lk(mu);
  auto from = sessions_.find(f.Sender);
  if (from == sessions_.end()) return std::nullopt;
  Session& sender = from->second;
  if (!live(sender, now) || !sender.Registered || !(*sender.Registered == source)) return std::nullopt;
  if (!sender.MAC || !sender.MAC->CheckRelay(frame)) return std::nullopt;
  // Sequences must rise strictly. With LastRelaySequence 7, frame 7 is refused, 9 passes, and a
  // late 8 is then refused. The MAC check comes first, so a forged frame cannot advance the
  // counter.
  if (f.Sequence <= sender.LastRelaySequence) return std::nullopt;
  sender.LastRelaySequence = f.Sequence;

  // The counter is already advanced at this point, so a frame that fails the inner checks still
  // uses up its number.
  auto inner = protocol::Parse(f.Payload);
  if (!inner || inner->Network != sender.Network || inner->From != f.Sender) return std::nullopt;
  auto to = sessions_.find(inner->To);
  if (to == sessions_.end() || to == from) return std::nullopt;
  const Session& receiver = to->second;
  if (!live(receiver, now) || receiver.Network != inner->Network || !receiver.Registered) return std::nullopt;
  return *receiver.Registered;
}

std::vector<ID> Sessions::Sweep() {
  TimePoint now = clock_();
  std::vector<ID> changed;
  std::lock_guard lk(mu);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = it->second;
    // A session silent for 2 h is erased, and its network is reported unless it was already shown
    // offline or revoked. A session silent for 100 s is marked offline and reported once. A
    // network appears once per affected session, so it can repeat.
    if (now - s.LastHeartbeat > kForget) {
      if (!s.Revoked && !s.ShownOffline) changed.push_back(s.Network);
      it = sessions_.erase(it);
      continue;
    }
    if (!s.Revoked && !s.ShownOffline && now - s.LastHeartbeat > kPresence) {
      s.ShownOffline = true;
      changed.push_back(s.Network);
    }
    ++it;
  }
  return changed;
}

}  // namespace corvane::server
