/*
 * Runs the engine's maintenance task as a single loop. Each turn waits on the engine clock for the
 * nearest of four periodic deadlines or a wake signal, then handles one due event: heartbeat,
 * member sync, direct probes or hello, in that priority. A member sync fetches the network's
 * members, checks that this device is still approved with its session IP, and rebuilds the peer
 * table through update. If control is unreachable for longer than kControlLoss, the peer table is
 * cleared and relaying stops. Server refusals stop the engine, and so does a session older than
 * kSessionAge.
 */
#include "control/endpoints.h"
#include "engine/engine.h"
#include "engine/internal.h"

namespace corvane::engine {
namespace {

constexpr std::chrono::seconds kProbeEvery{2}, kSyncEvery{5}, kHelloEvery{10}, kHeartbeatEvery{45};
constexpr std::chrono::seconds kControlLoss{30};
constexpr std::chrono::hours kSessionAge{6};

// A fixed-rate ticker that drops the ticks it missed while the task was busy.
struct Ticker {
  Duration period;
  TimePoint next;
  bool Due(TimePoint now) const { return now >= next; }
  // Moves next past now in whole periods, so missed ticks collapse into one. With a period of 2 s,
  // next at 10 s and now at 15 s, next becomes 16 s.
  void Take(TimePoint now) {
    while (next <= now) next += period;
  }
};

bool refused(const Error& e, std::initializer_list<int> statuses) {
  for (int s : statuses)
    if (e.Status() == s) return true;
  return false;
}

}  // namespace

void Engine::maintain() {
  const TimePoint start = started;  // not the task's own start: tests move time from Start on
  // Every first tick falls one period after start, because hello and syncPeers run once just
  // before the loop.
  Ticker probe{kProbeEvery, start + kProbeEvery}, sync{kSyncEvery, start + kSyncEvery},
      helloTick{kHelloEvery, start + kHelloEvery}, beat{kHeartbeatEvery, start + kHeartbeatEvery};

  hello();
  syncPeers();
  for (;;) {
    bool woken = false;
    {
      TimePoint until = std::min({probe.next, sync.next, helloTick.next, beat.next});
      std::unique_lock lk(wakeMu);
      while (!ctx.Done() && !wakePending && clock->Now() < until) clock->WaitUntil(lk, wakeCv, until);
      woken = wakePending;
      wakePending = false;
    }
    if (ctx.Done()) return;

    const TimePoint now = clock->Now();
    if (beat.Due(now)) {
      beat.Take(now);
      if (!heartbeat()) return;
    } else if (woken || sync.Due(now)) {
      if (sync.Due(now)) sync.Take(now);
      syncPeers();
    } else if (probe.Due(now)) {
      probe.Take(now);
      std::lock_guard lk(mu);
      for (auto& [id, p] : peers) probePeer(*p);
    } else if (helloTick.Due(now)) {
      helloTick.Take(now);
      hello();
    }
    // The remaining due events are handled on the next turns, without waiting.

    if (clock->Now() - started > kSessionAge) {
      // Checked after every turn against started. The adapter is closed too, so traffic ends with
      // the session.
      say("Переподключитесь для обновления ключей сеанса");
      stop(true);
      return;
    }
  }
}

bool Engine::heartbeat() {
  auto sent = control::Heartbeat(ctx, api, self.String(), session.Generation);
  // A failure caused by cancellation is treated as success, so no error is reported while the
  // engine is shutting down.
  if (sent || ctx.Done()) return true;
  say("VPN: " + sent.error().Text());
  // Other errors are only reported, and the heartbeat is retried at its next tick.
  if (refused(sent.error(), {401, 403, 409})) {
    stop(true);
    return false;
  }
  return true;
}

void Engine::syncPeers() {
  auto members = control::NetworkMembers(ctx, api, network.String());
  if (!members) {
    if (ctx.Done()) return;
    if (refused(members.error(), {401, 403})) {
      stop(false);
      return;
    }
    bool lost = false;
    {
      std::lock_guard lk(mu);
      // Short outages keep the current peers. With lastSync 20 s ago nothing changes; after more
      // than 30 s the peers are dropped and relaying stops until the relay confirms again.
      if (clock->Now() - lastSync > kControlLoss) {
        lost = true;
        peers.clear();
        relayReady = false;
        errorText = "Нет связи с управлением; трафик приостановлен";
      }
    }
    if (lost) say("Нет связи с сервером. Ожидание восстановления…");
    return;
  }

  const std::string selfText = self.String();
  bool present = false;
  for (const auto& m : *members)
    if (m.ID == selfText && m.Status == "approved" && m.IP == session.Network.IP) present = true;
  if (!present) {
    say("Доступ устройства к сети отозван");
    stop(false);
    return;
  }
  if (!update(*members)) {
    ctx.Cancel();
    return;
  }
  std::lock_guard lk(mu);
  // Set only after a full successful sync, which is what the control-loss check measures from.
  lastSync = clock->Now();
}

}  // namespace corvane::engine
