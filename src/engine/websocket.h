// A WebSocket client (RFC 6455) for the engine's realtime notices. Boost.Beast on Linux,
// WinHTTP's WebSocket on Windows (websocket_posix.cpp, websocket_win.cpp).
//
// Dial: ws:// or wss:// URL; "Authorization: Bearer <token>"; the opening handshake (TCP,
// TLS and HTTP upgrade) within 10 s; TLS 1.3 as the minimum with the system's trust store,
// as the control-plane client; no proxy. Cancelling ctx abandons the attempt.
//
// Threads: one thread reads; Close may be called from any thread, any number of times, and
// makes a Read in flight return an error promptly. Control frames (ping, close) are answered
// inside Read.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvane::engine {

inline constexpr size_t kMaxWebSocketMessage = 8192;
inline constexpr std::chrono::seconds kWebSocketHandshake{10};

class WebSocket {
 public:
  static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, const std::string& url,
                                                 const std::string& token);
  virtual ~WebSocket() = default;
  // The next text or binary message. Fails when the connection ends, on a network error,
  // after Close, or for a message over kMaxWebSocketMessage bytes (which ends the connection).
  virtual Result<std::string> Read() = 0;
  virtual void Close() = 0;
};

}  // namespace corvane::engine
