// The shared steps of a SQL statement run.
#include "engines/sql/run.h"

#include <algorithm>

#include "engines/sql/classify.h"
#include "engines/sql/guard.h"
#include "engines/sql/rewrite.h"

namespace rz::sql {

namespace {
constexpr const char* kChangesReading =
    "this statement would change how the server reads the statements after it";
constexpr const char* kRunsText =
    "a read-only run that controls its own transaction cannot run SQL given as text";
}  // namespace

EngineResult<RunPlan> plan_run(const ScriptReading& reading, bool read_only, Caller caller) {
  const Dialect dialect = reading.dialect();
  const std::vector<ReadStatement>& statements = reading.statements();
  RunPlan plan;
  plan.agent_read = read_only && caller == Caller::agent;
  const bool own_transaction =
      std::any_of(statements.begin(), statements.end(),
                  [](const ReadStatement& s) { return s.touches_transaction; });
  plan.read_transaction = read_only && (plan.agent_read || !own_transaction);
  plan.statements.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::string& statement = statements[i].text;
    const StatementVerdict& v = statements[i].verdict;
    if (read_only) {
      if (v.write)
        return std::unexpected(EngineError::read_only(v.reason.value_or(v.kind + " is a write")));
      if (const auto& refusal = statements[i].read_only_refusal)
        return std::unexpected(EngineError::read_only(*refusal));
      // What follows would be read by the server one way and by us
      // another.
      if (i + 1 < statements.size() && changes_reading_mode(dialect, statement))
        return std::unexpected(EngineError::read_only(kChangesReading));
      // A text that ends the run's transaction itself could have SQL run
      // from a string lift the session's read-only default for what
      // follows, out of every reader's sight.
      if (own_transaction && dialect == Dialect::Postgres && pg_runs_sql_text(statement))
        return std::unexpected(EngineError::read_only(kRunsText));
    }
    if (plan.agent_read) {
      AgentReading agent = read_for_agent(dialect, statement);
      if (agent.write) return std::unexpected(EngineError::read_only(std::move(*agent.write)));
      agent.statement = i;
      if (agent.asks_catalog()) plan.catalog_checks.push_back(std::move(agent));
    }
    plan.transaction_control = plan.transaction_control || statements[i].transaction_control;
    plan.statements.push_back({statement, v.write, {}, v.kind});
  }
  if (plan.statements.empty()) return std::unexpected(EngineError::parse("empty statement"));
  return plan;
}

EngineResult<RunPlan> plan_run(Dialect dialect, std::string_view text, bool read_only,
                               Caller caller) {
  return plan_run(ScriptReading(dialect, text), read_only, caller);
}

EngineResult<RunPlan> plan_run(Dialect dialect, std::string_view text, const RunOptions& options) {
  if (options.reading && options.reading->reads(dialect, text))
    return plan_run(*options.reading, options.read_only, options.caller);
  return plan_run(dialect, text, options.read_only, options.caller);
}

SendText text_to_send(Dialect dialect, const PlannedStatement& statement,
                      const RunOptions& options) {
  if (options.auto_limit && !statement.write) {
    if (auto limited = limit_read_query(dialect, statement.text, *options.auto_limit))
      return {std::move(*limited), options.auto_limit};
  }
  return {statement.text, std::nullopt};
}

std::chrono::milliseconds run_deadline(const RunOptions& options) {
  return options.time_limit() + std::chrono::milliseconds(500);
}

EngineError stopped_error() {
  return EngineError::query("the run was stopped before its statements were sent");
}

EngineError number_statement_error(EngineError error, std::size_t index, std::size_t count) {
  if (count >= 2 && error.kind == EngineErrorKind::Query)
    error.message = "statement " + std::to_string(index) + ": " + error.message;
  return error;
}

bool StatementResults::accept_row() {
  if (current_.rows.size() < cap_) return true;
  current_.truncated = true;
  truncated_ = true;
  return false;
}

void StatementResults::complete(std::uint64_t affected) {
  current_.affected = affected;
  done_.push_back(std::move(current_));
  current_ = Set{};
}

void StatementResults::end_of_stream() {
  if (current_.truncated || !current_.columns.empty()) {
    done_.push_back(std::move(current_));
    current_ = Set{};
  }
}

bool StatementResults::needs_description(bool write) const {
  return !write && done_.size() == 1 && done_.front().columns.empty();
}

void StatementResults::set_described_columns(std::vector<Column> columns) {
  if (done_.size() == 1) done_.front().columns = std::move(columns);
}

std::vector<QueryResult> StatementResults::finish(const SendText& sent, bool write,
                                                  std::uint64_t elapsed_ms) {
  std::vector<QueryResult> out;
  if (done_.empty()) {
    QueryResult r;
    r.affected = 0;
    r.statement = sent.text;
    r.write = write;
    r.limited = sent.limited;
    r.elapsed_ms = elapsed_ms;
    out.push_back(std::move(r));
    return out;
  }
  for (std::size_t i = 0; i < done_.size(); ++i) {
    Set& set = done_[i];
    QueryResult r;
    if (set.columns.empty() || write) r.affected = set.affected;
    r.columns = std::move(set.columns);
    r.rows = std::move(set.rows);
    r.truncated = set.truncated;
    r.statement = sent.text;
    r.write = write;
    r.limited = sent.limited;
    r.elapsed_ms = i == 0 ? elapsed_ms : 0;
    out.push_back(std::move(r));
  }
  done_.clear();
  return out;
}

}  // namespace rz::sql
