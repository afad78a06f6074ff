// Serving a running engine's status rows to local tools while headless mode runs: on Linux a
// root-only Unix socket that corvanectl reads; nothing on Windows, where the window shows them.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"

namespace corvane::app {

class StatusService {
 public:
  virtual ~StatusService() = default;  // stops serving and removes what it made
};

// Never fails the run: a status socket that cannot be made only goes without.
std::unique_ptr<StatusService> ServeStatus(const std::string& network, const engine::Engine& engine);

}  // namespace corvane::app
