#include "server/realtime.h"

#include <nlohmann/json.hpp>

namespace corvane::server {

Hub::Admission Hub::Add(const std::string& device, const std::shared_ptr<RealtimeConnection>& c) {
  std::lock_guard lk(mu);
  if (stopped_) return Admission::Stopped;
  if (byDevice_.count(device) >= kMaxPerDevice) return Admission::DeviceFull;
  if (byDevice_.size() >= kMaxConnections) return Admission::Full;
  byDevice_.emplace(device, c);
  return Admission::Ok;
}

void Hub::Remove(const std::string& device, const RealtimeConnection* c) {
  std::lock_guard lk(mu);
  auto [b, e] = byDevice_.equal_range(device);
  for (auto it = b; it != e;) {
    auto p = it->second.lock();
    it = (!p || p.get() == c) ? byDevice_.erase(it) : std::next(it);
  }
  if (byDevice_.empty()) emptied_.notify_all();
}

void Hub::NetworkChanged(const std::string& network, const std::vector<std::string>& devices) {
  std::string text = nlohmann::json{{"type", "network_changed"}, {"network_id", network}}.dump();
  std::vector<std::shared_ptr<RealtimeConnection>> targets;
  {
    std::lock_guard lk(mu);
    for (const auto& d : devices) {
      auto [b, e] = byDevice_.equal_range(d);
      for (auto it = b; it != e; ++it)
        if (auto p = it->second.lock()) targets.push_back(std::move(p));
    }
  }
  for (auto& t : targets) t->Post(text);
}

void Hub::CloseAll() {
  std::vector<std::shared_ptr<RealtimeConnection>> all;
  {
    std::lock_guard lk(mu);
    stopped_ = true;
    for (auto it = byDevice_.begin(); it != byDevice_.end();) {
      if (auto p = it->second.lock()) {
        all.push_back(std::move(p));
        ++it;
      } else {
        it = byDevice_.erase(it);
      }
    }
  }
  for (auto& c : all) c->Close();
}

bool Hub::WaitEmpty(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu);
  return emptied_.wait_for(lk, timeout, [this] { return byDevice_.empty(); });
}

size_t Hub::Count() const {
  std::lock_guard lk(mu);
  return byDevice_.size();
}

}  // namespace corvane::server
