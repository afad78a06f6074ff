#include "app/status_hook.h"

namespace corvane::app {

std::unique_ptr<StatusService> ServeStatus(const std::string&, const engine::Engine&) { return nullptr; }

}  // namespace corvane::app
