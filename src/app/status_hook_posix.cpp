#include "app/status_hook.h"
#include "app/status_socket.h"

namespace corvane::app {
namespace {

class socketService : public StatusService {
 public:
  explicit socketService(std::unique_ptr<StatusServer> s) : server_(std::move(s)) {}

 private:
  std::unique_ptr<StatusServer> server_;
};

}  // namespace

std::unique_ptr<StatusService> ServeStatus(const std::string& network, const engine::Engine& engine) {
  auto server = StatusServer::Start(StatusSocketPath(network), [&engine] { return engine.Status(); });
  if (!server) return nullptr;
  return std::make_unique<socketService>(std::move(*server));
}

}  // namespace corvane::app
