// Turning the outcome of a joined task into a method's answer.
#include "core/agent/agent.h"

namespace rz {

// A task that was stopped or threw has no answer of its own; the caller
// still gets an error record, never a hang or a success.
Result<Json> map_internal_error(JoinResult<Result<Json>> outcome) {
  if (outcome) return std::move(*outcome);
  return fail(RpcError::make(ErrorCode::internal, std::move(outcome.error().text)));
}

}  // namespace rz
