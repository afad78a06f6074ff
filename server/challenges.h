// Single-use, short-lived challenges for device access and session start, each bound to
// what it was issued for ("device|" + public key, "session|" + device ID). Kept in memory
// with a bounded size, since anyone may ask for one. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "server/clock.h"

namespace corvane::server {

class Challenges {
 public:
  static constexpr std::chrono::seconds kLifetime{120};
  static constexpr size_t kCapacity = 8192;

  explicit Challenges(Clock clock) : clock_(std::move(clock)) {}

  // 32 random bytes as 43 characters of unpadded URL-safe Base64.
  Result<std::string> Issue(const std::string& binding);
  // True once for a live challenge issued for binding; the challenge is spent either way.
  bool Take(const std::string& challenge, const std::string& binding);

 private:
  struct Entry {
    std::string binding;
    TimePoint expires;
  };
  void prune(TimePoint now);

  Clock clock_;
  std::mutex mu;  // guards the fields below
  std::unordered_map<std::string, Entry> live_;
  std::deque<std::string> order_;  // issue order, which is also expiry order
};

}  // namespace corvane::server
