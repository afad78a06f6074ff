// The process's interrupt: Ctrl+C, Ctrl+Break and closing the console on Windows; SIGINT and
// SIGTERM elsewhere. The hook runs on a thread of its own, never inside a signal handler,
// so it may take locks (cancelling a Context is what it is for).
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace corvane::sys {

class InterruptHook {
 public:
  virtual ~InterruptHook() = default;  // removes the hook; the signals get their defaults back
};

// One hook at a time per process.
Result<std::unique_ptr<InterruptHook>> OnInterrupt(std::function<void()> hook);

}  // namespace corvane::sys
