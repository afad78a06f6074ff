// Networks, membership and invitations.
#include <set>
#include <span>

#include "base/log.h"

#include "server/passwords.h"
#include "server/state.h"
#include "server/state_rows.h"
#include "server/state_util.h"
#include "server/text.h"

namespace corvane::server {
namespace {

constexpr int64_t kMaxHost = 254;
constexpr const char* kNoNetwork = "Сеть не найдена";
constexpr const char* kNoAccess = "Нет доступа к сети";
constexpr const char* kBlocked = "Доступ к сети заблокирован владельцем";
constexpr const char* kWrongPassword = "Неверный пароль сети";


// The body's device_id must name the caller's own device.
Status ownDeviceID(const Caller& c, const json& body) {
  // A missing or null device_id reads as an empty string, which fails ParseID and is refused with
  // 403 like a device that is not the caller's.
  auto d = TextMember(body, "device_id");
  if (!d) return std::unexpected(d.error());
  auto id = protocol::ParseID(*d);
  if (!id || *id != c.Device) return Refuse(403, "Нет доступа к этому устройству");
  return Ok();
}

}  // namespace

// Lists the peers of a network for an approved, unblocked member; a malformed ID gets the same 403
// as a network the device may not see.
Result<json> State::Members(const Caller& c, std::string_view network) {
  auto id = protocol::ParseID(network);
  if (!id) return Refuse(403, kNoAccess);
  std::lock_guard lk(mu);
  // A network the device cannot see looks the same whether or not it exists.
  auto m = findMember(*id, c.Device);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->Blocked || (*m)->Status != "approved") return Refuse(403, kNoAccess);
  // No device is passed as the second argument here, whereas StartSession passes its own device.
  auto peers = peersOf(*id, std::nullopt);
  if (!peers) return std::unexpected(peers.error());
  return model::ToJSON(*peers);
}

// Builds one view per network that the calling device has a members row in, in rowid order, which
// is the order the rows were inserted.
Result<json> State::NetworkState(const Caller& c, std::string_view deviceID) {
  auto id = protocol::ParseID(deviceID);
  if (!id || *id != c.Device) return Refuse(403, "Нет доступа к этому устройству");
  std::lock_guard lk(mu);
  auto st = db_.Prepare("SELECT network_id FROM members WHERE device_id = ?1 ORDER BY rowid");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, id->String());
  // All IDs are collected first, so this statement is stepped to its end before findNetwork and
  // findMember run their own queries.
  std::vector<ID> networks;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto n = protocol::ParseID(st->Text(0));
    if (!n) return std::unexpected(n.error());
    networks.push_back(*n);
  }
  std::vector<model::NetworkView> views;
  for (const ID& network : networks) {
    auto n = findNetwork(network);
    auto m = findMember(network, c.Device);
    if (!n) return std::unexpected(n.error());
    if (!m) return std::unexpected(m.error());
    // A network or membership that no longer resolves is skipped rather than failing the whole
    // list.
    if (!*n || !*m) continue;
    model::NetworkView v;
    auto net = networkFor(**n, *m);
    if (!net) return std::unexpected(net.error());
    v.Network = std::move(*net);
    // Pending and blocked devices see their network, not its members.
    if (!(*m)->Blocked && (*m)->Status == "approved") {
      auto peers = peersOf(network, std::nullopt);
      if (!peers) return std::unexpected(peers.error());
      v.Peers = std::move(*peers);
    }
    views.push_back(std::move(v));
  }
  return model::ToJSON(views);
}

