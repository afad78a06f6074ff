/*
 * Keeps a realtime WebSocket to the control server open, and each message read wakes the
 * maintenance task for a sync.
 */
#include "engine/engine.h"
#include "engine/internal.h"

namespace corvane::engine {
namespace {

constexpr std::chrono::seconds kFirstDelay{1}, kDelayGrowsBelow{30};

}  // namespace

void Engine::realtime() {
  Duration delay = kFirstDelay;
  while (!ctx.Done()) {
    auto token = api.Token(ctx);
    if (!token) {
      if (!sleep(delay)) return;
      continue;
    }
    auto ws = options.dial(ctx, RealtimeURL(api.Base()), *token);
    if (!ws) {
      if (!sleep(delay)) return;
      // Dial failures back off through 1, 2, 4, 8, 16 s and then stay at 32 s. Token failures
      // retry without growing the delay.
      if (delay < kDelayGrowsBelow) delay *= 2;
      continue;
    }
    {
      // Cancelling the engine closes the connection, which ends the read below.
      WebSocket& conn = **ws;
      CancelGuard watcher(ctx, [&conn] { conn.Close(); });
      while (conn.Read()) signalWake();
    }
    (*ws)->Close();
    if (!sleep(kFirstDelay)) return;
    // After a connection ends, the next dial failure waits 2 s.
    delay = 2 * kFirstDelay;
  }
}

}  // namespace corvane::engine
