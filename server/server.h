// corvane-server as one object: the State over SQLite, the HTTP(S) API with the realtime
// WebSocket and downloads, the relay and STUN. Start binds every socket (port 0 picks a free
// one, which tests use) and starts the threads; Stop (or the destructor) ends them.
#pragma once

#include <memory>

#include "base/error.h"
#include "server/clock.h"
#include "server/options.h"
#include "server/state.h"

namespace corvane::server {

class WorkPool;

// Threads hashing passwords (scrypt: about 32 MiB and a fifth of a second each) and how
// many such requests may wait for them before the rest get 503.
inline constexpr size_t kWorkThreads = 2;
inline constexpr size_t kWorkQueue = 16;

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(const Options& o, Clock clock = SystemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Idempotent; returns once every thread has ended.
  void Stop();

  uint16_t HTTPPort() const;
  uint16_t RelayPort() const;
  uint16_t STUNPort() const;
  State& GetState();
  // The pool that runs the requests hashing passwords.
  WorkPool& Work();
  struct RelayCounters {
    uint64_t Forwarded = 0, Dropped = 0, Registrations = 0;
  };
  RelayCounters RelayStats() const;
  // Runs the periodic sweep at once (presence, expired tokens); tests that move the clock use it.
  void SweepNow();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::server
