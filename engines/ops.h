// The operations the rest of the back end calls on a database server of any
// kind: connect, run, classify, explain, list objects, describe an object,
// estimate a write. Each one matches on the engine kind and hands the work
// to that kind's engine; what is the same for every kind (the empty-text
// rules, the read-only checks of the counts an estimate sends) is decided
// here once.
//
// Every operation borrows a connected engine for one call and keeps
// nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "engines/cells.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/reading.h"
#include "engines/sql/classify.h"
#include "engines/sql/script_reading.h"
#include "engines/tls.h"

namespace rz {

using Classification = sql::Classification;

// One object of a database as the object list shows it.
struct ObjectEntry {
  std::string name;
  std::string kind;  // table, view, collection, index, alias
  std::optional<std::uint64_t> rows;
  Json extra = Json::object();
  bool operator==(const ObjectEntry&) const = default;
};

// "{op} is not available for {kind}": what an engine kind without that
// operation answers (Unsupported).
EngineError not_available(std::string_view op, EngineKind kind);

// Turns a resolved spec into a connected engine. The TLS step runs on
// `blocking`; every failure is one EngineError and nothing opened on the
// way outlives it.
Task<EngineResult<EnginePtr>> connect(ConnectSpec spec, Executor blocking,
                                      TrustAnchors anchors = default_trust_anchors());

// One result per statement, command line or console request of `text`, in
// `database` (empty: the connection's own; Elasticsearch ignores it).
Task<EngineResult<std::vector<QueryResult>>> run(EnginePtr engine, std::string database,
                                                 std::string text, RunOptions options);

// Whether `text` reads or writes, statement by statement; nothing is run.
// For an agent's text a SQL read must also pass the stricter reading, with
// the calls it makes judged by the server's catalog of `database` (empty:
// the connection's own); a catalog that cannot be read makes a write. An
// agent's MongoDB explain of a write, and its Redis scripts, functions and
// session commands, are writes too.
// A person's SQL text is judged from `reading` when it is the reading of
// that text (read_statements).
Task<EngineResult<Classification>> classify(EnginePtr engine, std::string text,
                                            Caller caller = Caller::person,
                                            std::string database = {},
                                            std::shared_ptr<const sql::ScriptReading> reading = {});

// The reading of a SQL text in the engine's dialect, made once for a call
// to classify it, plan its run (RunOptions::reading) and redact it for the
// history; none for the engines of other kinds.
std::shared_ptr<const sql::ScriptReading> read_statements(const EnginePtr& engine,
                                                          std::string_view text);

// The same for a Redis, MongoDB or Elasticsearch text (reading.h): read
// and judged once for `caller`'s rules, as classify would, and taken by
// the call's run (RunOptions::engine_reading) and its write estimate
// instead of the text. Unsupported for a SQL engine.
Task<EngineResult<std::shared_ptr<const EngineReading>>> read_text(EnginePtr engine,
                                                                   std::string text,
                                                                   Caller caller = Caller::person);

// How the server would run the first statement of `text`, without running
// it. Whoever asks, nothing of the statement may run before a person
// approves it: a SQL statement whose calls could change something, or
// that would have to be executed to be explained, is refused.
Task<EngineResult<QueryResult>> explain(EnginePtr engine, std::string database, std::string text);

// The tables and views, collections, or indices and aliases of `database`
// (empty: the connection's own), with the server's row estimates.
Task<EngineResult<std::vector<ObjectEntry>>> list_objects(EnginePtr engine, std::string database);
// [{"name", "kind", "rows" (null when absent), "extra"}, ...].
Json serialize_objects(const std::vector<ObjectEntry>& entries);

// The structure of one object as one JSON value: a table, view, collection
// or index; for Redis the keyspace of the database (the name is ignored).
// For an agent or an outside client (`caller`), what the description
// reads beyond the catalog (PostgreSQL's exact row count) is an agent's
// read, judged as one.
Task<EngineResult<Json>> describe_object(EnginePtr engine, std::string database, std::string name,
                                         Caller caller = Caller::person);

// How many rows, documents or keys the writes in `text` would touch; none
// when nothing in it could be counted. Counts run on read-only sessions,
// each under `count_limit`, and only when the count statement built from a
// write is itself judged a read as an agent's read is (its WHERE clause is
// the unapproved write's own), inside a read-only transaction; a count
// that cannot run adds nothing.
inline constexpr std::chrono::milliseconds kEstimateCountLimit{10000};
// `reading`: the call's reading of a Redis, MongoDB or Elasticsearch text
// (read_text), used in place of the text when it is of that text.
Task<EngineResult<std::optional<std::uint64_t>>> estimate_write(
    EnginePtr engine, std::string database, std::string text,
    std::chrono::milliseconds count_limit = kEstimateCountLimit,
    std::shared_ptr<const EngineReading> reading = {});

// The estimate with the reason it was left out, when an agent's reading of
// its count refused it: the count would have reached code that waits for
// a person, so none is shown rather than a part of one.
struct WriteEstimate {
  std::optional<std::uint64_t> rows;
  std::optional<std::string> skipped;
};
Task<EngineResult<WriteEstimate>> estimate_write_noted(
    EnginePtr engine, std::string database, std::string text,
    std::chrono::milliseconds count_limit = kEstimateCountLimit,
    std::shared_ptr<const EngineReading> reading = {});

}  // namespace rz
