#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sys/elevation.h"

namespace corvane::sys {

Result<bool> EnsureAdmin(std::span<const std::string>) {
  if (::geteuid() == 0) return true;
  std::ifstream in("/proc/self/status");
  std::stringstream status;
  status << in.rdbuf();
  if (HasNetAdmin(status.str())) return true;
  return Fail("Для создания TUN-адаптера нужны права root (или CAP_NET_ADMIN): запустите Corvane от имени root");
}

}  // namespace corvane::sys
