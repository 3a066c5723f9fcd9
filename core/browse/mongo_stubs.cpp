// The MongoDB views answer not_implemented until the MongoDB engine's
// browsing lands; their answers take the shapes of the other views (a
// find page is a table page with documents).
#include "core/browse/browse.h"

namespace rz {

Task<Result<Json>> mongo_find(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Result<Json> mongo_parse(const Ctx& ctx, const std::string&) {
  return fail(not_implemented(ctx.method));
}
Result<Json> mongo_pipelines(const CorePtr&, const Ctx& ctx, const std::string&, const std::string&,
                             const std::string&) {
  return fail(not_implemented(ctx.method));
}
Task<Result<Json>> mongo_pipelines_save(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
