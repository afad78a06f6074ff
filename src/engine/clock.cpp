#include "engine/clock.h"

#include <algorithm>

namespace corvane::engine {
namespace {

class steadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline) override {
    cv.wait_until(lk, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static auto c = std::make_shared<steadyClock>();
  return c;
}

TimePoint ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline) {
  Waiter w{lk.mutex(), &cv};
  {
    std::lock_guard g(mu_);
    if (now_ >= deadline) return;
    waiters_.push_back(&w);
    blocked_++;
  }
  // Advance notifies under the waiter's mutex, which lk holds until wait releases it, so
  // no wake-up is lost between the check above and the wait.
  cv.wait(lk);
  std::lock_guard g(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &w), waiters_.end());
}

void ManualClock::Advance(Duration d) {
  std::vector<Waiter> wake;
  {
    std::lock_guard g(mu_);
    now_ += d;
    for (Waiter* w : waiters_) wake.push_back(*w);
  }
  for (const Waiter& w : wake) {
    std::lock_guard g(*w.mu);
    w.cv->notify_all();
  }
}

size_t ManualClock::Waiters() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace corvane::engine

namespace corvane::engine {

uint64_t ManualClock::Blocked() const {
  std::lock_guard lk(mu_);
  return blocked_;
}

}  // namespace corvane::engine
