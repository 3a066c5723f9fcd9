// Running a text of user SQL on PostgreSQL: the checks before anything is
// sent, one session for the whole text, each statement on its own over the
// extended protocol with its rows read up to the row cap, the run's
// deadline, and the ROLLBACK that ends a text of transaction control. The
// session's clean-up comes after the answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/exec.h"
#include "engines/cells.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/postgres/pg_engine.h"

namespace rz {

// One QueryResult per result, in statement order. A text that leaves a
// transaction open is rolled back at the end, and its last result then has
// `rolled_back` set.
Task<EngineResult<std::vector<QueryResult>>> pg_execute(std::shared_ptr<PgEngine> engine,
                                                        std::string database, std::string text,
                                                        RunOptions options);

}  // namespace rz