// Creation runs in phases: unlocked input checks, a brief locked quota check, the slow password
// hash with no lock held, then a Change that repeats the quota check and checks the name before
// inserting.
Result<json> State::CreateNetwork(const Caller& c, const json& body) {
  if (auto st = ownDeviceID(c, body); !st) return std::unexpected(st.error());
  auto rawName = TextMember(body, "name");
  auto password = TextMember(body, "password");
  auto mode = TextMember(body, "mode");
  auto maxMembers = IntMember(body, "max_members");
  for (auto* r : {&rawName, &password, &mode})
    if (!*r) return std::unexpected(r->error());
  if (!maxMembers) return std::unexpected(maxMembers.error());
  std::string name = TrimSpace(*rawName);
  // Length is counted in UTF-8 bytes after trimming. One Cyrillic letter is two bytes and already
  // meets the minimum of 2, while 40 Cyrillic letters reach the maximum of 80.
  if (name.size() < 2 || name.size() > 80 || !IsShowable(name))
    return Refuse(400, "Имя сети: 2–80 байт, без управляющих символов и символов смены направления текста");
  // Joining names a network by its ID or its name; a name that reads as an ID would be ambiguous.
  if (protocol::ParseID(name)) return Refuse(400, "Имя сети не может быть идентификатором");
  if (*mode != "password" && *mode != "invite") return Refuse(400, "Режим сети: password или invite");
  // An absent or null max_members reads as 0 and becomes the default of 32. An explicit value must
  // lie in 2..254, the range of host numbers a member can be given.
  int64_t limit = *maxMembers == 0 ? 32 : *maxMembers;
  if (limit < 2 || limit > kMaxHost) return Refuse(400, "Число участников: от 2 до 254");
  // The 12-byte minimum applies only in password mode; in invite mode the password member is
  // ignored and the stored hash stays empty.
  if (*mode == "password" && password->size() < 12) return Refuse(400, "Пароль сети: не короче 12 байт");
  {
    // Looked at before the slow hashing too, so a device at its limit costs nothing.
    std::lock_guard lk(mu);
    if (auto st = networkQuota(c); !st) return std::unexpected(st.error());
  }
  std::string hash;
  if (*mode == "password") {
    auto h = HashPassword(*password);
    if (!h) return std::unexpected(h.error());
    hash = std::move(*h);
  }
  auto id = NewID();
  if (!id) return std::unexpected(id.error());

  // From here mu is held and a transaction is open, so every early return below rolls back.
  Change change(*this);
  // The quota is checked again because the lock was released during hashing, and another request
  // may have created a network or taken the name in the meantime.
  if (auto st = networkQuota(c); !st) return std::unexpected(st.error());
  auto existing = findNetworkByName(name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return Refuse(409, "Сеть с таким именем уже существует");
  std::set<int64_t> used;
  {
    auto st = db_.Prepare("SELECT subnet_base FROM networks");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      used.insert(st->Int(0));
    }
  }
  std::optional<uint32_t> subnet;
  const SubnetPool& pool = settings_.Subnets;
  // Takes the first pool subnet, in pool order, that no network row uses. If the first two are
  // taken and the third is free, the third is chosen; a full pool gives 409.
  for (size_t i = 0; i < pool.Count() && !subnet; i++)
    if (!used.count(pool.Subnet(i))) subnet = pool.Subnet(i);
  if (!subnet) return Refuse(409, "Свободные подсети закончились");

  int64_t now = UnixSeconds(clock_());
  auto st = db_.Prepare(
      "INSERT INTO networks (id, name, description, owner_id, subnet_base, mode, password, max_members, created) "
      "VALUES (?1, ?2, '', ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) return std::unexpected(st.error());
  // The owner is stored as the caller's user, not the device, so the quota and owner checks cover
  // every device of that user.
  st->Bind(1, id->String()).Bind(2, name).Bind(3, c.UserID).Bind(4, int64_t{*subnet}).Bind(5, *mode).Bind(6, hash);
  st->Bind(7, limit).Bind(8, now);
  if (auto r = st->Run(); !r) return std::unexpected(r.error());
  auto sm = db_.Prepare(
      "INSERT INTO members (network_id, device_id, status, blocked, host, joined) VALUES (?1, ?2, 'approved', 0, 1, ?3)");
  if (!sm) return std::unexpected(sm.error());
  sm->Bind(1, id->String()).Bind(2, c.Device.String()).Bind(3, now);
  if (auto r = sm->Run(); !r) return std::unexpected(r.error());
  // The answer is read back and built before Commit, so a failure here also rolls back both
  // inserts. No notice is queued.
  auto n = findNetwork(*id);
  auto m = findMember(*id, c.Device);
  if (!n || !*n) return Fail("database: network missing after insert");
  if (!m) return std::unexpected(m.error());
  auto answer = networkFor(**n, *m);
  if (!answer) return std::unexpected(answer.error());
  if (auto r = change.Commit(); !r) return std::unexpected(r.error());
  return model::ToJSON(*answer);
}

// Counts the networks owned by the caller's user against kNetworksPerUser; both callers in this
// file hold mu while it runs.
Status State::networkQuota(const Caller& c) {
  auto st = db_.Prepare("SELECT COUNT(*) FROM networks WHERE owner_id = ?1");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, c.UserID);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (st->Int(0) < kNetworksPerUser) return Ok();
  log::Warn("quota_exceeded", {{"quota", "networks_per_user"}, {"device", c.Device.String()}});
  return Refuse(409, "Можно создать не больше " + std::to_string(kNetworksPerUser) +
                         " сетей: удалите ненужную, чтобы создать новую");
}

