// The control-plane API's routing: method and path to a State operation, JSON in and out,
// Russian JSON errors. Knows nothing of sockets, so it is also what the HTTP layer logs by.
// Thread-safe (State is).
#pragma once

#include <string>
#include <string_view>

#include "server/state.h"

namespace corvane::server {

// Request bodies larger than this are refused with 413.
inline constexpr size_t kMaxBody = 64 * 1024;

struct APIRequest {
  std::string_view Method;
  std::string_view Target;  // path and query, as received
  std::string_view Authorization;
  std::string_view Body;
  std::string_view Remote;  // the client's IP address
};

struct APIResponse {
  int Status = 200;
  std::string Body;  // JSON text
};

APIResponse ErrorResponse(int status, std::string_view message);

class API {
 public:
  explicit API(State& state) : state_(state) {}
  APIResponse Handle(const APIRequest& r);
  // True for the requests that may hash a password (network creation, joining): the HTTP
  // layer runs those on its work pool.
  static bool Slow(const APIRequest& r);

 private:
  State& state_;
};

// The target as the log shows it: no query, invitation codes hidden however the path is
// spelled (percent escapes are decoded before looking).
std::string LogPath(std::string_view target);

// Percent-decoding of one path segment or query value; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace corvane::server
