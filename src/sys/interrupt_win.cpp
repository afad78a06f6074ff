#include <windows.h>

#include <memory>
#include <mutex>

#include "sys/interrupt.h"

namespace corvane::sys {
namespace {

std::mutex mu;  // guards current
std::function<void()> current;

BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
      std::function<void()> h;
      {
        std::lock_guard lk(mu);
        h = current;
      }
      if (h) h();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class winHook : public InterruptHook {
 public:
  ~winHook() override {
    SetConsoleCtrlHandler(onControl, FALSE);
    std::lock_guard lk(mu);
    current = nullptr;
  }
};

}  // namespace

Result<std::unique_ptr<InterruptHook>> OnInterrupt(std::function<void()> hook) {
  {
    std::lock_guard lk(mu);
    current = std::move(hook);
  }
  if (!SetConsoleCtrlHandler(onControl, TRUE)) return Fail("SetConsoleCtrlHandler failed");
  return std::make_unique<winHook>();
}

}  // namespace corvane::sys
