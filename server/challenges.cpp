#include "server/challenges.h"

#include "crypto/crypto.h"

namespace corvane::server {

Result<std::string> Challenges::Issue(const std::string& binding) {
  std::array<uint8_t, 32> value;
  if (auto st = crypto::RandomBytes(value); !st) return std::unexpected(st.error());
  std::string text = Base64Encode(value, Base64Alphabet::URL);
  TimePoint now = clock_();
  std::lock_guard lk(mu);
  prune(now);
  while (live_.size() >= kCapacity && !order_.empty()) {
    live_.erase(order_.front());
    order_.pop_front();
  }
  live_[text] = Entry{binding, now + kLifetime};
  order_.push_back(text);
  return text;
}

bool Challenges::Take(const std::string& challenge, const std::string& binding) {
  TimePoint now = clock_();
  std::lock_guard lk(mu);
  auto it = live_.find(challenge);
  if (it == live_.end()) return false;
  bool ok = it->second.binding == binding && now <= it->second.expires;
  live_.erase(it);
  return ok;
}

void Challenges::prune(TimePoint now) {
  while (!order_.empty()) {
    auto it = live_.find(order_.front());
    if (it != live_.end() && it->second.expires >= now) break;
    if (it != live_.end()) live_.erase(it);
    order_.pop_front();
  }
}

}  // namespace corvane::server
