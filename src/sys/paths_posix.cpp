#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::sys {

Result<std::filesystem::path> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative $XDG_CONFIG_HOME is invalid and ignored.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::filesystem::path(home) / ".config";
  return Fail("Не удалось определить папку настроек пользователя: не заданы ни $XDG_CONFIG_HOME, ни $HOME");
}

Status MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Fail(Error::Wrap("Не удалось создать папку " + cur.string() + ": ", SystemError(err)));
  }
  return Ok();
}

Result<std::filesystem::path> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
    return Fail(Error::Wrap("Не удалось определить путь к программе: ", SystemError(n < 0 ? errno : ENAMETOOLONG)));
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace corvane::sys
