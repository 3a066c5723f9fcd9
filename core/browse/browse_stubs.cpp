// Placeholders for the data-browsing handlers until that subsystem is
// built: each answers not_implemented for the method it serves.
#include "core/browse/browse.h"

namespace rz {

// Answers every data-browsing call with a not_implemented error built from ctx.method, the only
// thing the bodies read; the other parameters are unnamed because nothing uses them. No connection
// is opened and no history is written. conn_open and several others have the same signatures as
// the definitions in browse.cpp, so a program can link only one of the two.
Task<Result<Json>> conn_open(CorePtr, Ctx ctx, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> table_rows(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> widget_data(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> conn_objects(CorePtr, Ctx ctx, std::string, std::optional<std::string>) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> conn_structure(CorePtr, Ctx ctx, std::string, std::optional<std::string>,
                                  std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> conn_completions(CorePtr, Ctx ctx, std::string, std::optional<std::string>) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> run_explain(CorePtr, Ctx ctx, std::string, std::optional<std::string>,
                               std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> export_result(CorePtr, Ctx ctx, std::string, std::string,
                                 std::optional<std::string>, std::string, std::string) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> mongo_find(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
// mongo_parse and mongo_pipelines are plain functions that give a Result and not a Task, so they
// use return: the error is ready as soon as the call comes back, with nothing to await.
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
Task<Result<Json>> redis_scan(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> redis_key(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> es_indices(CorePtr, Ctx ctx, std::string, std::optional<std::string>) {
  co_return fail(not_implemented(ctx.method));
}
Task<Result<Json>> es_search(CorePtr, Ctx ctx, Json) {
  co_return fail(not_implemented(ctx.method));
}

}  // namespace rz
