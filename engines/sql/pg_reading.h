// PostgreSQL's own reading of a statement: libpg_query's parse of the text,
// its tree as the JSON text the parser writes, or the parser's refusal.
//
// Readings are kept by statement text, so that one run reads each of its
// statements once, whichever of the classifier, the agent's stricter
// reading, the row cap's rewrite and the choice of how the rows are fetched
// asks first; the others take the kept reading. A reading depends on the
// text alone, so a kept one is never stale. Only a bounded number of short
// texts is kept.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engines/sql/json_view.h"
#include "engines/sql/pg_tree.h"

namespace rz::sql {

// The deepest parse tree that a walk over it follows; deeper trees are left
// to the heuristics.
constexpr std::size_t kPgMaxTreeDepth = 10000;

struct PgReading {
  bool parsed = false;    // the parser took the text
  std::string tree;       // its JSON tree, when it did
  std::string error;      // its message, when it did not
  bool walkable = false;  // the tree is valid UTF-8 and nests at most kPgMaxTreeDepth
  // Where in the tree the node under "stmt" of its only statement starts,
  // found once with the reading; none unless walkable with exactly one.
  std::optional<std::size_t> only_statement;

  // The tree read into nodes (pg_tree.h, nesting at most kPgMaxTreeDepth),
  // made on the first ask, from any thread, and kept with the reading
  // unless the tree is large; none when PgTree::parse refuses it.
  std::shared_ptr<const PgTree> nodes() const;

 private:
  mutable std::once_flag nodes_once_;
  mutable std::shared_ptr<const PgTree> nodes_;
};

// The reading of `text`, kept or made now. Safe from any thread.
std::shared_ptr<const PgReading> pg_reading(std::string_view text);

// The node under the "stmt" member of a reading of exactly one statement;
// none for a refused or unwalkable text, or none or several statements.
// The view points into `reading`, which must outlive it.
std::optional<JsonView> pg_only_statement(const PgReading& reading);

}  // namespace rz::sql
