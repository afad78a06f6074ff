// Device access, token refresh and bearer authentication.
#include "base/log.h"
#include "server/addr.h"
#include "server/state.h"
#include "server/state_rows.h"
#include "server/state_util.h"
#include "server/text.h"

namespace corvane::server {
namespace {

// These are the tokens.kind values. Authenticate, Refresh and the prune query write them as the
// literals 0 and 1, which must stay equal to these.
constexpr int kAccess = 0, kRefresh = 1;
constexpr size_t kMaxVersion = 32;

// Both are shown to the other members and are part of the signed text, so they are
// refused rather than cleaned up.
bool validComputerName(std::string_view name) {
  // '|' separates the fields of the signed access message, so a name holding it could make two
  // different requests sign the same text. The 64 limit counts bytes, not characters.
  if (name.empty() || name.size() > 64 || name.find('|') != std::string_view::npos) return false;
  return IsShowable(name) && !IsBlank(name);
}

bool validVersion(std::string_view v) {
  // Same rules as the computer name, capped at kMaxVersion (32) bytes.
  return !v.empty() && v.size() <= kMaxVersion && v.find('|') == std::string_view::npos && IsShowable(v) &&
         !IsBlank(v);
}

}  // namespace

Result<json> State::DeviceChallenge(const json& body) {
  auto key = TextMember(body, "public_key");
  if (!key) return std::unexpected(key.error());
  if (!IsKey(*key, 32)) return Refuse(400, "Некорректный открытый ключ устройства");
  // The challenge is tied to "device|" plus the key, so DeviceAccess can only take it back for the
  // same key.
  auto c = challenges_.Issue("device|" + *key);
  if (!c) return std::unexpected(c.error());
  return json{{"challenge", *c}};
}

Result<json> State::DeviceAccess(const json& body, std::string_view remote) {
  auto name = TextMember(body, "name");
  auto key = TextMember(body, "public_key");
  auto challenge = TextMember(body, "challenge");
  auto signature = TextMember(body, "signature");
  auto version = TextMember(body, "version");
  // All five members are read before any is checked, and the first missing one in this order
  // supplies the error.
  for (auto* r : {&name, &key, &challenge, &signature, &version})
    if (!*r) return std::unexpected(r->error());
  if (!validComputerName(*name)) return Refuse(400, "Имя компьютера: 1–64 байта, без управляющих символов");
  if (!IsKey(*key, 32)) return Refuse(400, "Некорректный открытый ключ устройства");
  if (!validVersion(*version)) return Refuse(400, "Некорректная версия программы");

  // Spent whatever happens next: a challenge answers one attempt only.
  if (!challenges_.Take(*challenge, "device|" + *key))
    return Refuse(401, "Запрос подключения устарел, повторите попытку");
  // The signed text joins the fields with '|' in a fixed order: "Corvane device
  // access|<challenge>|<key>|<name>|<version>". The client must sign exactly this text.
  std::string message = "Corvane device access|" + *challenge + "|" + *key + "|" + *name + "|" + *version;
  auto publicKey = Base64Decode(*key);
  auto sig = Base64Decode(*signature);
  // An Ed25519 signature is 64 bytes, so any other decoded length is refused before verifying.
  if (!sig || sig->size() != 64 || !crypto::Ed25519Verify(*publicKey, AsBytes(message), *sig))
    return Refuse(401, "Подпись устройства неверна");

  int64_t now = UnixSeconds(clock_());
  std::string source = AddressKey(remote);
  // The Change is opened before the lookup, so choosing between a new and an existing device and
  // writing it happen under one lock and one transaction.
  Change change(*this);
  std::string deviceID, userID;
  {
    auto st = db_.Prepare("SELECT id, user_id FROM devices WHERE public_key = ?1");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, *key);
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      deviceID = st->Text(0);
      userID = st->Text(1);
    }
  }
  bool isNew = deviceID.empty();
  if (isNew) {
    // The quota is checked only for unknown keys, and before any ID is generated, so known devices
    // can reconnect from any address.
    if (auto wait = newDevices_.Wait(source); wait.count() > 0) {
      log::Warn("quota_exceeded", {{"quota", "new_devices_per_address"}, {"remote", source}});
      return Refuse(429, "Слишком много новых устройств с этого адреса, повторите через " + Minutes(wait));
    }
    auto d = NewID();
    // Each new device gets a user of its own, named after the computer.
    auto u = NewID();
    if (!d) return std::unexpected(d.error());
    if (!u) return std::unexpected(u.error());
    deviceID = d->String();
    userID = u->String();
    auto su = db_.Prepare("INSERT INTO users (id, name, created) VALUES (?1, ?2, ?3)");
    if (!su) return std::unexpected(su.error());
    su->Bind(1, userID).Bind(2, *name).Bind(3, now);
    if (auto r = su->Run(); !r) return std::unexpected(r.error());
    auto sd = db_.Prepare(
        "INSERT INTO devices (id, user_id, name, public_key, version, created, last_seen) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
    if (!sd) return std::unexpected(sd.error());
    sd->Bind(1, deviceID).Bind(2, userID).Bind(3, *name).Bind(4, *key).Bind(5, *version).Bind(6, now);
    if (auto r = sd->Run(); !r) return std::unexpected(r.error());
  } else {
    // A known key keeps its device and user IDs, while name, version and last_seen are overwritten
    // with this request's values.
    auto sd = db_.Prepare("UPDATE devices SET name = ?2, version = ?3, last_seen = ?4 WHERE id = ?1");
    if (!sd) return std::unexpected(sd.error());
    sd->Bind(1, deviceID).Bind(2, *name).Bind(3, *version).Bind(4, now);
    if (auto r = sd->Run(); !r) return std::unexpected(r.error());
    // One computer per user: the user's name follows the computer's.
    auto su = db_.Prepare("UPDATE users SET name = ?2 WHERE id = ?1");
    if (!su) return std::unexpected(su.error());
    su->Bind(1, userID).Bind(2, *name);
    if (auto r = su->Run(); !r) return std::unexpected(r.error());
  }
  // Tokens are written in the same transaction, so the device rows and its tokens commit together.
  auto answer = issueTokens(deviceID, true);
  if (!answer) return std::unexpected(answer.error());
  if (auto r = change.Commit(); !r) return std::unexpected(r.error());
  // The attempt is counted only after a successful commit, so refused or failed attempts do not
  // use up the source's 30 per hour.
  if (isNew) newDevices_.Add(source);
  return answer;
}

