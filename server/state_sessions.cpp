// Tunnel sessions: challenge, start, heartbeat, end.
#include "server/addr.h"
#include "server/state.h"
#include "server/state_rows.h"
#include "server/state_util.h"

namespace corvane::server {
namespace {

// The device in the path must be the caller's own.
Result<ID> ownDevice(const Caller& c, std::string_view device) {
  auto id = protocol::ParseID(device);
  if (!id || *id != c.Device) return Refuse(403, "Нет доступа к этому устройству");
  return *id;
}

}  // namespace

// Issues a challenge bound to the label "session|<device>" for the caller's own device;
// StartSession must present it under the same label.
Result<json> State::SessionChallenge(const Caller& c, std::string_view device) {
  auto id = ownDevice(c, device);
  if (!id) return std::unexpected(id.error());
  auto ch = challenges_.Issue("session|" + id->String());
  if (!ch) return std::unexpected(ch.error());
  return json{{"challenge", *ch}};
}

Result<json> State::StartSession(const Caller& c, std::string_view device, const json& body) {
  auto self = ownDevice(c, device);
  if (!self) return std::unexpected(self.error());
  auto networkText = TextMember(body, "network_id");
  auto challenge = TextMember(body, "challenge");
  auto signature = TextMember(body, "signature");
  auto ephemeral = TextMember(body, "ephemeral_key");
  auto local = TextMember(body, "local_endpoint");
  for (auto* r : {&networkText, &challenge, &signature, &ephemeral, &local})
    if (!*r) return std::unexpected(r->error());
  auto network = protocol::ParseID(*networkText);
  if (!network) return Refuse(400, "Некорректный идентификатор сети");
  // The ephemeral key must decode from standard Base64 to exactly 32 bytes. The local endpoint may
  // be empty; otherwise it must be an endpoint literal.
  if (!IsKey(*ephemeral, 32)) return Refuse(400, "Некорректный ключ сеанса");
  if (!local->empty() && !IsEndpointLiteral(*local)) return Refuse(400, "Некорректный локальный адрес");
  // The label ties the challenge to this device, so a challenge issued for another device is
  // refused.
  if (!challenges_.Take(*challenge, "session|" + self->String()))
    return Refuse(400, "Запрос сеанса устарел, запросите новый");

  // Under the Change the membership is read fresh, and only an approved, unblocked member may
  // start a session.
  Change change(*this);
  auto n = existingNetwork(*network);
  if (!n) return std::unexpected(n.error());
  auto m = findMember(*network, *self);
  if (!m) return std::unexpected(m.error());
  if (!*m) return Refuse(403, "Устройство не состоит в этой сети");
  if ((*m)->Blocked) return Refuse(403, "Доступ к сети заблокирован владельцем");
  if ((*m)->Status != "approved") return Refuse(403, "Заявка ещё не одобрена владельцем сети");

  // Verified exactly as the other members will verify it: canonical IDs, the rest as sent.
  std::string announcement = "Corvane session|" + *challenge + "|" + self->String() + "|" + network->String() + "|" +
                             *ephemeral + "|" + *local;
  // Reads the device's stored public key. A missing devices row for an authenticated caller is
  // treated as an internal failure, not a refusal.
  auto key = [&]() -> Result<Bytes> {
    auto st = db_.Prepare("SELECT public_key FROM devices WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, self->String());
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail("database: device missing");
    return Base64Decode(st->Text(0));
  }();
  if (!key) return std::unexpected(key.error());
  auto sig = Base64Decode(*signature);
  // The signature must decode to 64 bytes and verify under that key over the announcement text.
  if (!sig || sig->size() != 64 || !crypto::Ed25519Verify(*key, AsBytes(announcement), *sig))
    return Refuse(400, "Неверная подпись сеанса");

  Session s;
  s.Device = *self;
  s.Network = *network;
  // The generation is a fresh random token that Heartbeat and EndSession must echo back, which is
  // how they tell the current session from an older one of the same device.
  auto generation = RandomText(16);
  if (!generation) return std::unexpected(generation.error());
  s.Generation = *generation;
  // The relay key is random for each session; the MAC is built from it once and shared by pointer.
  if (auto st = crypto::RandomBytes(s.RelayKey); !st) return std::unexpected(st.error());
  auto mac = protocol::RelayMAC::New(s.RelayKey);
  if (!mac) return std::unexpected(mac.error());
  s.MAC = std::make_shared<const protocol::RelayMAC>(std::move(*mac));
  s.EphemeralKey = *ephemeral;
  s.Signature = *signature;
  s.Challenge = *challenge;
  s.LocalEndpoint = *local;
  s.Started = s.LastHeartbeat = clock_();

  model::TunnelSession answer;
  answer.RelayAddress = settings_.RelayAddress;
  answer.STUNAddress = settings_.STUNAddress;
  answer.RelayKey = Base64Encode(s.RelayKey, Base64Alphabet::URL);
  answer.Generation = s.Generation;
  auto view = networkFor(*n, *m);
  if (!view) return std::unexpected(view.error());
  answer.Network = std::move(*view);
  if (auto st = touchDevice(*self); !st) return std::unexpected(st.error());

  // Replace installs the new session and reports the network of any session it displaced. The
  // peers are read only after the new session is in place.
  auto previous = sessions_.Replace(std::move(s));
  auto peers = peersOf(*network, *self);
  if (!peers) return std::unexpected(peers.error());
  answer.Peers = std::move(*peers);

  // When the device moves, both networks are told: a session in A followed by one in B tells B and
  // A, and a restart in the same network tells it once.
  std::vector<ID> changed{*network};
  if (previous && *previous != *network) changed.push_back(*previous);
  for (const ID& id : changed)
    if (auto st = change.Tell(id); !st) return std::unexpected(st.error());
  if (auto st = change.Commit(); !st) return std::unexpected(st.error());
  return model::ToJSON(answer);
}

Result<json> State::Heartbeat(const Caller& c, std::string_view device, const json& body) {
  auto self = ownDevice(c, device);
  if (!self) return std::unexpected(self.error());
  auto generation = TextMember(body, "generation");
  if (!generation) return std::unexpected(generation.error());

  Change change(*this);
  ID network;
  // network is used only for the outcomes that pass the two refusals below.
  auto beat = sessions_.Heartbeat(*self, *generation, &network);
  if (beat == Sessions::Beat::Stale) return Refuse(409, "Сеанс устарел, подключитесь заново");
  const char* revoked = "Устройство больше не допущено к сети";
  if (beat == Sessions::Beat::Revoked) return Refuse(403, revoked);
  // The session stands only on a membership that still holds.
  auto m = findMember(network, *self);
  if (!m) return std::unexpected(m.error());
  // A membership that is gone, blocked or no longer approved ends the session here and refuses the
  // heartbeat.
  if (!*m || (*m)->Blocked || (*m)->Status != "approved") {
    sessions_.Revoke(*self, network);
    return Refuse(403, revoked);
  }
  if (auto st = touchDevice(*self); !st) return std::unexpected(st.error());
  // Only a Revived beat queues a notice; an ordinary beat commits just the device touch.
  if (beat == Sessions::Beat::Revived)
    if (auto st = change.Tell(network); !st) return std::unexpected(st.error());
  if (auto st = change.Commit(); !st) return std::unexpected(st.error());
  return json::object();
}

Result<json> State::EndSession(const Caller& c, std::string_view device, const json& body) {
  auto self = ownDevice(c, device);
  if (!self) return std::unexpected(self.error());
  auto generation = TextMember(body, "generation");
  if (!generation) return std::unexpected(generation.error());
  Change change(*this);
  // Any empty result from End gets the same 409 as a stale heartbeat.
  auto network = sessions_.End(*self, *generation);
  if (!network) return Refuse(409, "Сеанс устарел, подключитесь заново");
  // The network the session was in is told once Commit succeeds.
  if (auto st = change.Tell(*network); !st) return std::unexpected(st.error());
  if (auto st = change.Commit(); !st) return std::unexpected(st.error());
  return json::object();
}

}  // namespace corvane::server
