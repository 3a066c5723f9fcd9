// Running a text of user SQL on a MySQL or MariaDB engine: one result per
// result set the statements give, under the run's row cap and deadline, on
// one session for the whole text, with the trailing ROLLBACK of a text that
// holds transaction control.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/exec.h"
#include "engines/cells.h"
#include "engines/errors.h"
#include "engines/model.h"

namespace rz {

struct MySqlEngine;

// Checks the whole text before anything is sent (empty text, read-only
// refusals), then runs its statements in order in `database` (empty: the
// connection's default). A Query failure of one of several statements is
// numbered "statement i: ...", and the results before it are dropped.
Task<EngineResult<std::vector<QueryResult>>> mysql_execute(std::shared_ptr<MySqlEngine> engine,
                                                           std::string database, std::string text,
                                                           RunOptions options);

}  // namespace rz
