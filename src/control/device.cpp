// Device identity: the device key in the profile, device access, and pinned peer keys.
#include "base/encoding.h"
#include "control/api.h"
#include "control/endpoints.h"
#include "control/text.h"
#include "crypto/crypto.h"

namespace corvane::control {
namespace {

store::Profile profileAt(const store::Config& c, const std::string& key) {
  if (!c.Profiles) return {};
  auto it = c.Profiles->find(key);
  return it == c.Profiles->end() ? store::Profile{} : it->second;
}

store::Profile& profileIn(store::Config& c, const std::string& key) {
  if (!c.Profiles) c.Profiles.emplace();
  return (*c.Profiles)[key];
}

}  // namespace

Result<std::unique_ptr<API>> NewDeviceAPI(std::shared_ptr<store::Store> store, std::string_view server,
                                          APIOptions options) {
  auto api = NewAPI(store, server, "", std::move(options));
  if (!api) return api;
  API& a = **api;
  a.deviceMode_ = true;
  a.profileKey_ = "device|" + a.base_;

  // Profiles of the account-based versions were keyed by the e-mail; a device key found
  // there is taken over so this computer keeps its device identity.
  store::Config cfg = store->Snapshot();
  if (!profileAt(cfg, a.profileKey_).PrivateKey.empty() || cfg.Email.empty()) return api;
  std::string accountKey = a.base_ + "|" + ToLower(TrimSpace(cfg.Email));
  if (profileAt(cfg, accountKey).PrivateKey.empty()) return api;
  auto s = store->Update([&](store::Config& c) {
    store::Profile old = profileAt(c, accountKey);
    if (!profileAt(c, a.profileKey_).PrivateKey.empty() || old.PrivateKey.empty()) return;
    profileIn(c, a.profileKey_) = old;
  });
  if (!s) return std::unexpected(s.error());
  return api;
}

store::Profile API::Profile() const { return profileAt(store_->Snapshot(), profileKey_); }

Status API::ConnectDevice(const Context& ctx, std::string_view name) {
  std::lock_guard lk(mu);
  return deviceAccess(ctx, name);
}

Status API::deviceAccess(const Context& ctx, std::string_view rawName) {
  std::string name = TrimSpace(rawName);
  if (name.empty()) name = store::DefaultDeviceName();
  if (name.size() > 64 || name.find_first_of(std::string_view("|\r\n\0", 4)) != std::string::npos)
    return Fail("Имя компьютера: 1–64 байта, без управляющих символов");

  store::Profile profile = Profile();
  if (profile.PrivateKey.empty()) {
    auto key = crypto::Ed25519Generate();
    if (!key) return std::unexpected(key.error());
    std::string text = Base64Encode(*key);
    auto s = store_->Update([&](store::Config& c) {
      store::Profile& p = profileIn(c, profileKey_);
      if (p.PrivateKey.empty()) p.PrivateKey = text;  // another client of this server may have been first
    });
    if (!s) return s;
    profile = Profile();
  }
  auto key = Base64Decode(profile.PrivateKey);
  if (!key || key->size() != 64) return Fail("Повреждён сохранённый ключ устройства");
  std::string publicKey = Base64Encode(ByteView(*key).subspan(32));

  auto challenge = DeviceChallenge(ctx, *this, publicKey);
  if (!challenge) {
    if (challenge.error().Status() == 404)
      return Fail("Обновите сервер Corvane до версии " + std::string(ProgramVersion()) +
                  ": он ещё не поддерживает подключение без аккаунта");
    return std::unexpected(challenge.error());
  }
  if (challenge->size() != 43) return Fail("Некорректный ответ сервера при подключении устройства");

  std::string message =
      "Corvane device access|" + *challenge + "|" + publicKey + "|" + name + "|" + std::string(ProgramVersion());
  auto signature = crypto::Ed25519Sign(*key, AsBytes(message));
  if (!signature) return std::unexpected(signature.error());

  auto answer = DeviceAccessRequest(ctx, *this,
                                    {.name = name,
                                     .publicKey = publicKey,
                                     .challenge = *challenge,
                                     .signature = Base64Encode(*signature),
                                     .version = std::string(ProgramVersion())});
  if (!answer) return std::unexpected(answer.error());
  const model::DeviceAccess& a = *answer;
  if (a.Device.ID.empty() || a.Device.PublicKey != publicKey || a.Device.UserID != a.User.ID || a.Access.empty() ||
      a.Refresh.empty())
    return Fail("Сервер вернул некорректные данные устройства");

  auto s = store_->Update([&](store::Config& c) {
    store::Profile& p = profileIn(c, profileKey_);
    p.DeviceID = a.Device.ID;
    p.Refresh = a.Refresh;
  });
  if (!s) return s;
  access_ = a.Access;
  expires_ = now() + kAccessLifetime;
  setUser(a.User);
  return Ok();
}

Status API::Pin(const std::string& id, const std::string& key) {
  const auto changed = [&] { return Fail("Ключ устройства " + id + " изменился: соединение отклонено"); };
  store::Profile p = Profile();
  if (p.PeerKeys) {
    auto it = p.PeerKeys->find(id);
    if (it != p.PeerKeys->end()) return it->second == key ? Ok() : changed();
  }
  bool conflict = false;
  auto s = store_->Update([&](store::Config& c) {
    store::Profile& prof = profileIn(c, profileKey_);
    if (!prof.PeerKeys) prof.PeerKeys.emplace();
    auto [it, added] = prof.PeerKeys->emplace(id, key);
    if (!added && it->second != key) conflict = true;  // pinned meanwhile by another thread
  });
  if (!s) return s;
  return conflict ? changed() : Ok();
}

}  // namespace corvane::control
