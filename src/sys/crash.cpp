#include <exception>

#include "sys/crash.h"

namespace corvane::sys {

std::string TerminateReport() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = std::string("uncaught exception: ") + x.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  return "Corvane: " + what + "\n";
}

}  // namespace corvane::sys
