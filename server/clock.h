// The server reads time through a Clock so tests can move it (token lifetimes, the 90-second
// presence rule) without sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace corvane::server {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

inline int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace corvane::server
