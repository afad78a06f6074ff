/*
 * Implements State's storage side: opening and migrating the SQLite database, turning network,
 * member and user rows into model records merged with the live session view, and the periodic
 * sweep. Writes go through a Change, which holds the database lock and a transaction. Tell queues
 * the devices of a network to notify, and Commit hands them to the notifier only after the
 * transaction commits and the lock is released. The find helpers report a missing row as an empty
 * optional, and existingNetwork turns that into a 404.
 */
#include "server/state.h"

#include <charconv>

#include "server/addr.h"
#include "server/state_rows.h"
#include "server/state_util.h"

namespace corvane::server {

Result<SubnetPool> SubnetPool::Parse(std::string_view cidr) {
  const auto bad = [] { return Fail("--subnets: нужен блок IPv4 вида 10.77.0.0/16 (префикс от 8 до 24)"); };
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return bad();
  auto base = ParseIPv4(cidr.substr(0, slash));
  std::string_view len = cidr.substr(slash + 1);
  int prefix = 0;
  // from_chars must consume the whole length, so "16x", "" or "+16" are refused. The 8..24 range
  // keeps the shift 32 - prefix between 8 and 24.
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), prefix);
  if (!base || len.empty() || ec != std::errc() || p != len.data() + len.size() || prefix < 8 || prefix > 24)
    return bad();
  uint32_t mask = ~uint32_t{0} << (32 - prefix);
  if ((*base & ~mask) != 0) return bad();
  return SubnetPool{*base, prefix};
}

std::string FormatIPv4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
         std::to_string(v & 255);
}

State::State(DB db, Settings settings, Clock clock)
    : clock_(clock),
      settings_(std::move(settings)),
      challenges_(clock),
      sessions_(clock),
      newDevices_(clock, kNewDevicesWindow, kNewDevicesPerAddress),
      wrongPasswords_(clock, kWrongPasswordsWindow, kWrongPasswords),
      db_(std::move(db)) {}

Result<std::unique_ptr<State>> State::Open(const std::string& dbPath, Settings settings, Clock clock) {
  auto db = DB::Open(dbPath);
  if (!db) return std::unexpected(db.error());
  // The constructor is private, so std::make_unique cannot reach it and a raw new is wrapped
  // instead. The schema runs before any caller gets the State.
  std::unique_ptr<State> s(new State(std::move(*db), std::move(settings), std::move(clock)));
  if (auto st = s->migrate(); !st) return std::unexpected(st.error());
  return s;
}

// Every statement is IF NOT EXISTS or INSERT OR IGNORE, so the script runs on each open without
// altering existing rows. The last statement copies members still flagged blocked into blocks, and
// the blocks primary key turns repeats into no-ops.
Status State::migrate() {
  // Fixed schema texts only; every value reaches SQLite as a bound parameter.
  const char* schema = R"sql(
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
PRAGMA secure_delete = ON;
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  public_key TEXT NOT NULL UNIQUE,
  version TEXT NOT NULL,
  created INTEGER NOT NULL,
  last_seen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  hash BLOB PRIMARY KEY,
  kind INTEGER NOT NULL,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_by_device ON tokens(device_id, kind);
CREATE TABLE IF NOT EXISTS networks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  description TEXT NOT NULL,
  owner_id TEXT NOT NULL REFERENCES users(id),
  subnet_base INTEGER NOT NULL UNIQUE,
  mode TEXT NOT NULL,
  password TEXT NOT NULL,
  max_members INTEGER NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS members (
  network_id TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  blocked INTEGER NOT NULL,
  host INTEGER NOT NULL,
  joined INTEGER NOT NULL,
  PRIMARY KEY (network_id, device_id),
  UNIQUE (network_id, host));
CREATE INDEX IF NOT EXISTS members_by_device ON members(device_id);
CREATE TABLE IF NOT EXISTS invitations (
  hash BLOB PRIMARY KEY,
  network_id TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  uses_left INTEGER NOT NULL,
  expires INTEGER NOT NULL);
-- Blocks outlive membership: a blocked device that leaves stays blocked until the owner
-- approves or removes it.
CREATE TABLE IF NOT EXISTS blocks (
  network_id TEXT NOT NULL REFERENCES networks(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  PRIMARY KEY (network_id, device_id));
INSERT OR IGNORE INTO blocks (network_id, device_id) SELECT network_id, device_id FROM members WHERE blocked = 1;
)sql";
  std::lock_guard lk(mu);
  return db_.Exec(schema);
}

