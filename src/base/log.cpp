#include "base/log.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

namespace corvane::log {
namespace {

std::mutex defaultMu;  // guards defaultLogger
std::shared_ptr<Logger> defaultLogger;

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string quote(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string FormatTime(long long unixNanos) {
  long long secs = unixNanos / 1000000000, nanos = unixNanos % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs--;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  return buf;
}

std::string Logger::Format(long long unixNanos, Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "{\"time\":" + quote(FormatTime(unixNanos)) + ",\"level\":" + quote(levelName(level)) +
                     ",\"msg\":" + quote(msg);
  for (const auto& [k, v] : attrs) line += "," + quote(k) + ":" + quote(v);
  line += "}\n";
  return line;
}

void Logger::Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::Info) return;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string line = Format(now.count(), level, msg, attrs);
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lk(defaultMu);
  defaultLogger = std::move(logger);
}

std::shared_ptr<Logger> Default() {
  std::lock_guard lk(defaultMu);
  if (!defaultLogger) defaultLogger = std::make_shared<Logger>(stderr);
  return defaultLogger;
}

}  // namespace corvane::log
