// The part of a statement run that PostgreSQL and MySQL share: the checks
// made before anything reaches the server, the text sent per statement, the
// gathering of result sets as rows stream in, and the run's limits. Each
// engine's execute drives its own driver loop around these.
#pragma once

#include <algorithm>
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
#include "engines/sql/agent_read.h"
#include "engines/sql/pg_builtins.h"
#include "engines/sql/script_reading.h"
#include "engines/sql/tokenizer.h"

namespace rz::sql {

struct PlannedStatement {
  std::string text;
  bool write = false;
  // PostgreSQL, an agent's read: the changes that make the text that runs
  // name what its look found (pg_relation_qualifiers); the results still
  // show the text as written.
  std::vector<PgEdit> qualifiers{};
  std::string kind{};  // the classifier's: the first word in lower case, or "unknown"
};

struct RunPlan {
  std::vector<PlannedStatement> statements;
  bool transaction_control = false;  // some statement begins or shapes a transaction
  // An agent's read: the catalog judges these calls first.
  bool agent_read = false;
  // The run goes inside a read-only transaction begun before its first
  // statement: every agent's read, and a person's read that holds no
  // transaction statement of its own.
  bool read_transaction = false;
  std::vector<AgentReading> catalog_checks;
};

// Splits and classifies the text; on a read-only run refuses a write (its
// reason, or "<kind> is a write"), what the read-only guard refuses, and a
// statement that changes how the server reads the text after it when more
// follows. An agent's read must also pass the stricter reading. An empty
// text is Parse "empty statement". Nothing is sent anywhere.
EngineResult<RunPlan> plan_run(Dialect dialect, std::string_view text, bool read_only,
                               Caller caller = Caller::person);
// The same from a reading of the text made already.
EngineResult<RunPlan> plan_run(const ScriptReading& reading, bool read_only,
                               Caller caller = Caller::person);
// The same for a run's options: from the reading they carry when it is the
// reading of `text`, else from a reading made now.
EngineResult<RunPlan> plan_run(Dialect dialect, std::string_view text, const RunOptions& options);

// Why the calls of `reading` may change something, asking the server's
// catalog through `fetch` (one query, its rows) as many rounds as views
// and policies lead to; none when everything only reads. A catalog that
// cannot be read is the fetch's error.
template <typename Fetch>
Task<EngineResult<std::optional<std::string>>> judge_with_catalog(
    Dialect dialect, AgentReading reading, Fetch& fetch,
    std::vector<FunctionCall>* reached = nullptr) {
  for (int round = 0; round < 4; ++round) {
    auto query = catalog_query(dialect, reading);
    if (!query) co_return std::optional<std::string>{};
    auto rows = co_await fetch(std::move(*query));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    AgentReading next;
    if (auto why = judge_catalog(dialect, reading, *rows, &next)) co_return std::move(why);
    if (reached)
      for (FunctionCall& r : next.reached)
        if (std::find(reached->begin(), reached->end(), r) == reached->end())
          reached->push_back(std::move(r));
    next.reached.clear();
    if (!next.asks_catalog()) co_return std::optional<std::string>{};
    reading = std::move(next);
  }
  co_return std::optional<std::string>("reads through too many views to judge");
}

// The catalog's half of an agent's read, whose other half is the stricter
// reading in plan_run: the catalog checks of every statement, asked on the
// session the read runs (or is judged) on, inside the read-only transaction
// begun before it. A refusal is the ReadOnly error with the reason; so is a
// catalog the server will not show, which leaves the calls unjudged. A
// server that cannot be reached is that failure. On MySQL the names the
// stored functions judged read go to `reached`.
template <typename Fetch>
Task<EngineResult<void>> check_catalog(Dialect dialect, const RunPlan& plan, Fetch fetch,
                                       std::vector<FunctionCall>* reached = nullptr) {
  // On PostgreSQL every judgement trusts the server's own functions: they
  // are asked about first, once.
  const bool asks = std::any_of(plan.catalog_checks.begin(), plan.catalog_checks.end(),
                                [](const AgentReading& r) { return r.asks_catalog(); });
  if (dialect == Dialect::Postgres && asks) {
    auto rows = co_await fetch(pg_shipped_sql());
    if (!rows && rows.error().kind == EngineErrorKind::Query)
      co_return std::unexpected(
          EngineError::read_only("the server's catalog could not be read to judge the calls"));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (auto why = pg_judge_shipped(*rows)) co_return std::unexpected(EngineError::read_only(*why));
  }
  for (const AgentReading& reading : plan.catalog_checks) {
    auto why = co_await judge_with_catalog(dialect, reading, fetch, reached);
    if (!why && why.error().kind == EngineErrorKind::Query)
      co_return std::unexpected(
          EngineError::read_only("the server's catalog could not be read to judge the calls"));
    if (!why) co_return std::unexpected(std::move(why.error()));
    if (*why) co_return std::unexpected(EngineError::read_only(std::move(**why)));
  }
  co_return EngineResult<void>{};
}

// The text sent for one statement: with the automatic limit when the run
// asks for one, the statement reads and it qualifies.
struct SendText {
  std::string text;
  std::optional<std::uint64_t> limited;
};
SendText text_to_send(Dialect dialect, const PlannedStatement& statement,
                      const RunOptions& options);

// The client-side deadline of a run's statement loop: the time limit (30 s
// when 0) plus 500 ms, so the server's own limit fires first.
std::chrono::milliseconds run_deadline(const RunOptions& options);

// The error of a run asked to stop before it sent its statements (its
// caller answers such a run as cancelled).
EngineError stopped_error();

// A Query error of the i-th (from 1) of several statements reads
// "statement i: <message>"; anything else is unchanged.
EngineError number_statement_error(EngineError error, std::size_t index, std::size_t count);

// The result sets of one statement while its rows stream in.
class StatementResults {
 public:
  explicit StatementResults(std::uint64_t row_cap) : cap_(row_cap) {}

  bool has_columns() const { return !current_.columns.empty(); }
  void set_columns(std::vector<Column> columns) { current_.columns = std::move(columns); }
  // Whether one more row may be stored. False marks the result set and the
  // statement truncated: the caller stops reading.
  bool accept_row();
  // How many more rows may be stored.
  std::uint64_t room() const {
    return current_.rows.size() < cap_ ? cap_ - current_.rows.size() : 0;
  }
  void push_row(const std::vector<Json>& cells) { current_.rows.push_back(cells); }
  // Where the row just accepted is written (a cell writer's rows).
  ResultRows& rows() { return current_.rows; }
  // The server ended one result with this affected count.
  void complete(std::uint64_t affected);
  // The stream ended (or reading stopped at the cap).
  void end_of_stream();

  bool truncated() const { return truncated_; }
  // A read whose only result set has no columns gets its columns from a
  // description of the sent text.
  bool needs_description(bool write) const;
  void set_described_columns(std::vector<Column> columns);

  // One QueryResult per result set (or one empty result when there was
  // none), elapsed time on the first only.
  std::vector<QueryResult> finish(const SendText& sent, bool write, std::uint64_t elapsed_ms);

 private:
  struct Set {
    std::vector<Column> columns;
    ResultRows rows;
    std::uint64_t affected = 0;
    bool truncated = false;
  };
  std::uint64_t cap_;
  Set current_;
  std::vector<Set> done_;
  bool truncated_ = false;
};

}  // namespace rz::sql