void State::SetNotifier(Notifier n) {
  // Commit reads notify_ under this lock from request threads, so the setter takes the lock too.
  std::lock_guard lk(notifyMu);
  notify_ = std::move(n);
}

void State::SetAddresses(std::string relay, std::string stun) {
  settings_.RelayAddress = std::move(relay);
  settings_.STUNAddress = std::move(stun);
}

Status State::Change::Tell(const ID& network) {
  // The device list is read at the moment Tell is called, inside the transaction. Whether it
  // includes devices the same Change adds or deletes depends on whether Tell runs before or after
  // those writes.
  auto devices = state_.devicesOf(network);
  if (!devices) return std::unexpected(devices.error());
  notices_.emplace_back(network.String(), std::move(*devices));
  return Ok();
}

Status State::Change::Commit() {
  if (auto r = tx_.Commit(); !r) return r;
  // The database lock is released before notifying, as the lock order requires. A failed commit
  // returns before this point, so its notices are never sent.
  lock_.unlock();
  if (notices_.empty()) return Ok();
  Notifier n;
  {
    std::lock_guard lk(state_.notifyMu);
    n = state_.notify_;
  }
  if (n)
    for (const auto& [network, devices] : notices_) n(network, devices);
  return Ok();
}

Result<std::optional<State::NetworkRow>> State::findNetwork(const ID& id) {
  auto st = db_.Prepare(
      "SELECT id, name, description, owner_id, mode, password, subnet_base, max_members FROM networks WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, id.String());
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<NetworkRow>();
  NetworkRow n{id, st->Text(1), st->Text(2), st->Text(3), st->Text(4), st->Text(5),
               static_cast<uint32_t>(st->Int(6)), st->Int(7)};
  return std::optional<NetworkRow>(std::move(n));
}

Result<std::optional<State::NetworkRow>> State::findNetworkByName(std::string_view name) {
  // The name column is COLLATE NOCASE, so this lookup ignores ASCII letter case. The row is then
  // reloaded by ID through findNetwork.
  auto st = db_.Prepare("SELECT id FROM networks WHERE name = ?1");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, name);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<NetworkRow>();
  auto id = protocol::ParseID(st->Text(0));
  if (!id) return std::unexpected(id.error());
  return findNetwork(*id);
}

Result<std::optional<State::MemberRow>> State::findMember(const ID& network, const ID& device) {
  auto st = db_.Prepare("SELECT status, blocked, host FROM members WHERE network_id = ?1 AND device_id = ?2");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, network.String()).Bind(2, device.String());
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<MemberRow>();
  return std::optional<MemberRow>(MemberRow{st->Text(0), st->Int(1) != 0, st->Int(2)});
}

Result<model::Network> State::networkFor(const NetworkRow& n, const std::optional<MemberRow>& m) {
  model::Network out;
  out.ID = n.Id.String();
  out.Name = n.Name;
  out.Description = n.Description;
  out.OwnerID = n.OwnerID;
  out.Subnet = FormatIPv4(n.SubnetBase) + "/24";
  out.Mode = n.Mode;
  out.MaxMembers = n.MaxMembers;
  if (m) {
    out.Blocked = m->Blocked;
    out.Status = m->Status;
    out.IP = FormatIPv4(n.SubnetBase + static_cast<uint32_t>(m->Host));
  }
  // Members counts only approved, unblocked rows, so pending and blocked devices are left out.
  auto st = db_.Prepare("SELECT COUNT(*) FROM members WHERE network_id = ?1 AND status = 'approved' AND blocked = 0");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, out.ID);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  out.Members = st->Int(0);
  return out;
}

