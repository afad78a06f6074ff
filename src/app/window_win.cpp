#include <cstdlib>

#include "app/console.h"
#include "app/headless.h"

namespace corvane::app {

std::string_view NoWindowText() {
  return "В этой сборке ещё нет окна программы: запустите Corvane.exe --headless --network <ID сети>";
}

void Window(std::shared_ptr<store::Store>, std::FILE*) {
  PrintErr(std::string(NoWindowText()) + "\n");
  std::_Exit(1);
}

}  // namespace corvane::app
