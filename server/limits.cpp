#include "server/limits.h"

#include <algorithm>

namespace corvane::server {

void WindowCounter::prune(std::deque<TimePoint>& events, TimePoint now) const {
  while (!events.empty() && now - events.front() >= window_) events.pop_front();
}

std::chrono::seconds WindowCounter::Wait(const std::string& key) {
  TimePoint now = clock_();
  std::lock_guard lk(mu);
  auto it = events_.find(key);
  if (it == events_.end()) return {};
  prune(it->second, now);
  if (it->second.size() < limit_) return {};
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.front() + window_ - now);
  return std::max(left, std::chrono::seconds(1));
}

void WindowCounter::Add(const std::string& key) {
  TimePoint now = clock_();
  std::lock_guard lk(mu);
  if (!events_.contains(key) && events_.size() >= maxKeys_) {
    for (auto it = events_.begin(); it != events_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? events_.erase(it) : std::next(it);
    }
    if (events_.size() >= maxKeys_) {
      auto quietest = std::min_element(events_.begin(), events_.end(),
                                       [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
      events_.erase(quietest);
    }
  }
  auto& events = events_[key];
  prune(events, now);
  events.push_back(now);
  while (events.size() > limit_) events.pop_front();
}

void WindowCounter::Clear(const std::string& key) {
  std::lock_guard lk(mu);
  events_.erase(key);
}

WorkPool::WorkPool(size_t threads, size_t queueLimit) : queueLimit_(queueLimit) {
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() { Stop(); }

bool WorkPool::Reserve() {
  std::lock_guard lk(mu);
  if (stopped_ || queue_.size() + reserved_ >= queueLimit_) return false;
  reserved_++;
  return true;
}

void WorkPool::Submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lk(mu);
    reserved_--;
    if (!stopped_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job();
}

void WorkPool::Stop() {
  {
    std::lock_guard lk(mu);
    stopped_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkPool::run() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lk(mu);
      wake_.wait(lk, [this] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace corvane::server
