// The read-only guard and the transaction-control test.
#include "engines/sql/guard.h"

#include <gtest/gtest.h>

namespace rz::sql {
namespace {

// The guard's answer is compared as whole text, so these must match its messages word for word.
// The RESET ALL and DISCARD ALL refusals name their statement and are spelled out in the table
// instead.
constexpr const char* kSetting = "this statement would change the read-only session setting";
constexpr const char* kAuth = "SET SESSION AUTHORIZATION is not allowed on a read-only run";
constexpr const char* kConfig = "set_config on the read-only setting is not allowed";

// read_only_guard gives nullopt to let a text pass and otherwise the message of the refusal.
TEST(SqlReadOnlyGuardTest, RefusalsAndPasses) {
  struct Case {
    SqlDialect d;
    const char* text;
    std::optional<std::string> want;
  };
  const SqlDialect my = SqlDialect::MySql, pg = SqlDialect::Postgres;
  // Passing cases matter as much as refusals here. SHOW and SELECT may name the setting because
  // they only read it, and RESET search_path touches another one. A set_config call is judged by
  // its first argument: the constant 'search_path' passes, but current_setting('x') cannot be
  // known from the text and is refused. Asking for READ ONLY passes, asking for READ WRITE does
  // not.
  const std::vector<Case> cases = {
      {pg, "SET default_transaction_read_only = off", kSetting},
      {pg, "SET transaction_read_only = off", kSetting},
      {pg, "set session characteristics as transaction read write", kSetting},
      {pg, "BEGIN READ WRITE", kSetting},
      {pg, "BEGIN ISOLATION LEVEL SERIALIZABLE, READ /* x */ WRITE", kSetting},
      {my, "START TRANSACTION READ WRITE", kSetting},
      {my, "SET SESSION TRANSACTION READ WRITE", kSetting},
      {my, "SET @@session.transaction_read_only = 0", kSetting},
      {my, "SET tx_read_only = 0", kSetting},
      {pg, "SET statement_timeout = 0", std::nullopt},
      {pg, "SET search_path = app", std::nullopt},
      {pg, "SHOW transaction_read_only", std::nullopt},
      {my, "SELECT @@transaction_read_only", std::nullopt},
      {pg, "SELECT pg_catalog.set_config('default_transaction_read_only', 'off', false)", kConfig},
      {pg, "SELECT set_config('search_path', 'app', false)", std::nullopt},
      {pg, "BEGIN", std::nullopt},
      {my, "START TRANSACTION", std::nullopt},
      {pg, "RESET ALL", "RESET ALL would reset the read-only session setting"},
      {pg, "discard all", "DISCARD ALL would reset the read-only session setting"},
      {pg, "RESET search_path", std::nullopt},
      {pg, "SET SESSION AUTHORIZATION alice", kAuth},
      {pg, "SET SESSION AUTHORIZATION DEFAULT", kAuth},
      {pg, "SET ROLE reporting", std::nullopt},
      // The text search sees comments and strings too.
      {my, "CALL p() /* tx_read_only */", kSetting},
      {my, "DO 1 -- transaction_read_only", kSetting},
      {pg, "", std::nullopt},
      // MySQL runs an executable comment's body as code.
      {my, "/*! SET SESSION TRANSACTION READ WRITE */", kSetting},
      {my, "/*M!100100 START TRANSACTION READ WRITE */", kSetting},
      {my, "/* SET SESSION TRANSACTION READ WRITE */ SELECT 1", std::nullopt},
      // A text cut with another delimiter: each statement the server runs.
      {my, "SELECT 1; SET SESSION TRANSACTION READ WRITE", kSetting},
      {pg, "SELECT 1; RESET ALL", "RESET ALL would reset the read-only session setting"},
      {my, "SELECT ';'; SELECT 2", std::nullopt},
      // Names as the server decodes them: escapes and quotes do not hide a
      // setting or a call, and the read-only mode may still be asked for.
      {pg, "SET U&\"default\\005Ftransaction\\005Fread\\005Fonly\" = off", kSetting},
      {pg, "SET \"transaction_read_only\" TO off", kSetting},
      {pg, "SELECT U&\"set\\005Fconfig\"('default_transaction_read_only', 'off', false)", kConfig},
      {pg, "SELECT \"set_config\"(current_setting('x'), 'off', false)", kConfig},
      {pg, "SELECT \"set_config\"('search_path', 'app', false)", std::nullopt},
      {pg, "SET \"session_authorization\" = alice", kAuth},
      {pg, "BEGIN READ ONLY", std::nullopt},
      {pg, "SET TRANSACTION READ ONLY", std::nullopt},
      {pg, "SELECT \"id\" FROM t", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_only_guard(c.d, c.text), c.want) << c.text;
}

// Tests which texts is_transaction_control reports. BEGIN, START TRANSACTION, SAVEPOINT and XA
// START count, while COMMIT and ROLLBACK do not.
TEST(SqlTransactionControlTest, FirstWordDecides) {
  struct Case {
    SqlDialect d;
    const char* text;
    bool want;
  };
  const SqlDialect my = SqlDialect::MySql, pg = SqlDialect::Postgres;
  const std::vector<Case> cases = {
      {pg, "BEGIN", true},
      {my, "start transaction", true},
      {pg, "SAVEPOINT a", true},
      {my, "XA START 'x1'", true},
      {my, "SET autocommit = 0", true},
      {my, "SET @@session.autocommit = 0", true},
      {my, "SET @@autocommit = 0", false},
      {pg, "COMMIT", false},
      {pg, "ROLLBACK", false},
      {pg, "SELECT 1", false},
      {my, "", false},
      {my, "-- BEGIN", false},
      {my, "SELECT 1; START TRANSACTION", true},
      {my, "/*! START TRANSACTION */", true},
      {my, "SELECT 'BEGIN; x'", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_transaction_control(c.d, c.text), c.want) << c.text;
}

TEST(SqlTransactionControlTest, SessionStatements) {
  // The order is part of the check. In MySQL, turning autocommit back on commits a transaction
  // that is still open, so ROLLBACK has to come first or the unfinished work would be kept.
  EXPECT_EQ(session_reset_statements(SqlDialect::MySql),
            (std::vector<std::string>{"ROLLBACK", "SET autocommit = 1"}));
  // PostgreSQL has no autocommit setting on the server to restore, so ending the open transaction
  // is enough.
  EXPECT_EQ(session_reset_statements(SqlDialect::Postgres), (std::vector<std::string>{"ROLLBACK"}));
  // Both statements set the default for the session's later transactions, not the mode of one
  // already running. They are the settings whose change back the guard above refuses, so the two
  // have to be kept in step.
  EXPECT_EQ(read_only_session_statement(SqlDialect::MySql), "SET SESSION TRANSACTION READ ONLY");
  EXPECT_EQ(read_only_session_statement(SqlDialect::Postgres),
            "SET default_transaction_read_only = on");
}

}  // namespace
}  // namespace rz::sql
