#include "app/app.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "app/console.h"
#include "app/headless.h"
#include "app/options.h"
#include "base/log.h"
#include "base/version.h"
#include "crypto/crypto.h"
#include "store/store.h"
#include "sys/crash.h"
#include "sys/elevation.h"
#include "sys/file.h"
#include "sys/paths.h"

namespace corvane::app {
namespace {

// Ends the process at once: no clean-up, nothing in the log.
[[noreturn]] void fatal(const Error& e) {
  PrintErr(e.Text() + "\n");
  std::_Exit(1);
}

bool selfTest() {
  std::array<uint8_t, 32> zero{};
  return crypto::AESGCM::New(zero).has_value();
}

// The log is optional: without it the default logger stays on standard error.
std::FILE* openLog() {
  std::filesystem::path dir = "Corvane";
  if (auto base = sys::UserConfigDir()) dir = *base / "Corvane";
  (void)sys::MakeDirs(dir);
  auto file = sys::OpenAppend(dir / "client.log");
  if (!file) {
    sys::InstallCrashReport(nullptr);
    return nullptr;
  }
  log::SetDefault(std::make_shared<log::Logger>(*file));
  sys::InstallCrashReport(*file);
  log::Info("client_started", {{"version", kVersion}});
  return *file;
}

}  // namespace

int Main(std::span<const std::string> args) {
  ParsedOptions parsed = ParseOptions(args);
  if (parsed.outcome == ParsedOptions::Help) {
    PrintErr(Usage());
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Invalid) {
    PrintErr(parsed.problem + "\n" + Usage());
    return 2;
  }
  const Options& opt = parsed.options;
  if (opt.Version) {
    PrintOut(std::string(kVersion) + "\n");
    return 0;
  }
  if (opt.SelfTest) return selfTest() ? 0 : 1;

  auto admin = sys::EnsureAdmin(args);
  if (!admin) fatal(admin.error());
  if (!*admin) return 0;  // the elevated copy carries on

  std::FILE* logFile = openLog();  // open for the life of the process

  auto store = store::LoadStore();
  if (!store) fatal(store.error());
  // The flag is for this run only and never reaches the file, but the save still rewrites
  // the profile at every start. A failed save leaves AllowHTTP off.
  (void)(*store)->Update([&](store::Config& c) { c.AllowHTTP = opt.AllowHTTP; });

  if (opt.Headless) Headless(std::move(*store), opt.Network, logFile);
  Window(std::move(*store), logFile);
}

}  // namespace corvane::app
