#include "app/headless.h"

#include <cstdlib>
#include <mutex>

#include "adapter/adapter.h"
#include "app/console.h"
#include "app/status_hook.h"
#include "control/api.h"
#include "engine/engine.h"
#include "sys/interrupt.h"

namespace corvane::app {
namespace {

[[noreturn]] void fatal(const Error& e) {
  PrintErr(e.Text() + "\n");
  std::_Exit(1);
}

}  // namespace

void Headless(std::shared_ptr<store::Store> store, const std::string& network, std::FILE* log) {
  store::Config config = store->Snapshot();
  auto api = control::NewDeviceAPI(store, config.Server);
  if (!api) fatal(api.error());

  Context token = Context::Background().WithCancel();
  auto interrupt = sys::OnInterrupt([token] { token.Cancel(); });
  if (!interrupt) fatal(interrupt.error());

  if (auto s = (*api)->ConnectDevice(token, config.DeviceName); !s) fatal(s.error());

  std::mutex outMu;  // one whole line per notice, whichever task raises it
  auto engine = engine::Start(token, **api, network, adapter::NewAdapter, [&outMu](const std::string& text) {
    std::lock_guard lk(outMu);
    PrintOut(text + "\n");
  });
  if (!engine) fatal(engine.error());

  {
    auto status = ServeStatus(network, **engine);
    (*engine)->Done().Wait();
    (*engine)->Close();
  }
  interrupt->reset();
  if (log) std::fclose(log);
  std::exit(0);
}

}  // namespace corvane::app
