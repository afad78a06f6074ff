#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "sys/interrupt.h"

namespace corvane::sys {
namespace {

int writeEnd = -1;  // the handler's only state: a signal becomes one byte in the pipe

void onSignal(int) {
  int saved = errno;
  char b = 's';
  (void)!write(writeEnd, &b, 1);
  errno = saved;
}

class posixHook : public InterruptHook {
 public:
  posixHook(int r, int w, std::function<void()> hook) : read_(r), write_(w) {
    thread_ = std::thread([this, hook = std::move(hook)] {
      for (;;) {
        char b;
        ssize_t n = read(read_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 'q') return;
        hook();
      }
    });
  }
  ~posixHook() override {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    char q = 'q';
    (void)!write(write_, &q, 1);
    thread_.join();
    writeEnd = -1;
    close(read_);
    close(write_);
  }

 private:
  int read_, write_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<InterruptHook>> OnInterrupt(std::function<void()> hook) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  writeEnd = fds[1];
  auto h = std::make_unique<posixHook>(fds[0], fds[1], std::move(hook));
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return h;
}

}  // namespace corvane::sys
