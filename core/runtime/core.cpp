// The shared core record's own turns and its self reference.
#include "core/runtime/core.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace rz {

Task<AsyncMutex::Guard> Core::tree_refresh_turn(std::string workspace_id) {
  co_return co_await tree_refreshes_.lock(std::move(workspace_id));
}

Task<AsyncMutex::Guard> Core::trusted_policy_turn(std::string workspace_id) {
  co_return co_await policy_turns_.lock(std::move(workspace_id));
}

CorePtr core_handle(const Core& core) {
  auto strong = core.self.lock();
  if (!strong) {
    spdlog::critical("the core is gone while a call still holds it");
    std::abort();
  }
  return strong;
}

}  // namespace rz
