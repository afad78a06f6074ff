#include <cstdlib>

#include "app/console.h"
#include "app/headless.h"
#include "desktop/ui.h"

namespace corvane::app {

std::string_view NoWindowText() { return "Не удалось создать окно Corvane"; }

void Window(std::shared_ptr<store::Store> store, std::FILE* log) {
  if (Status s = desktop::Run(std::move(store)); !s) {
    PrintErr(s.error().Text() + "\n");
    std::_Exit(1);
  }
  if (log) std::fclose(log);
  std::exit(0);
}

}  // namespace corvane::app
