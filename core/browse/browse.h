// Data browsing: opening connections and reading what they hold (objects,
// structures, completions, table pages, plans, exports) and the engine
// specific readers for MongoDB, Redis and Elasticsearch.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/params.h"

namespace rz {

// Opens the connection through the pool; answers its database list.
Task<Result<Json>> conn_open(CorePtr core, Ctx ctx, std::string conn_id);
Task<Result<Json>> table_rows(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> widget_data(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> conn_objects(CorePtr core, Ctx ctx, std::string conn_id,
                                std::optional<std::string> db);
Task<Result<Json>> conn_structure(CorePtr core, Ctx ctx, std::string conn_id,
                                  std::optional<std::string> db, std::string object);
Task<Result<Json>> conn_completions(CorePtr core, Ctx ctx, std::string conn_id,
                                    std::optional<std::string> db);
Task<Result<Json>> run_explain(CorePtr core, Ctx ctx, std::string conn_id,
                               std::optional<std::string> db, std::string stmt);
// Runs the statement and writes its rows as a `format` file at `path`.
Task<Result<Json>> export_result(CorePtr core, Ctx ctx, std::string format, std::string conn_id,
                                 std::optional<std::string> db, std::string stmt, std::string path);

// MongoDB.
Task<Result<Json>> mongo_find(CorePtr core, Ctx ctx, ReadParams params);
// Splits a shell statement into its parts; needs no core.
Result<Json> mongo_parse(const Ctx& ctx, const std::string& text);
Result<Json> mongo_pipelines(const CorePtr& core, const Ctx& ctx, const std::string& conn_id,
                             const std::string& db, const std::string& coll);
Task<Result<Json>> mongo_pipelines_save(CorePtr core, Ctx ctx, ReadParams params);

// Redis.
Task<Result<Json>> redis_scan(CorePtr core, Ctx ctx, ReadParams params);
Task<Result<Json>> redis_key(CorePtr core, Ctx ctx, ReadParams params);

// Elasticsearch and OpenSearch.
Task<Result<Json>> es_indices(CorePtr core, Ctx ctx, std::string conn_id,
                              std::optional<std::string> pattern);
Task<Result<Json>> es_search(CorePtr core, Ctx ctx, ReadParams params);

}  // namespace rz
