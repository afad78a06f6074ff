#include "sys/paths.h"

namespace corvane::sys {

Result<std::filesystem::path> AppDir() {
  auto base = UserConfigDir();
  if (!base) return base;
  auto dir = *base / "Corvane";
  if (auto s = MakeDirs(dir); !s) return std::unexpected(s.error());
  return dir;
}

std::string PathText(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace corvane::sys
