// MongoDB statements on the server: one parsed shell statement run in a
// database (mongo_run), a whole text with its use statements, read-only
// check and numbering of failures (mongo_execute), the verdict on a text,
// the explain of its first statement and the count of what its writes
// would touch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "engines/cells.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/mongo/classify.h"
#include "engines/mongo/commands.h"
#include "engines/mongo/mongo_conn.h"
#include "engines/mongo/shell.h"
#include "engines/reading.h"
#include "engines/sql/classify.h"

namespace rz {

// One statement (not use) in `database`, under the run's options: reads
// carry the run's time limit to the server too, and a find without a limit
// of its own gets the automatic one. A statement whose chain ends in
// .explain() sends the explain command of its operation (commands.h), under
// the same limit, and never the operation.
Task<EngineResult<QueryResult>> mongo_run(std::shared_ptr<MongoEngine> engine, std::string database,
                                          MongoStatement statement, RunOptions options);

// The engine front's run for MongoDB text.
Task<EngineResult<std::vector<QueryResult>>> mongo_execute(std::shared_ptr<MongoEngine> engine,
                                                           std::string database, std::string text,
                                                           RunOptions options);

// Statement by statement: its text, op_name as the kind, its verdict for
// `caller`.
EngineResult<sql::Classification> mongo_classify(std::string_view text,
                                                 Caller caller = Caller::person);

// A call's reading of a MongoDB shell text (engines/reading.h): its
// statements, each with its verdict for the reading's rules.
struct MongoReading : EngineReading {
  using EngineReading::EngineReading;
  std::vector<MongoStatement> statements;
  std::vector<StatementVerdict> verdicts;
};
// The text parsed and judged for `caller`, classified as mongo_classify does.
EngineResult<std::shared_ptr<const MongoReading>> read_mongo_text(std::string text, Caller caller);

// The planner's view (queryPlanner, whatever the text's own .explain()
// asks) of the first statement (find, aggregate without $out / $merge,
// count, distinct, update, delete, findAndModify) as a documents result.
Task<EngineResult<QueryResult>> mongo_explain(std::shared_ptr<MongoEngine> engine,
                                              std::string database, std::string text);

// How many documents the writes of `text` would touch; none when nothing
// in it could be counted.
// `reading`: the call's reading of `text`, used when it is one (its
// verdicts are a person's).
Task<EngineResult<std::optional<std::uint64_t>>> mongo_estimate_write(
    std::shared_ptr<MongoEngine> engine, std::string database, std::string text,
    std::chrono::milliseconds count_limit, std::shared_ptr<const EngineReading> reading = {});

}  // namespace rz