// Called with mu held, inside a transaction.
Result<json> State::issueTokens(const std::string& deviceID, bool withDevice) {
  // Only SecretHash values are stored. The plain tokens leave in the answer and cannot be read
  // back from the table.
  auto access = RandomText(32);
  auto refresh = RandomText(32);
  if (!access) return std::unexpected(access.error());
  if (!refresh) return std::unexpected(refresh.error());
  TimePoint now = clock_();
  struct {
    const std::string* token;
    int kind;
    TimePoint expires;
  } rows[] = {{&*access, kAccess, now + kAccessLifetime}, {&*refresh, kRefresh, now + kRefreshLifetime}};
  for (const auto& r : rows) {
    auto st = db_.Prepare("INSERT INTO tokens (hash, kind, device_id, expires) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, SecretHash(*r.token)).Bind(2, int64_t{r.kind}).Bind(3, deviceID).Bind(4, UnixSeconds(r.expires));
    if (auto s = st->Run(); !s) return std::unexpected(s.error());
  }
  // Keep a device's live refresh tokens few; older ones stop working. Expiry times have
  // one-second steps, so within a burst the insertion order decides: the newest stay.
  auto prune = db_.Prepare(
      "DELETE FROM tokens WHERE device_id = ?1 AND kind = 1 AND hash NOT IN "
      "(SELECT hash FROM tokens WHERE device_id = ?1 AND kind = 1 ORDER BY expires DESC, rowid DESC LIMIT ?2)");
  if (!prune) return std::unexpected(prune.error());
  // With kRefreshPerDevice at 16, issuing a device's 17th refresh token deletes its oldest one.
  // Access tokens are not pruned here; State::Sweep deletes them once expired.
  prune->Bind(1, deviceID).Bind(2, int64_t{kRefreshPerDevice});
  if (auto s = prune->Run(); !s) return std::unexpected(s.error());

  auto st = db_.Prepare(
      "SELECT d.id, d.user_id, d.name, d.public_key FROM devices d WHERE d.id = ?1");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, deviceID);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail("database: device " + deviceID + " missing");
  model::Device device{st->Text(0), st->Text(1), st->Text(2), st->Text(3), false};
  auto user = userOf(device.UserID);
  if (!user) return std::unexpected(user.error());
  // DeviceAccess adds the device record to the answer. Refresh passes false and gets only the
  // tokens and the user.
  if (withDevice) return model::ToJSON(model::DeviceAccess{*access, *refresh, *user, device});
  return model::ToJSON(model::Tokens{*access, *refresh, *user});
}

