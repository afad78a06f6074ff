// Config, Profile and Store: all local state of the program and its one protected file.
//
// One Store exists per process (LoadStore) and is shared by reference. Snapshot and Update
// may be called from any thread; both hold the store's lock for their whole duration, and
// Update keeps it while the file is written, so edits are strictly serialised and a reader
// never sees a change that was not saved. An edit runs under the lock and must not call
// back into the store.
//
// The file is `profile.dpapi` (DPAPI for the current user) in %APPDATA%\Corvane on Windows,
// and `profile.json` (mode 0600, no encryption layer) in $XDG_CONFIG_HOME/Corvane or
// ~/.config/Corvane (mode 0700) on Linux.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::store {

// One device identity per server (the key in Config::Profiles).
struct Profile {
  std::string DeviceID;    // "device_id"
  std::string PrivateKey;  // "private_key": 64-byte Ed25519 key, unpadded standard Base64
  std::string Refresh;     // "refresh_token"
  // "peer_keys": device id -> Base64 public key; absent (null) until the first key is pinned.
  std::optional<std::map<std::string, std::string>> PeerKeys;

  bool operator==(const Profile&) const = default;
};

// A value-initialised Config is all empty; DefaultConfig() gives the start-up defaults.
struct Config {
  std::string Server;
  std::string Email;  // only read, to carry an old account-based profile over
  std::string DeviceName;
  std::string Theme;  // "dark" or "light"
  bool AutoConnect = false;
  std::string NetworkID;
  bool AllowHTTP = false;  // set from the command line at every start; never written to the file
  // Profile key ("device|" + API base) -> identity. Absent (null) is distinct from empty.
  std::optional<std::map<std::string, Profile>> Profiles;

  bool operator==(const Config&) const = default;
};

// Called with the edited copy before it replaces the store's data; an error keeps the old data.
using SaveHook = std::function<Status(const Config&)>;

class Store {
 public:
  // In-memory store; without a hook nothing is saved (tests, tools).
  explicit Store(Config data, SaveHook save = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy; changes to it never reach the store.
  Config Snapshot() const;
  // `edit` gets a modifiable copy and must not keep it. The save hook's error is returned
  // and the data stays as it was; otherwise the edited copy becomes the data.
  Status Update(const std::function<void(Config&)>& edit);

 private:
  mutable std::mutex mu;  // guards data_ and serialises saves
  Config data_;
  SaveHook save_;
};

// Builds the store from the profile file in the user's Corvane folder (creating the folder),
// or from the defaults when there is no file, and installs the file-saving hook.
Result<std::shared_ptr<Store>> LoadStore();
// The same for an explicit file path (its folder must exist).
Result<std::shared_ptr<Store>> LoadStoreFrom(const std::filesystem::path& file);
// The save hook LoadStore installs: protect, write `<file>.tmp` (0600), replace `file`
// written through to disk.
SaveHook FileSaver(const std::filesystem::path& file);
// `profile.dpapi` on Windows, `profile.json` elsewhere.
std::string_view ProfileFileName();

// Defaults: DeviceName = DefaultDeviceName(), Theme "dark", AutoConnect true, Profiles an
// empty map, everything else empty or false.
Config DefaultConfig();

// Compact JSON of a Config: members in field order, map members in byte order of their keys,
// absent maps as null, AllowHTTP left out.
std::string EncodeConfig(const Config& c);
// Decodes `text` over `base`: members present replace, missing ones keep `base`'s values, a
// map present is merged into `base`'s map. The decoder's error is returned unchanged.
Result<Config> DecodeConfig(std::string_view text, Config base);

// The computer's host name cleaned into a device name (DeviceNameFrom of the host name).
std::string DefaultDeviceName();
// Drops characters below U+0020 and "|", trims white space, cuts to at most 64 bytes on a
// character boundary; "Windows PC" when nothing is left.
std::string DeviceNameFrom(std::string_view hostName);

}  // namespace corvane::store
