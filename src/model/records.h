// The records the coordination server exchanges with clients, and their JSON binding.
//
// Decoding: member names bind exactly; missing members (or null) leave the zero value;
// unknown members are ignored; a member of the wrong type, or a time that is not RFC 3339,
// makes the whole text undecodable. Encoding writes every field. Client and server share
// this one binding so the two sides cannot drift apart. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::model {

// A point in time as the server writes it: RFC 3339 with fractional seconds and zone.
// The default value is the zero time (0001-01-01T00:00:00Z), meaning "not given".
class Time {
 public:
  Time() = default;
  // Seconds since the Unix epoch and nanoseconds within that second (0..999999999).
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time Now();
  // Strict RFC 3339 ("2024-05-01T10:20:30.5+03:00"); anything else is an error.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  // UTC, fractional digits only as many as needed ("…05Z", "…05.25Z").
  std::string Format() const;

  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
};

struct User {
  std::string ID;
  std::string Email;
  std::string Name;
  bool Admin = false;
  bool Blocked = false;
  friend bool operator==(const User&, const User&) = default;
};

struct Tokens {
  std::string Access;   // access_token
  std::string Refresh;  // refresh_token
  model::User User;
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

struct Device {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string PublicKey;
  bool Blocked = false;
  friend bool operator==(const Device&, const Device&) = default;
};

// The members of Tokens sit at the top level of the same object, beside "device".
struct DeviceAccess {
  std::string Access;
  std::string Refresh;
  model::User User;
  model::Device Device;
  friend bool operator==(const DeviceAccess&, const DeviceAccess&) = default;
};

struct Network {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string OwnerID;
  std::string Subnet;
  std::string Mode;
  int64_t MaxMembers = 0;
  bool Blocked = false;
  std::string Status;
  std::string IP;  // virtual_ip
  int64_t Members = 0;
  friend bool operator==(const Network&, const Network&) = default;
};

struct Peer {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string UserName;
  std::string IP;  // virtual_ip
  std::string PublicKey;
  std::string EphemeralKey;
  std::string SessionSignature;
  std::string SessionChallenge;
  std::string Endpoint;
  std::string LocalEndpoint;
  bool Online = false;
  std::string Status;
  Time LastSeen;
  std::string Version;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct NetworkView {
  model::Network Network;
  std::vector<Peer> Peers;
  friend bool operator==(const NetworkView&, const NetworkView&) = default;
};

struct TunnelSession {
  std::string RelayAddress;
  std::string STUNAddress;
  std::string RelayKey;  // unpadded URL-safe Base64
  std::string Generation;
  model::Network Network;
  std::vector<Peer> Peers;
  friend bool operator==(const TunnelSession&, const TunnelSession&) = default;
};

// Defined for every record above and for lists of Peer, NetworkView and Network.
template <class T>
Result<T> FromJSON(const nlohmann::json& j);
template <class T>
nlohmann::json ToJSON(const T& value);

template <class T>
Result<T> Decode(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return FromJSON<T>(j);
}

// Compact JSON text.
template <class T>
std::string Encode(const T& value) {
  return ToJSON(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane::model