// Step yields true when a blocks row exists for the pair. Blocks live apart from members, so they
// outlast leaving and removal.
Result<bool> State::isBlocked(const ID& network, const ID& device) {
  auto st = db_.Prepare("SELECT 1 FROM blocks WHERE network_id = ?1 AND device_id = ?2");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, network.String()).Bind(2, device.String());
  return st->Step();
}

// Only the SHA-256 of each code is stored, so the given code is hashed to match. An expired or
// used-up invitation gets the same 404 as an unknown one.
Result<json> State::InviteLookup(const Caller&, std::string_view code) {
  std::lock_guard lk(mu);
  auto st = db_.Prepare("SELECT network_id FROM invitations WHERE hash = ?1 AND expires >= ?2 AND uses_left > 0");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, SecretHash(code)).Bind(2, UnixSeconds(clock_()));
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Refuse(404, "Приглашение не найдено или истекло");
  return json{{"network_id", st->Text(0)}};
}

// Join makes two locked passes with the password check between them. The first finds the network
// and returns early for blocked or already approved devices. The second, inside a Change, reloads
// the network, spends any invitation and writes the membership.
Result<json> State::Join(const Caller& c, std::string_view segment, const json& body) {
  if (auto st = ownDeviceID(c, body); !st) return std::unexpected(st.error());
  auto password = TextMember(body, "password");
  auto token = TextMember(body, "token");
  if (!password) return std::unexpected(password.error());
  if (!token) return std::unexpected(token.error());

  // First look: which network, and does joining need the (slow) password check?
  ID network;
  std::string storedHash;
  bool passwordPath = false;
  {
    std::lock_guard lk(mu);
    std::optional<NetworkRow> n;
    // A segment that parses as an ID is tried as an ID first. If no such network exists, the
    // trimmed segment is then tried as a name.
    if (auto id = protocol::ParseID(segment)) {
      auto r = findNetwork(*id);
      if (!r) return std::unexpected(r.error());
      n = std::move(*r);
    }
    if (!n) {
      auto r = findNetworkByName(TrimSpace(segment));
      if (!r) return std::unexpected(r.error());
      n = std::move(*r);
    }
    if (!n) return Refuse(404, kNoNetwork);
    network = n->Id;
    auto blocked = isBlocked(network, c.Device);
    if (!blocked) return std::unexpected(blocked.error());
    if (*blocked) return Refuse(403, kBlocked);
    auto m = findMember(network, c.Device);
    if (!m) return std::unexpected(m.error());
    // A device that is already approved gets its current view back before any password or token is
    // examined, so a repeated join changes nothing.
    if (*m && (*m)->Status == "approved") {
      auto answer = networkFor(*n, *m);
      if (!answer) return std::unexpected(answer.error());
      return model::ToJSON(*answer);
    }
    // The password is checked only when a password network is joined without a token. With a
    // token, or in invite mode, no password is needed, and the device stays pending unless the
    // token is accepted.
    passwordPath = token->empty() && n->Mode == "password";
    storedHash = n->Password;
  }
  if (passwordPath) {
    if (password->empty()) return Refuse(403, kWrongPassword);
    // Guessing is slowed per device and network; the wait comes before any hashing.
    std::string guesser = c.Device.String() + "|" + network.String();
    // The key is device plus network, so failures on one network do not slow the same device
    // elsewhere. A wait of 61 seconds is shown as 2 minutes, because Minutes rounds up.
    if (auto wait = wrongPasswords_.Wait(guesser); wait.count() > 0) {
      log::Warn("quota_exceeded", {{"quota", "wrong_passwords"}, {"device", c.Device.String()},
                                   {"network", network.String()}});
      return Refuse(429, "Слишком много попыток с неверным паролем, повторите через " + Minutes(wait));
    }
    if (!CheckPassword(*password, storedHash)) {
      wrongPasswords_.Add(guesser);
      return Refuse(403, kWrongPassword);
    }
    wrongPasswords_.Clear(guesser);
  }

  Change change(*this);
  // The network is reloaded under the new lock, because the row from the first look may be stale.
  auto n = existingNetwork(network);
  if (!n) return std::unexpected(n.error());
  // The password may not have changed while it was being checked.
  if (passwordPath && n->Password != storedHash) return Refuse(409, "Сеть изменилась, повторите попытку");
  // A password that passed approves the device; otherwise the device waits as pending for the
  // owner.
  std::string status = passwordPath ? "approved" : "pending";
  if (!token->empty()) {
    auto st = db_.Prepare(
        "UPDATE invitations SET uses_left = uses_left - 1 "
        "WHERE hash = ?1 AND network_id = ?2 AND expires >= ?3 AND uses_left > 0");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, SecretHash(*token)).Bind(2, network.String()).Bind(3, UnixSeconds(clock_()));
    if (auto r = st->Run(); !r) return std::unexpected(r.error());
    // A row count other than one means the code is unknown, expired, spent or for another network.
    // The decrement is undone along with everything else if a later step returns before Commit.
    if (db_.Changes() != 1) return Refuse(403, "Приглашение недействительно или истекло");
    status = "approved";
  }

  // Checked again because the owner may have blocked the device while the lock was released.
  auto blocked = isBlocked(network, c.Device);
  if (!blocked) return std::unexpected(blocked.error());
  if (*blocked) return Refuse(403, kBlocked);
  auto m = findMember(network, c.Device);
  if (!m) return std::unexpected(m.error());
  if (*m) {
    // A pending member is upgraded only when this join carries an approval; a second pending join
    // leaves the row unchanged.
    if ((*m)->Status != "approved" && status == "approved") {
      auto st = db_.Prepare("UPDATE members SET status = 'approved' WHERE network_id = ?1 AND device_id = ?2");
      if (!st) return std::unexpected(st.error());
      st->Bind(1, network.String()).Bind(2, c.Device.String());
      if (auto r = st->Run(); !r) return std::unexpected(r.error());
    }
  } else {
    std::set<int64_t> hosts;
    auto st = db_.Prepare("SELECT host FROM members WHERE network_id = ?1");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, network.String());
    for (;;) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      hosts.insert(st->Int(0));
    }
    // Capacity counts members rows, pending ones included. With max_members 32 and 32 rows, the
    // join is refused.
    if (static_cast<int64_t>(hosts.size()) >= n->MaxMembers) return Refuse(409, "В сети нет свободных мест");
    // Takes the lowest host number not in use, starting at 1. With hosts {1, 2, 4}, the new member
    // gets 3.
    int64_t host = 1;
    while (hosts.count(host)) host++;
    if (host > kMaxHost) return Refuse(409, "В сети нет свободных мест");
    auto ins = db_.Prepare(
        "INSERT INTO members (network_id, device_id, status, blocked, host, joined) VALUES (?1, ?2, ?3, 0, ?4, ?5)");
    if (!ins) return std::unexpected(ins.error());
    ins->Bind(1, network.String()).Bind(2, c.Device.String()).Bind(3, status).Bind(4, host);
    ins->Bind(5, UnixSeconds(clock_()));
    if (auto r = ins->Run(); !r) return std::unexpected(r.error());
  }
  auto after = findMember(network, c.Device);
  if (!after) return std::unexpected(after.error());
  auto answer = networkFor(*n, *after);
  if (!answer) return std::unexpected(answer.error());
  // The notice covers every device in the network as it stands now, including the joiner, and is
  // sent only after Commit succeeds.
  if (auto st = change.Tell(network); !st) return std::unexpected(st.error());
  if (auto r = change.Commit(); !r) return std::unexpected(r.error());
  return model::ToJSON(*answer);
}

