// Test helper, never shipped: seals a plain profile (as the Linux build keeps it) into this
// Windows user's protected profile, so that a test can hand a device attached with
// corvanectl to Corvane.exe. Usage: profile_seal PLAIN-FILE
#include <cstdio>
#include <filesystem>

#include "store/protector.h"
#include "store/store.h"
#include "sys/file.h"
#include "sys/paths.h"

int wmain(int argc, wchar_t** argv) {
  using namespace corvane;
  if (argc != 2) {
    std::fputs("usage: profile_seal PLAIN-FILE\n", stderr);
    return 2;
  }
  auto plain = sys::ReadFileIfExists(std::filesystem::path(argv[1]));
  auto dir = sys::AppDir();
  if (!plain || !*plain || !dir) {
    std::fputs("cannot read the plain profile or find the configuration folder\n", stderr);
    return 1;
  }
  auto sealed = store::Protect(**plain);
  if (!sealed) {
    std::fprintf(stderr, "%s\n", sealed.error().Text().c_str());
    return 1;
  }
  auto written = sys::WritePrivateFile(*dir / std::string(store::ProfileFileName()), *sealed);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().Text().c_str());
    return 1;
  }
  return 0;
}
