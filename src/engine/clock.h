// Clock: the engine's time. The production clock is the steady clock; tests use ManualClock
// and move time themselves, so the 2/5/6/10/30/45 s rules and 6 hours run without sleeping.
//
// Waiting goes through the clock: WaitUntil blocks on the caller's condition variable until
// the deadline passes on this clock or the variable is notified. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::engine {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // lk holds the mutex that guards the waiter's condition; returns when the deadline has
  // passed or cv was notified (possibly spuriously). The caller re-checks its condition.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline) = 0;
};

std::shared_ptr<Clock> SteadyClock();

// Time stands still until Advance. Waiters whose deadline passes are woken.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1000)) : now_(start) {}
  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline) override;
  void Advance(Duration d);
  // Number of threads blocked in WaitUntil right now, and how many times one blocked so far.
  size_t Waiters() const;
  uint64_t Blocked() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  mutable std::mutex mu_;  // guards the fields below; never held while a waiter's mutex is taken
  TimePoint now_;
  std::vector<Waiter*> waiters_;
  uint64_t blocked_ = 0;
};

}  // namespace corvane::engine
