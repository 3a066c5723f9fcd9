// The automatic row limit and the write-count plans: per-dialect tables of
// statements and what each gives (tests/data/rewrite_*.txt, read by
// rewrite_table.h), and the rules for reading a write's LIMIT as a cap.
#include "engines/sql/rewrite.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engines/sql/classify.h"
#include "engines/sql/split.h"
#include "engines/sql/tests/rewrite_table.h"
#include "tests/support/turkish_locale.h"

namespace rz::sql {
namespace {

std::string describe(const WriteEstimatePlan& plan) {
  if (const auto* c = std::get_if<CountQuery>(&plan))
    return "count [" + c->sql + "] cap " + (c->limit ? std::to_string(*c->limit) : "none");
  if (const auto* e = std::get_if<ExactRows>(&plan)) return "exact " + std::to_string(e->rows);
  return "none";
}

void check_table(Dialect d, const std::string& name) {
  for (const RewriteEntry& e : load_rewrite_table(name)) {
    const auto& w = e.want;
    if (e.kind == "limit") {
      ASSERT_EQ(w.size(), 1u) << e.where;
      EXPECT_EQ(limit_read_query(d, e.statement, 1000).value_or("-"), w[0]) << e.where;
      // Asked again for the same text (what was found of it may be kept),
      // with another number: the same text takes that number.
      const std::string again =
          w[0] == "-" ? w[0] : w[0].substr(0, w[0].size() - std::string_view("1000").size()) + "7";
      EXPECT_EQ(limit_read_query(d, e.statement, 7).value_or("-"), again) << e.where;
      continue;
    }
    const WriteEstimatePlan plan = count_query_for_write(d, e.statement);
    WriteEstimatePlan want = NoEstimate{};
    if (e.kind == "count") {
      ASSERT_TRUE(w.size() == 1 || w.size() == 2) << e.where;
      std::optional<std::uint64_t> cap;
      if (w.size() == 2) cap = std::stoull(w[1]);
      want = CountQuery{w[0], cap};
    } else if (e.kind == "exact") {
      ASSERT_EQ(w.size(), 1u) << e.where;
      want = ExactRows{std::stoull(w[0])};
    } else {
      ASSERT_EQ(e.kind, "none") << e.where << ": malformed entry";
    }
    EXPECT_EQ(describe(plan), describe(want)) << e.where << ": " << e.statement;
    // The estimate runs a count unapproved: it must be one read statement.
    if (const auto* c = std::get_if<CountQuery>(&plan)) {
      EXPECT_EQ(split_statements(d, c->sql).size(), 1u) << e.where;
      EXPECT_FALSE(classify_statement(d, c->sql).write) << e.where;
    }
  }
}

TEST(RewriteTest, PostgresTable) { check_table(Dialect::Postgres, "rewrite_postgres.txt"); }
TEST(RewriteTest, MySqlTable) { check_table(Dialect::MySql, "rewrite_mysql.txt"); }
TEST(RewriteTest, TablesUnderATurkishLocale) {
  RZ_UNDER_TURKISH_LOCALE(turkish);
  check_table(Dialect::Postgres, "rewrite_postgres.txt");
  check_table(Dialect::MySql, "rewrite_mysql.txt");
}

// The C library folds "i" differently there; keyword matching through it
// missed LIMIT and INTO.
TEST(RewriteTest, MySqlKeywordsUnderATurkishLocale) {
  RZ_UNDER_TURKISH_LOCALE(turkish);
  // A statement with its own LIMIT keeps its text: a second LIMIT would be
  // invalid SQL.
  EXPECT_EQ(limit_read_query(Dialect::MySql, "select * from t limit 5", 1000), std::nullopt);
  EXPECT_EQ(limit_read_query(Dialect::MySql, "select * from t", 1000),
            "select * from t\nLIMIT 1000");
  // The count runs without approval, so one that assigns a variable is none.
  EXPECT_EQ(
      describe(count_query_for_write(Dialect::MySql, "delete from t where a = (select 1 into @x)")),
      "none");
  EXPECT_EQ(describe(count_query_for_write(Dialect::MySql, "delete from t where id = 1")),
            "count [SELECT COUNT(*) FROM t WHERE id = 1] cap none");
}

// The LIMIT of a MySQL UPDATE or DELETE caps the count only when it is
// plain unsigned decimal digits, optionally after a plus sign, that fit 64
// bits; the count query itself is the same either way.
TEST(RewriteTest, LimitOfAWriteCapsTheCountOnlyAsAPlainNumber) {
  struct Case {
    const char* limit;
    std::optional<std::uint64_t> cap;
  };
  const Case cases[] = {
      {"10", 10},
      {"+10", 10},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"?", std::nullopt},
      {"1 + 1", std::nullopt},
      {"@n", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const char* write :
         {"UPDATE t SET a = 1 WHERE b = 2 LIMIT ", "DELETE FROM t WHERE b = 2 LIMIT "}) {
      const std::string statement = std::string(write) + c.limit;
      const auto plan = count_query_for_write(Dialect::MySql, statement);
      EXPECT_EQ(describe(plan), describe(CountQuery{"SELECT COUNT(*) FROM t WHERE b = 2", c.cap}))
          << statement;
    }
  }
}

}  // namespace
}  // namespace rz::sql
