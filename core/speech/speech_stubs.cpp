// Placeholder for the speech methods until that subsystem is built: a
// speech method answers not_implemented, any other name not_found, as the
// real dispatcher of the speech methods will.
#include "core/runtime/method_table.h"
#include "core/speech/speech.h"

namespace rz {

Task<Result<Json>> speech_dispatch(CorePtr, Ctx, std::string method, Json) {
  const MethodEntry* entry = find_method(method);
  if (!entry || entry->owner != Owner::speech) {
    co_return fail(RpcError::make(ErrorCode::not_found, "unknown method " + method));
  }
  co_return fail(not_implemented(method));
}

}  // namespace rz
