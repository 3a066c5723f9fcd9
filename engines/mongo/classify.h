// Read/write verdicts on parsed MongoDB statements, from the statement
// alone, never the server: a fixed set of reading operations and database
// methods, an allow-list of read-only server commands, and a search through
// every level of a value for the stages that write ($out, $merge) and the
// operators that run JavaScript on the server ($where, $function,
// $accumulator). Whatever is not shown to be a read is a write, and every
// write carries a short English reason.
//
// A statement whose chain ends in .explain() is judged as the explain
// command its run sends (commands.h), never as its operation. An explain
// of a write is a read for a person only at queryPlanner, where the server
// plans without running; an agent's or an outside client's explain of a
// write waits for a person like the write itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engines/model.h"
#include "engines/mongo/bson_value.h"
#include "engines/mongo/shell.h"

namespace rz {

struct StatementVerdict {
  bool write = false;
  std::optional<std::string> reason;  // present exactly on a write
  bool operator==(const StatementVerdict&) const = default;
};

StatementVerdict classify_mongo_statement(const MongoStatement& statement,
                                          Caller caller = Caller::person);

// A command by its name and the whole command document (runCommand,
// adminCommand, and the inner command of explain).
StatementVerdict classify_mongo_command(std::string_view name, const bson_t& command,
                                        Caller caller = Caller::person);

// True when the value holds an $out or $merge key at any depth.
bool has_out_or_merge(const bson_value_t& value);
bool has_out_or_merge(const BsonValue& value);

// True when the value holds $where, $function or $accumulator at any depth.
bool has_server_javascript(const bson_value_t& value);

// The commands classify_mongo_command lets through as reads.
bool is_read_only_mongo_command(std::string_view name);

}  // namespace rz
