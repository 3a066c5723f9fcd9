// The dispatcher: finds a method in the table and runs its arm.
#include "core/runtime/dispatcher.h"

#include <spdlog/spdlog.h>

#include "core/runtime/method_table.h"
#include "core/runtime/params.h"

namespace rz {

Task<Result<Json>> dispatch(CorePtr core, Ctx ctx, std::string method, Json params) {
  const MethodEntry* entry = find_method(method);
  co_return co_await dispatch(std::move(core), std::move(ctx), entry, std::move(method),
                              std::move(params));
}

Task<Result<Json>> dispatch(CorePtr core, Ctx ctx, const MethodEntry* entry, std::string method,
                            Json params) {
  if (!entry) co_return fail(RpcError::make(ErrorCode::not_found, "unknown method " + method));
  ctx.method = std::move(method);
  // The declared form first: a bad parameter ends the call before any
  // handler could change anything.
  if (auto ok = check_params(*entry, params); !ok) co_return fail(std::move(ok.error()));
  try {
    co_return co_await entry->arm(std::move(core), std::move(ctx),
                                  ReadParams(entry->params, entry->members, std::move(params)));
  } catch (const std::exception& e) {
    // No handler is meant to throw; one that does fails its own call only.
    spdlog::error("{}: {}", entry->name, e.what());
    co_return fail(RpcError::make(ErrorCode::internal, e.what()));
  }
}

}  // namespace rz
