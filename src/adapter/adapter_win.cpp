#include "adapter/adapter.h"
#include "adapter/plan.h"

namespace corvane::adapter {

Result<std::unique_ptr<Adapter>> NewAdapter(const model::Network& network) {
  auto plan = PlanAdapter(network);
  if (!plan) return std::unexpected(plan.error());
  return Fail("Адаптер Wintun в эту сборку ещё не входит: подключение сети пока невозможно");
}

}  // namespace corvane::adapter