Result<json> State::Refresh(const json& body) {
  auto token = TextMember(body, "refresh_token");
  if (!token) return std::unexpected(token.error());
  const char* expired = "Сеанс устройства истёк, подключитесь заново";
  // An empty token is refused with the same message as an unknown one.
  if (token->empty()) return Refuse(401, expired);
  auto hash = SecretHash(*token);
  Change change(*this);
  auto st = db_.Prepare("SELECT device_id FROM tokens WHERE hash = ?1 AND kind = 1 AND expires >= ?2");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, hash).Bind(2, UnixSeconds(clock_()));
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Refuse(401, expired);
  std::string deviceID = st->Text(0);
  // Rotation: the presented token is spent.
  auto del = db_.Prepare("DELETE FROM tokens WHERE hash = ?1");
  if (!del) return std::unexpected(del.error());
  del->Bind(1, hash);
  if (auto r = del->Run(); !r) return std::unexpected(r.error());
  auto answer = issueTokens(deviceID, false);
  if (!answer) return std::unexpected(answer.error());
  // The spent token's deletion and the new pair are committed together by this one Commit.
  if (auto r = change.Commit(); !r) return std::unexpected(r.error());
  return answer;
}

Result<Caller> State::Authenticate(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer ";
  // The scheme is matched without regard to case, so "Bearer x" and "BEARER x" both pass. A value
  // no longer than "bearer " is refused outright.
  if (authorization.size() <= scheme.size()) return Refuse(401, "Требуется авторизация");
  for (size_t i = 0; i < scheme.size(); i++)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i])
      return Refuse(401, "Требуется авторизация");
  // Extra spaces after the scheme are skipped, so "Bearer   abc" yields "abc". Trailing spaces
  // stay part of the token.
  std::string_view token = authorization.substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  auto hash = SecretHash(token);
  // A plain lock is used rather than a Change, because this only reads and has nothing to notify.
  std::lock_guard lk(mu);
  auto st = db_.Prepare(
      "SELECT t.device_id, d.user_id FROM tokens t JOIN devices d ON d.id = t.device_id "
      "WHERE t.hash = ?1 AND t.kind = 0 AND t.expires >= ?2");
  if (!st) return std::unexpected(st.error());
  // Only kind 0 (access) tokens match, and the join supplies the device's user for the Caller.
  st->Bind(1, hash).Bind(2, UnixSeconds(clock_()));
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Refuse(401, "Токен доступа недействителен или истёк");
  auto device = protocol::ParseID(st->Text(0));
  if (!device) return std::unexpected(device.error());
  return Caller{*device, st->Text(1)};
}

}  // namespace corvane::server
