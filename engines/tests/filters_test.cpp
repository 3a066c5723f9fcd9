// Table filters and literals, including values written to break out of
// their literal.
#include "engines/filters.h"

#include <gtest/gtest.h>

namespace rz {
namespace {

// Builds a request on table "t" and leaves the schema at its default.
TableRequest req(EngineKind kind, std::vector<Filter> filters) {
  TableRequest r;
  r.kind = kind;
  r.table = "t";
  r.filters = std::move(filters);
  return r;
}

// Each row runs a single filter, given as column, operator, value and second value; of the
// operators here, between is the one that uses the last. An empty second value is kept as '' and
// not treated as missing.
TEST(TableFiltersTest, Conditions) {
  using E = EngineKind;
  struct Case {
    E kind;
    Filter f;
    const char* want;
  };
  // In the MySQL row with a backslash, the value %a\b% becomes its bytes 25 61 5c 62 25 in hex,
  // because the meaning of a backslash in a quoted MySQL string depends on the SQL mode. Lists are
  // split at commas, trimmed and stripped of blanks: "a, ,b" gives two items and " , ," gives no
  // condition. A blank column drops the filter before its operator is looked at, so "bogus" passes
  // there. The not_in row adds IS NULL because NULL NOT IN (...) is not true and would hide those
  // rows.
  const Case cases[] = {
      {E::Postgres, {"price", ">", "10", ""}, "\nWHERE \"price\" > '10'"},
      {E::MySql, {"c", "like", "%a\\b%", ""}, "\nWHERE `c` LIKE _utf8mb4 X'25615c6225'"},
      {E::MySql, {"c", "like", "%ab%", ""}, "\nWHERE `c` LIKE '%ab%'"},
      {E::Postgres, {"c", "not_like", "x%", ""}, "\nWHERE CAST(\"c\" AS text) NOT LIKE 'x%'"},
      {E::MySql, {"c", "in", "a, ,b", ""}, "\nWHERE `c` IN ('a', 'b')"},
      {E::MySql, {"c", "in", " , ,", ""}, ""},
      {E::Postgres,
       {"c", "not_in", "1,2", ""},
       "\nWHERE (\"c\" NOT IN ('1', '2') OR \"c\" IS NULL)"},
      {E::Postgres, {"c", "between", "1", "5"}, "\nWHERE \"c\" BETWEEN '1' AND '5'"},
      {E::Postgres, {"c", "between", "1", ""}, "\nWHERE \"c\" BETWEEN '1' AND ''"},
      {E::MySql, {"c", "null", "ignored", ""}, "\nWHERE `c` IS NULL"},
      {E::MySql, {"c", "!=", "O'Brien", ""}, "\nWHERE `c` <> 'O''Brien'"},
      {E::MySql, {"  ", "bogus", "", ""}, ""},
      {E::Postgres, {"we\"ird", "not_null", "", ""}, "\nWHERE \"we\"\"ird\" IS NOT NULL"},
  };
  for (const auto& c : cases) {
    auto w = filter_where(req(c.kind, {c.f}));
    // The error is streamed only when the assertion fails, which is when there is one to read.
    ASSERT_TRUE(w.has_value()) << c.f.op << " " << w.error();
    EXPECT_EQ(*w, c.want) << c.f.op;
  }
  auto two = filter_where(req(E::MySql, {{"a", "=", "1", ""}, {"b", "<=", "2", ""}}));
  EXPECT_EQ(*two, "\nWHERE `a` = '1'\n  AND `b` <= '2'");
}

TEST(TableFiltersTest, Refusals) {
  // Operators match exactly, so upper-case "IN" is unknown although "in" works.
  for (auto op : {"IN", "is null", ""}) {
    auto w = filter_where(req(EngineKind::MySql, {{"c", op, "x", ""}}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, std::string("unknown filter operator ") + op);
  }
  // A long operator is named by its first 40 characters only.
  auto long_op = filter_where(req(EngineKind::MySql, {{"c", std::string(100000, 'x'), "", ""}}));
  ASSERT_FALSE(long_op);
  EXPECT_EQ(long_op.error().message, "unknown filter operator " + std::string(40, 'x') + "…");
  // The length is passed explicitly, since building from the plain literal would stop at the NUL
  // and leave just "a".
  const std::string nul("a\0b", 3);
  // One filter for each place a value can enter: a single value, an item of a list, and the upper
  // bound of between.
  for (auto f : {Filter{"c", "=", nul, ""}, Filter{"c", "in", "x," + nul, ""},
                 Filter{"c", "between", "1", nul}}) {
    auto w = filter_where(req(EngineKind::Postgres, {f}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "a filter value can't contain a NUL character");
  }
  // The operator is unknown as well, yet the engine error comes back, so the engine is checked
  // before the filters.
  auto redis = req(EngineKind::Redis, {{"c", "bogus", "", ""}});
  EXPECT_EQ(filter_where(redis).error().fmt(), "unsupported: table data is for MySQL / PostgreSQL");
  EXPECT_EQ(table_ref(redis).error().kind, EngineErrorKind::Unsupported);
}

TEST(TableFiltersTest, TableReference) {
  TableRequest r = req(EngineKind::Postgres, {});
  r.schema = "sales";
  // The table name repeats the schema, and the reference must hold it once: "sales"."orders", not
  // "sales"."sales.orders".
  r.table = "sales.orders";
  EXPECT_EQ(*table_ref(r), "\"sales\".\"orders\"");
  r.table = "or\"ders";
  EXPECT_EQ(*table_ref(r), "\"sales\".\"or\"\"ders\"");
  r.kind = EngineKind::MySql;
  r.table = "a`b";
  // The schema is still "sales" here, but the MySQL reference leaves it out.
  EXPECT_EQ(*table_ref(r), "`a``b`");
}

TEST(TableFiltersTest, LiteralMakers) {
  EXPECT_EQ(quote_literal("O'Brien"), "'O''Brien'");
  EXPECT_EQ(quote_literal("a\\b"), "E'a\\\\b'");
  EXPECT_EQ(mysql_hex_literal(""), "''");
  // Hex is made from bytes, not characters: this one letter is two bytes in UTF-8.
  EXPECT_EQ(mysql_hex_literal("\xC3\xA9"), "_utf8mb4 X'c3a9'");
  EXPECT_EQ(mysql_hex_literal("ab"), "_utf8mb4 X'6162'");
}

// A value crafted to close its literal early must stay one string literal
// in the statement, whatever the server does with backslashes.
TEST(TableFiltersTest, InjectionAttemptStaysOneLiteral) {
  const std::string attack = R"(\' OR 1=1 --)";
  for (auto kind : {EngineKind::Postgres, EngineKind::MySql}) {
    auto w = filter_where(req(kind, {{"name", "=", attack, ""}}));
    ASSERT_TRUE(w.has_value());
    const std::string stmt = "SELECT * FROM t" + *w;
    const auto dialect =
        kind == EngineKind::Postgres ? sql::Dialect::Postgres : sql::Dialect::MySql;
    // Both readings of a backslash are tried, because a literal that ends correctly under one may
    // end early under the other.
    for (bool backslashes : {false, true}) {
      auto toks = sql::tokenize(dialect, stmt, {backslashes});
      ASSERT_TRUE(toks.has_value()) << stmt;
      int values = 0;
      for (const auto& t : *toks) {
        // Adds one for each value token. The fixed part of the statement has none, so the total
        // must be exactly one.
        values += t.is_value();
        EXPECT_NE(t.kind, sql::TokenKind::LineComment) << stmt;
        if (t.kind == sql::TokenKind::Word) {
          EXPECT_NE(t.text, "OR") << stmt;
        }
      }
      EXPECT_EQ(values, 1) << stmt;
    }
  }
  // The backslash and the quote are each doubled, and the E prefix makes the server read the
  // doubled backslash as one.
  EXPECT_EQ(*filter_literal(EngineKind::Postgres, attack), R"(E'\\'' OR 1=1 --')");
}

}  // namespace
}  // namespace rz
