// A small RFC 6455 server on loopback for the WebSocket client tests, over plain sockets so
// that the same code runs natively and under Wine. Each connection's opening request is
// recorded; then the server either upgrades it and runs the test's script on it, answers
// with an HTTP error, or never answers at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_server.h"

namespace corvane::testing {

// True when this Windows build runs under Wine, whose WinHTTP lacks a few WebSocket details.
bool UnderWine();

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct Frame {
  bool fin = true;
  uint8_t opcode = kText;
  bool masked = false;
  std::string payload;  // unmasked
};

// One upgraded connection, seen from the server.
class WSConn {
 public:
  WSConn(intptr_t sock, const std::atomic<bool>& stop) : sock_(sock), stop_(stop) {}
  // One unmasked frame.
  bool Send(uint8_t opcode, std::string_view payload, bool fin = true);
  // The next frame from the client; nothing when the connection ended or time ran out.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the client closes the connection (true) or time runs out.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
  intptr_t sock_;
  const std::atomic<bool>& stop_;
  std::string buf_;
};

class WSTestServer {
 public:
  using Script = std::function<void(WSConn&)>;
  // status 101 upgrades and runs script; another status is answered with an empty body;
  // 0 reads the request and then stays silent until the client goes away.
  explicit WSTestServer(Script script, int status = 101);
  WSTestServer(const WSTestServer&) = delete;
  WSTestServer& operator=(const WSTestServer&) = delete;

  uint16_t Port() const { return acceptor_.Port(); }
  std::string URL(const std::string& path = "/api/ws") const;  // ws://127.0.0.1:<port><path>
  std::vector<Recorded> Requests() const;

 private:
  void serve(intptr_t sock, const std::atomic<bool>& stop);
  Script script_;
  int status_;
  mutable std::mutex mu;  // guards requests_
  std::vector<Recorded> requests_;
  Acceptor acceptor_;  // last: its threads stop before the rest goes away
};

}  // namespace corvane::testing