Result<std::vector<model::Peer>> State::peersOf(const ID& network, const std::optional<ID>& except) {
  auto n = findNetwork(network);
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::vector<model::Peer>();
  // Blocked members are excluded, and pending ones are included with their status. Peers come in
  // the insertion order of their member rows.
  auto st = db_.Prepare(
      "SELECT m.device_id, d.user_id, d.name, u.name, m.host, d.public_key, m.status, d.last_seen, d.version "
      "FROM members m JOIN devices d ON d.id = m.device_id JOIN users u ON u.id = d.user_id "
      "WHERE m.network_id = ?1 AND m.blocked = 0 ORDER BY m.rowid");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, network.String());
  std::vector<model::Peer> peers;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    model::Peer p;
    p.ID = st->Text(0);
    auto device = protocol::ParseID(p.ID);
    if (!device) return std::unexpected(device.error());
    if (except && *device == *except) continue;
    p.UserID = st->Text(1);
    p.Name = st->Text(2);
    p.UserName = st->Text(3);
    p.IP = FormatIPv4((*n)->SubnetBase + static_cast<uint32_t>(st->Int(4)));
    p.PublicKey = st->Text(5);
    p.Status = st->Text(6);
    p.LastSeen = model::Time::FromUnix(st->Int(7));
    p.Version = st->Text(8);
    // A device with no session in this network, or with a revoked one, keeps the session fields at
    // their defaults and shows offline.
    if (auto v = sessions_.ViewOf(*device, network)) {
      p.EphemeralKey = v->EphemeralKey;
      p.SessionSignature = v->Signature;
      p.SessionChallenge = v->Challenge;
      p.LocalEndpoint = v->LocalEndpoint;
      p.Endpoint = v->Endpoint;
      p.Online = v->Online;
    }
    peers.push_back(std::move(p));
  }
  return peers;
}

Result<std::vector<std::string>> State::devicesOf(const ID& network) {
  // Unlike peersOf, this lists every member row, pending and blocked included, so those devices
  // are notified too.
  auto st = db_.Prepare("SELECT device_id FROM members WHERE network_id = ?1 ORDER BY rowid");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, network.String());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(st->Text(0));
  }
}

Result<State::NetworkRow> State::existingNetwork(const ID& id) {
  auto n = findNetwork(id);
  if (!n) return std::unexpected(n.error());
  if (!*n) return Refuse(404, "Сеть не найдена");
  return std::move(**n);
}

Result<model::User> State::userOf(const std::string& userID) {
  auto st = db_.Prepare("SELECT id, name FROM users WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, userID);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  // A device whose user row is missing is an internal failure, not a refusal, since devices
  // reference users through a foreign key.
  if (!*row) return Fail("database: user " + userID + " missing");
  model::User u;
  u.ID = st->Text(0);
  u.Name = st->Text(1);
  return u;
}

Status State::requireOwner(const Caller& c, const NetworkRow& n) {
  if (n.OwnerID != c.UserID) return Refuse(403, "Это может только владелец сети");
  return Ok();
}

Status State::touchDevice(const ID& device) {
  auto st = db_.Prepare("UPDATE devices SET last_seen = ?2 WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, device.String()).Bind(2, UnixSeconds(clock_()));
  return st->Run();
}

void State::NetworkChanged(const ID& network) {
  // Nothing in the database changed (a relay endpoint, presence): tell at once.
  Change change(*this);
  // The Change commits an empty transaction and then notifies. If reading the member list fails,
  // nothing is sent.
  if (change.Tell(network)) (void)change.Commit();
}

void State::Sweep() {
  // Sessions are swept first, and each changed network gets its own Change through NetworkChanged,
  // so this loop runs before mu is taken below. A network listed twice is notified twice.
  for (const ID& network : sessions_.Sweep()) NetworkChanged(network);
  std::lock_guard lk(mu);
  int64_t now = UnixSeconds(clock_());
  for (const char* sql : {"DELETE FROM tokens WHERE expires < ?1",
                          "DELETE FROM invitations WHERE expires < ?1 OR uses_left <= 0"}) {
    if (auto st = db_.Prepare(sql)) {
      // Rows expiring in exactly this second survive, matching the expires >= now checks that
      // still accept them.
      st->Bind(1, now);
      (void)st->Run();
    }
  }
}

}  // namespace corvane::server
