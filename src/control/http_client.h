// HTTPClient: one HTTP(S) request at a time per call, behind one small interface so the
// rest of the client is the same on both systems. The Linux transport is libcurl, the
// Windows one WinHTTP; CMake picks the file.
//
// Both transports: an overall limit per request (connection, sending and reading the whole
// answer) unless it is zero, TLS 1.3 as the minimum with the system's certificate
// verification, the proxy of ProxyFor (proxy.h) unless switched off, no redirects followed
// (the answer's Location is handed back), at most `maxBody` bytes of the answer read
// (the rest is not read), and cancellation through the Context, which aborts a request in
// flight. Do may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::control {

struct HTTPRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // absent: no body and no Content-Length
};

struct HTTPResponse {
  int status = 0;
  std::string body;  // at most maxBody bytes
  std::string location;  // the Location header as sent, "" if none
  // Set when the answer began but its body could not be read to the end (or to the limit).
  std::optional<Error> readError;
};

struct HTTPOptions {
  std::chrono::milliseconds timeout{15000};  // zero: no limit but the caller's Context
  bool proxy = true;                         // false: never a proxy, whatever the environment says
  size_t maxBody = 2 * 1024 * 1024;
  // Tests only, Linux transport only: "host:port" -> IP literal to connect to instead of
  // asking DNS, so that a loopback server can be reached under a name.
  std::map<std::string, std::string> resolve;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // An error means no answer was received: connection, TLS, time limit or cancellation.
  virtual Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req) = 0;
};

std::unique_ptr<HTTPClient> NewHTTPClient(const HTTPOptions& options = {});

// Cause texts of the two ways a request ends early, the same on both transports.
inline constexpr const char* kCancelledText = "запрос отменён";
inline constexpr const char* kTimeoutText = "истекло время ожидания ответа сервера";

}  // namespace corvane::control
