/*
 * Rebuilds the peer table from a member list, holding mu throughout. A member is used only if it
 * is another approved, online device with a parsable ID and a 32-byte public key. Its session
 * announcement signature must verify, and its key must pass pinning. Channels are kept under
 * "ID|ephemeral key" and reused across syncs, so a peer keeps its channel state until it announces
 * a new ephemeral key. Members that are skipped drop out of the peer table, but their channels
 * stay, because this code only adds entries.
 */
#include "engine/engine.h"
#include "engine/internal.h"

namespace corvane::engine {
namespace {

// Limit on entries in channels over the engine's life, since rotated keys add new entries.
constexpr size_t kMaxChannels = 8192;

}  // namespace

corvane::Status Engine::update(const std::vector<model::Peer>& members) {
  std::lock_guard lk(mu);
  std::map<protocol::ID, peer*> table;
  std::vector<std::string> errors;
  const std::string selfText = self.String(), networkText = network.String();

  for (const model::Peer& m : members) {
    if (m.ID == selfText || !m.Online || m.Status != "approved") continue;
    auto id = protocol::ParseID(m.ID);
    if (!id) continue;
    auto publicKey = Base64Decode(m.PublicKey);
    if (!publicKey || publicKey->size() != 32) continue;

    // The signed text joins, with "|", the challenge, device ID, network, ephemeral key and local
    // endpoint in that order. Changing any of them fails verification.
    std::string announced = "Corvane session|" + m.SessionChallenge + "|" + m.ID + "|" + networkText + "|" +
                            m.EphemeralKey + "|" + m.LocalEndpoint;
    auto signature = Base64Decode(m.SessionSignature);
    if (!signature || !crypto::Ed25519Verify(*publicKey, AsBytes(announced), *signature)) {
      errors.push_back("Неверная подпись " + m.Name);
      continue;
    }
    // Pinning runs under mu, which follows the lock order mu before the store.
    if (auto pinned = api.Pin(m.ID, m.PublicKey); !pinned) {
      errors.push_back(pinned.error().Text());
      continue;
    }

    std::string key = m.ID + "|" + m.EphemeralKey;
    // Reuse refreshes the member record and its parsed IP but keeps the channel state.
    if (auto it = channels.find(key); it != channels.end()) {
      it->second->info = m;
      it->second->ip = ParseIPv4(m.IP);
      table[*id] = it->second.get();
      continue;
    }
    auto ephemeral = Base64Decode(m.EphemeralKey);
    if (!ephemeral) continue;
    auto channel = protocol::NewChannel(privateKey, *ephemeral, network, self, *id);
    if (!channel) continue;
    // Checked only when a new channel would be added. The engine is cancelled and the previous
    // peer table stays in place.
    if (channels.size() >= kMaxChannels) {
      ctx.Cancel();
      return Fail("Ротация ключей сеанса");
    }
    auto p = std::make_unique<peer>();
    p->info = m;
    p->ip = ParseIPv4(m.IP);
    p->channel = std::move(*channel);
    table[*id] = p.get();
    channels.emplace(std::move(key), std::move(p));
  }

  peers = std::move(table);
  // session.Peers keeps the full list, including the members that were skipped.
  session.Peers = members;
  // The error text is overwritten only when there are errors, joined like "a; b", so an earlier
  // text remains after a clean sync.
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    errorText = joined;
  }
  return Ok();
}

}  // namespace corvane::engine