// Only the network's owner may issue an invitation. The random code is made before the lock is
// taken, and only its hash is stored.
Result<json> State::Invite(const Caller& c, const json& body) {
  auto networkText = TextMember(body, "network_id");
  auto uses = IntMember(body, "uses");
  auto hours = IntMember(body, "hours");
  if (!networkText) return std::unexpected(networkText.error());
  if (!uses) return std::unexpected(uses.error());
  if (!hours) return std::unexpected(hours.error());
  auto id = protocol::ParseID(*networkText);
  if (!id) return Refuse(404, kNoNetwork);
  if (*uses < 1 || *uses > 1000 || *hours < 1 || *hours > 720)
    return Refuse(400, "Приглашение: от 1 до 1000 использований, от 1 до 720 часов");
  // Sixteen random bytes, encoded as unpadded URL-safe Base64 (22 characters), form the code.
  auto code = RandomText(16);
  if (!code) return std::unexpected(code.error());
  std::lock_guard lk(mu);
  auto n = existingNetwork(*id);
  if (!n) return std::unexpected(n.error());
  if (auto st = requireOwner(c, *n); !st) return std::unexpected(st.error());
  auto st = db_.Prepare("INSERT INTO invitations (hash, network_id, uses_left, expires) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, SecretHash(*code)).Bind(2, id->String()).Bind(3, *uses);
  // Expiry is now plus the given hours. With hours 24 the code is accepted by lookups and joins
  // for one day, and the limit is 720 hours.
  st->Bind(4, UnixSeconds(clock_() + std::chrono::hours(*hours)));
  if (auto r = st->Run(); !r) return std::unexpected(r.error());
  // The plain code leaves only in this answer; it cannot be recovered later from the stored hash.
  return json{{"token", *code}};
}

Result<json> State::Leave(const Caller& c, std::string_view segment, const json& body) {
  if (auto st = ownDeviceID(c, body); !st) return std::unexpected(st.error());
  auto id = protocol::ParseID(segment);
  if (!id) return Refuse(404, kNoNetwork);
  Change change(*this);
  auto n = existingNetwork(*id);
  if (!n) return std::unexpected(n.error());
  auto m = findMember(*id, c.Device);
  if (!m) return std::unexpected(m.error());
  if (!*m) return Refuse(404, "Устройство не состоит в этой сети");
  // Ownership is by user, so every device of the owning user is refused here. An owner's device
  // that is not a member gets the 404 above first.
  if (n->OwnerID == c.UserID) return Refuse(409, "Владелец не может покинуть свою сеть: её можно только удалить");
  // Told before the change, so the leaving device hears of it too. A block stays behind
  // in its own table.
  if (auto st = change.Tell(*id); !st) return std::unexpected(st.error());
  auto st = db_.Prepare("DELETE FROM members WHERE network_id = ?1 AND device_id = ?2");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, id->String()).Bind(2, c.Device.String());
  if (auto r = st->Run(); !r) return std::unexpected(r.error());
  // Ends the device's session on this network together with its membership.
  sessions_.Revoke(c.Device, *id);
  if (auto r = change.Commit(); !r) return std::unexpected(r.error());
  return json::object();
}

