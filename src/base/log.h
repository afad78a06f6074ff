// JSON-lines logger: one object per line with "time" (RFC 3339, fractional seconds, zone),
// "level", "msg", then the event's attributes in the order given. Records below INFO are
// dropped. Thread-safe: a line is written with one call under a lock.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::log {

enum class Level { Debug, Info, Warn, Error };

using Attr = std::pair<std::string_view, std::string_view>;

class Logger {
 public:
  // Does not take ownership of `out`.
  explicit Logger(std::FILE* out) : out_(out) {}
  void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});

  // The line Write produces, for a given time in nanoseconds since the Unix epoch.
  static std::string Format(long long unixNanos, Level level, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  std::mutex mu;  // guards out_
  std::FILE* out_;
};

// Process-wide default logger; standard error until SetDefault is called.
void SetDefault(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> Default();

inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Default()->Write(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Default()->Write(Level::Warn, msg, attrs); }

// RFC 3339 UTC time with nanoseconds, e.g. 2026-12-15T04:16:03.123456789Z.
std::string FormatTime(long long unixNanos);

}  // namespace corvane::log
