#include <errno.h>
#include <unistd.h>

#include "app/console.h"

namespace corvane::app {
namespace {

void put(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void AttachParentConsole() {}
void PrintOut(std::string_view text) { put(STDOUT_FILENO, text); }
void PrintErr(std::string_view text) { put(STDERR_FILENO, text); }

}  // namespace corvane::app
