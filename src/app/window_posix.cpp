#include <cstdlib>

#include "app/console.h"
#include "app/headless.h"

namespace corvane::app {

std::string_view NoWindowText() {
  return "Окно программы есть только в Windows. На Linux запустите corvane --headless --network <ID сети>, "
         "а сетями управляйте через corvanectl";
}

void Window(std::shared_ptr<store::Store>, std::FILE*) {
  PrintErr(std::string(NoWindowText()) + "\n");
  std::_Exit(1);
}

}  // namespace corvane::app