// Only the owner may delete a network. Tell gathers the devices in the network at call time, so it
// runs before the delete, while they can still be found.
Result<json> State::DeleteNetwork(const Caller& c, std::string_view segment) {
  auto id = protocol::ParseID(segment);
  if (!id) return Refuse(404, kNoNetwork);
  Change change(*this);
  auto n = existingNetwork(*id);
  if (!n) return std::unexpected(n.error());
  if (auto st = requireOwner(c, *n); !st) return std::unexpected(st.error());
  if (auto st = change.Tell(*id); !st) return std::unexpected(st.error());
  auto st = db_.Prepare("DELETE FROM networks WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, id->String());
  if (auto r = st->Run(); !r) return std::unexpected(r.error());
  // Every session on the network ends with it.
  sessions_.RevokeNetwork(*id);
  if (auto r = change.Commit(); !r) return std::unexpected(r.error());
  return json::object();
}

// Lets the owner remove, block or approve one device. Each action notifies the network, and remove
// and block also end the target's session there.
Result<json> State::ActOnMember(const Caller& c, std::string_view network, std::string_view peer, MemberAction a) {
  auto id = protocol::ParseID(network);
  if (!id) return Refuse(404, kNoNetwork);
  auto target = protocol::ParseID(peer);
  if (!target) return Refuse(404, "Участник не найден");
  Change change(*this);
  auto n = existingNetwork(*id);
  if (!n) return std::unexpected(n.error());
  if (auto st = requireOwner(c, *n); !st) return std::unexpected(st.error());
  auto m = findMember(*id, *target);
  if (!m) return std::unexpected(m.error());
  auto blocked = isBlocked(*id, *target);
  if (!blocked) return std::unexpected(blocked.error());
  // A blocked device that left is no member, but its block is the owner's to lift.
  if (!*m && !(a == MemberAction::Approve && *blocked)) return Refuse(404, "Участник не найден");
  // Remove and block refuse a target whose user owns the network; a target with no devices row is
  // not refused by this check.
  if (a != MemberAction::Approve) {
    auto st = db_.Prepare("SELECT user_id FROM devices WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, target->String());
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (*row && st->Text(0) == n->OwnerID)
      return Refuse(409, "Владелец сети не может исключить или заблокировать своё устройство");
  }
  if (auto st = change.Tell(*id); !st) return std::unexpected(st.error());
  // Removing keeps a block: the owner lifts it only by approving.
  static constexpr const char* kRemove[] = {"DELETE FROM members WHERE network_id = ?1 AND device_id = ?2"};
  // INSERT OR IGNORE skips a constraint conflict with an existing blocks row instead of failing
  // the change.
  static constexpr const char* kBlock[] = {
      "UPDATE members SET blocked = 1 WHERE network_id = ?1 AND device_id = ?2",
      "INSERT OR IGNORE INTO blocks (network_id, device_id) VALUES (?1, ?2)"};
  // Approval sets the status and clears both the flag and the blocks row, so it also admits a
  // pending device.
  static constexpr const char* kApprove[] = {
      "UPDATE members SET status = 'approved', blocked = 0 WHERE network_id = ?1 AND device_id = ?2",
      "DELETE FROM blocks WHERE network_id = ?1 AND device_id = ?2"};
  // Remove and Block select their own lists, and any other action runs kApprove. Each statement
  // runs in list order, with the network and target bound as ?1 and ?2.
  std::span<const char* const> statements = a == MemberAction::Remove  ? std::span<const char* const>(kRemove)
                                            : a == MemberAction::Block ? std::span<const char* const>(kBlock)
                                                                       : std::span<const char* const>(kApprove);
  for (const char* sql : statements) {
    auto st = db_.Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->Bind(1, id->String()).Bind(2, target->String());
    if (auto r = st->Run(); !r) return std::unexpected(r.error());
  }
  if (a != MemberAction::Approve) sessions_.Revoke(*target, *id);
  if (auto r = change.Commit(); !r) return std::unexpected(r.error());
  return json::object();
}

}  // namespace corvane::server
