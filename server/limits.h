// The server's defences against one client taking everything: counters of recent events
// per key (new devices per source address, wrong passwords per device and network) and a
// small pool of threads for the slow work (password hashing) with a bounded queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/clock.h"

namespace corvane::server {

// Events per key within a sliding window. Keys are bounded: when maxKeys are tracked, the
// one quiet for longest is forgotten. Thread-safe; mu is a leaf lock.
class WindowCounter {
 public:
  WindowCounter(Clock clock, std::chrono::seconds window, size_t limit, size_t maxKeys = 65536)
      : clock_(std::move(clock)), window_(window), limit_(limit), maxKeys_(maxKeys) {}

  // Zero while key has had fewer than limit events within the window; otherwise how long
  // until the oldest of them leaves it.
  std::chrono::seconds Wait(const std::string& key);
  void Add(const std::string& key);
  void Clear(const std::string& key);

 private:
  void prune(std::deque<TimePoint>& events, TimePoint now) const;

  Clock clock_;
  const std::chrono::seconds window_;
  const size_t limit_, maxKeys_;
  std::mutex mu;  // guards events_
  std::unordered_map<std::string, std::deque<TimePoint>> events_;
};

// A few threads for slow jobs, so the I/O threads stay free for everyone else.
class WorkPool {
 public:
  WorkPool(size_t threads, size_t queueLimit);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Takes a place for one job: false when queueLimit jobs are already waiting or queued
  // places are all taken. Every true must be followed by one Submit.
  bool Reserve();
  // Queues a job for a place taken with Reserve; once the pool has stopped, runs it here.
  void Submit(std::move_only_function<void()> job);
  // Runs the jobs already queued, then ends the threads. Idempotent.
  void Stop();

 private:
  void run();

  const size_t queueLimit_;
  std::mutex mu;  // guards queue_, reserved_ and stopped_
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t reserved_ = 0;  // places taken and not yet submitted
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::server
