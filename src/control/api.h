// API: the client of one coordination server. It owns the HTTP transport and the access
// token; the refresh token, the device key and the pinned peer keys live in the Store under
// this client's profile key.
//
// Threads: Call, Token and ConnectDevice may be called from any thread; they hold the
// client's lock `mu` for their whole duration, network time included, so one client sends
// one request at a time and renewals never overlap. The store's lock is only ever taken
// inside `mu`. Profile and Pin take only the store's lock; User takes only its own, so a
// reader never waits behind a request. The client shares ownership of the Store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "control/http_client.h"
#include "model/records.h"
#include "store/store.h"

namespace corvane::control {

// The program's version, sent with device access.
std::string_view ProgramVersion();

// Lifetime of an access token, counted from the answer that carried it.
inline constexpr std::chrono::seconds kAccessLifetime{780};
// At most this much of an answer is read.
inline constexpr size_t kMaxAnswer = 2 * 1024 * 1024;

// A request body: absent means no body and no Content-Type.
using Body = std::optional<nlohmann::json>;
// Takes the bytes of a successful answer; absent means the answer is read and discarded.
using Decoder = std::function<Status(std::string_view answer)>;

// A decoder into a record or list of model/records.h.
template <class T>
Decoder Into(T& out) {
  return [&out](std::string_view answer) -> Status {
    auto r = model::Decode<T>(answer);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return Ok();
  };
}

// A decoder that takes one text member of a JSON object, the name matched without regard
// to letter case; other members are ignored.
Decoder Member(const char* name, std::string& out);

struct APIOptions {
  // Wall-clock time for token expiry; tests move it.
  std::function<std::chrono::system_clock::time_point()> now;
  HTTPOptions http;
};

class API {
 public:
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // The canonical server address followed by "/api".
  const std::string& Base() const { return base_; }
  const std::string& ProfileKey() const { return profileKey_; }
  bool DeviceMode() const { return deviceMode_; }
  // The user of the last token answer.
  model::User User() const;

  // An authenticated request: renews the access token first when it is missing or due,
  // and once more (with one retry of the request) when the server answers 401.
  Status Call(const Context& ctx, std::string_view method, std::string_view path, const Body& body = std::nullopt,
              const Decoder& result = nullptr);
  // A valid access token, renewed first if due.
  Result<std::string> Token(const Context& ctx);

  // Device access: proves the device key to the server and takes the tokens it gives.
  // A blank name is replaced by the default computer name.
  Status ConnectDevice(const Context& ctx, std::string_view name);
  // The profile under this client's key, from a fresh snapshot (empty if none).
  store::Profile Profile() const;
  // Trust on first use of a peer device's long-term key.
  Status Pin(const std::string& id, const std::string& key);

  // One request with the given access token (empty: none); no renewal. The unauthenticated
  // endpoints use it directly.
  Status raw(const Context& ctx, std::string_view method, std::string_view path, const std::string& access,
             const Body& body, const Decoder& result);

 private:
  friend Result<std::unique_ptr<API>> NewAPI(std::shared_ptr<store::Store>, std::string_view, std::string_view,
                                             APIOptions);
  friend Result<std::unique_ptr<API>> NewDeviceAPI(std::shared_ptr<store::Store>, std::string_view, APIOptions);
  API() = default;

  bool due() const;                                             // mu held
  Status renew(const Context& ctx);                             // mu held
  Status deviceAccess(const Context& ctx, std::string_view name);  // mu held
  std::chrono::system_clock::time_point now() const;
  void setUser(model::User u);

  std::string base_;
  std::string profileKey_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<HTTPClient> http_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  bool deviceMode_ = false;

  mutable std::mutex mu;  // guards the fields below; taken before the store's lock
  std::string access_;
  std::chrono::system_clock::time_point expires_{};

  mutable std::mutex userMu;  // guards user_ alone; taken inside mu or on its own
  model::User user_;
};

// A client for `server` (normalised here). Plain http is allowed only for a loopback server
// or with Config::AllowHTTP. `account` only shapes the profile key.
Result<std::unique_ptr<API>> NewAPI(std::shared_ptr<store::Store> store, std::string_view server,
                                    std::string_view account, APIOptions options = {});
// The client the program uses: device mode, profile key "device|" + Base. Carries an older
// account-form profile over to the device form the first time.
Result<std::unique_ptr<API>> NewDeviceAPI(std::shared_ptr<store::Store> store, std::string_view server,
                                          APIOptions options = {});

}  // namespace corvane::control
