#include "server/realtime.h"

#include <nlohmann/json.hpp>

namespace corvane::server {

bool Hub::Add(const std::string& device, const std::shared_ptr<RealtimeConnection>& c) {
  std::lock_guard lk(mu);
  if (stopped_ || byDevice_.size() >= kMaxConnections) return false;
  byDevice_.emplace(device, c);
  return true;
}

void Hub::Remove(const std::string& device, const RealtimeConnection* c) {
  std::lock_guard lk(mu);
  auto [b, e] = byDevice_.equal_range(device);
  for (auto it = b; it != e;) {
    auto p = it->second.lock();
    it = (!p || p.get() == c) ? byDevice_.erase(it) : std::next(it);
  }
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
    for (auto& [_, w] : byDevice_)
      if (auto p = w.lock()) all.push_back(std::move(p));
    byDevice_.clear();
  }
  for (auto& c : all) c->Close();
}

size_t Hub::Count() const {
  std::lock_guard lk(mu);
  return byDevice_.size();
}

}  // namespace corvane::server
