// The text an agent's PostgreSQL read runs as, from a look that found every
// relation in public and every function and type in pg_catalog: names
// qualified, operators written as pg_catalog's with their operands in
// parentheses so that OPERATOR()'s own precedence changes nothing, WITH
// names left as written where they reach the WITH query, and comparisons
// that no text can qualify held only where nobody else may make objects on
// the search path.
#include <gtest/gtest.h>

#include "engines/sql/agent_read.h"

namespace rz::sql {
namespace {

using Schemas = std::vector<std::pair<std::string, std::string>>;

// What a look of `reading` finds when everything lies where the server
// ships it and the tables in public; `open`: others may make objects there.
Schemas look_of(const AgentReading& reading, bool open) {
  Schemas out;
  for (const auto& [at, name] : reading.bare_relations)
    out.emplace_back(quote_ident(name, true), "public");
  for (const PgSite& s : reading.sites) {
    if (s.kind == PgSite::Kind::Function) out.emplace_back("()" + s.name, "pg_catalog");
    if (s.kind == PgSite::Kind::Type) out.emplace_back("::" + s.name, "pg_catalog");
  }
  if (open) out.emplace_back("open", "");
  return out;
}

std::optional<std::string> runs_as(std::string_view text, bool open, std::string* why = nullptr,
                                   Schemas extra = {}) {
  const AgentReading r = read_for_agent(Dialect::Postgres, text);
  EXPECT_FALSE(r.write) << text << ": " << r.write.value_or("");
  Schemas look = look_of(r, open);
  look.insert(look.begin(), extra.begin(), extra.end());
  auto edits = pg_relation_qualifiers(text, r, look, why);
  if (!edits) return std::nullopt;
  return pg_apply_qualifiers(text, *edits);
}

TEST(PgQualify, NamesAndOperatorsAreWrittenAsTheLookFoundThem) {
  struct Case {
    const char* text;
    const char* runs;
  };
  const Case cases[] = {
      {"SELECT a + b * c FROM t",
       "SELECT (a ) OPERATOR(pg_catalog.+) ((b ) OPERATOR(pg_catalog.*) (c)) FROM public.t"},
      // Precedence as written: * binds before +, and parentheses stay.
      {"SELECT (a + b) * c FROM t",
       "SELECT (((a ) OPERATOR(pg_catalog.+) (b)) ) OPERATOR(pg_catalog.*) (c) FROM public.t"},
      {"SELECT -a, a-b FROM t",
       "SELECT OPERATOR(pg_catalog.-)(a), (a) OPERATOR(pg_catalog.-)(b) FROM public.t"},
      {"SELECT length(b) FROM t WHERE a > 1 AND b <> 'x'",
       "SELECT pg_catalog.length(b) FROM public.t WHERE (a ) OPERATOR(pg_catalog.>) (1) AND "
       "(b ) OPERATOR(pg_catalog.<>) ('x')"},
      {"SELECT count(*) n, sum(a) FILTER (WHERE a != 2) FROM t",
       "SELECT pg_catalog.count(*) n, pg_catalog.sum(a) FILTER (WHERE (a ) "
       "OPERATOR(pg_catalog.<>) (2)) FROM public.t"},
      {"SELECT b LIKE 'x%', b NOT ILIKE 'y' FROM t",
       "SELECT (b ) OPERATOR(pg_catalog.~~) ('x%'), (b ) OPERATOR(pg_catalog.!~~*) ('y') FROM "
       "public.t"},
      {"SELECT a FROM t WHERE a IN (SELECT a FROM u) AND a NOT IN (SELECT 1)",
       "SELECT a FROM public.t WHERE (a ) OPERATOR(pg_catalog.=) ANY (SELECT a FROM public.u) AND "
       "(NOT ((a ) OPERATOR(pg_catalog.=) ANY (SELECT 1)))"},
      {"SELECT a = ANY('{1,2}'::int[]) FROM t",
       "SELECT (a ) OPERATOR(pg_catalog.=) ANY('{1,2}'::int[]) FROM public.t"},
      {"SELECT x::text, date '2024-01-01', CAST(y AS json) FROM t",
       "SELECT x::pg_catalog.text, pg_catalog.date '2024-01-01', CAST(y AS pg_catalog.json) FROM "
       "public.t"},
      {"SELECT j->>'k' || 'z' AS s FROM t ORDER BY s",
       "SELECT ((j) OPERATOR(pg_catalog.->>)('k') ) OPERATOR(pg_catalog.||) ('z') AS s FROM "
       "public.t ORDER BY s"},
      {"SELECT rank() OVER w, t.a FROM t WINDOW w AS (ORDER BY a USING <)",
       "SELECT pg_catalog.rank() OVER w, t.a FROM public.t WINDOW w AS (ORDER BY a USING "
       "OPERATOR(pg_catalog.<))"},
      {"SELECT CASE WHEN a = 1 THEN 'one' ELSE 'other' END FROM t",
       "SELECT CASE WHEN (a ) OPERATOR(pg_catalog.=) (1) THEN 'one' ELSE 'other' END FROM "
       "public.t"},
      // BETWEEN as the server reads it: two comparisons, the operand twice.
      {"SELECT a FROM t WHERE a BETWEEN 1 AND 2",
       "SELECT a FROM public.t WHERE ((a ) OPERATOR(pg_catalog.>=) ( 1 ) AND (a) "
       "OPERATOR(pg_catalog.<=) ( 2))"},
      {"SELECT a NOT BETWEEN $1 AND length(b) FROM t",
       "SELECT ((a ) OPERATOR(pg_catalog.<) ( $1 ) OR (a) OPERATOR(pg_catalog.>) ( "
       "pg_catalog.length(b))) FROM public.t"},
      // IN lists of constants as = ANY (or <> ALL) of an array literal.
      {"SELECT a FROM t WHERE a IN (1, -2)",
       "SELECT a FROM public.t WHERE (a ) OPERATOR(pg_catalog.=) ANY ('{1,-2}')"},
      {"SELECT b NOT IN ('x', 'y''z', NULL) FROM t",
       "SELECT (b ) OPERATOR(pg_catalog.<>) ALL ('{\"x\",\"y''z\",NULL}') FROM public.t"},
      // Already qualified: nothing changes.
      {"SELECT pg_catalog.upper(b) FROM public.t WHERE a OPERATOR(pg_catalog.=) 1",
       "SELECT pg_catalog.upper(b) FROM public.t WHERE a OPERATOR(pg_catalog.=) 1"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto runs = runs_as(c.text, true, &why);
    ASSERT_TRUE(runs) << c.text << ": " << why;
    EXPECT_EQ(*runs, c.runs) << c.text;
  }
}

// Where the parser does not resolve a name on the path (special syntax
// written as a qualified call) nothing is put in front of it.
TEST(PgQualify, SpecialSyntaxIsLeftAsWritten) {
  for (const char* text :
       {"SELECT extract(year FROM now()), substring('abc' FROM 2), trim(both ' ' FROM 'x')",
        "SELECT coalesce(null, 1), greatest(1, 2), current_date, position('b' IN 'abc')"}) {
    auto runs = runs_as(text, true);
    ASSERT_TRUE(runs) << text;
    EXPECT_EQ(runs->find("pg_catalog.extract"), std::string::npos);
    EXPECT_EQ(runs->find("pg_catalog.coalesce"), std::string::npos);
  }
  EXPECT_EQ(runs_as("SELECT now() AT TIME ZONE 'UTC'", true),
            "SELECT pg_catalog.now() AT TIME ZONE 'UTC'");
}

// A WITH name is left as written where it reaches the WITH query and
// qualified where it reaches the table: a plain query's own body and the
// queries before it see the table, a RECURSIVE one sees itself, a
// subquery's own WITH hides the outer one.
TEST(PgQualify, WithNamesFollowTheirScope) {
  struct Case {
    const char* text;
    const char* runs;
  };
  const Case cases[] = {
      {"WITH t AS (SELECT * FROM t) SELECT * FROM t",
       "WITH t AS (SELECT * FROM public.t) SELECT * FROM t"},
      {"WITH a AS (SELECT * FROM b), b AS (SELECT * FROM a) SELECT * FROM a, b",
       "WITH a AS (SELECT * FROM public.b), b AS (SELECT * FROM a) SELECT * FROM a, b"},
      {"WITH RECURSIVE r AS (SELECT 1 UNION ALL SELECT 1 FROM r, s), s AS (SELECT 2) "
       "SELECT * FROM r",
       "WITH RECURSIVE r AS (SELECT 1 UNION ALL SELECT 1 FROM r, s), s AS (SELECT 2) "
       "SELECT * FROM r"},
      {"WITH t AS (SELECT 1) SELECT (SELECT count(*) FROM t), "
       "(WITH x AS (SELECT 2) SELECT 1 FROM x, t) FROM u",
       "WITH t AS (SELECT 1) SELECT (SELECT pg_catalog.count(*) FROM t), "
       "(WITH x AS (SELECT 2) SELECT 1 FROM x, t) FROM public.u"},
      {"SELECT * FROM t WHERE EXISTS (WITH t AS (SELECT 1) SELECT * FROM t) "
       "UNION SELECT * FROM (WITH u AS (SELECT 1) SELECT * FROM u) q, u",
       "SELECT * FROM public.t WHERE EXISTS (WITH t AS (SELECT 1) SELECT * FROM t) "
       "UNION SELECT * FROM (WITH u AS (SELECT 1) SELECT * FROM u) q, public.u"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto runs = runs_as(c.text, false, &why);
    ASSERT_TRUE(runs) << c.text << ": " << why;
    EXPECT_EQ(*runs, c.runs) << c.text;
  }
}

// Comparisons the server looks up by name with no written form that names
// a schema (and BETWEEN where its operand is more than a column, a constant
// or a parameter, which would be written twice) run as written where only superusers may make
// objects on the path, and wait for a person where others may; so does a call whose name the look
// found in two schemas, or an operator a schema beside pg_catalog holds.
TEST(PgQualify, WhatCannotBeQualifiedIsHeldOnlyWhereNobodyElseMayMakeObjects) {
  struct Case {
    const char* text;
    Schemas extra;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE a IN (1, 2.5)", {}},
      {"SELECT a FROM t WHERE a IN (1, a + 1)", {}},
      {"SELECT a FROM t WHERE a BETWEEN SYMMETRIC 2 AND 1", {}},
      {"SELECT a FROM t WHERE a + 1 BETWEEN 1 AND 2", {}},
      {"SELECT a IS DISTINCT FROM 1 FROM t", {}},
      {"SELECT 1 / NULLIF(a, 0) FROM t", {}},
      {"SELECT CASE a WHEN 1 THEN 'x' END FROM t", {}},
      {"SELECT * FROM t JOIN u USING (a)", {}},
      {"SELECT * FROM t NATURAL JOIN u", {}},
      {"SELECT b SIMILAR TO 'x' FROM t", {}},
      {"SELECT b LIKE 'x!%' ESCAPE '!' FROM t", {}},
      {"SELECT length(b) FROM t", {{"()length", ""}}},
      {"SELECT a + 1 FROM t", {{"op:+", "\"public\""}}},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(runs_as(c.text, true, &why, c.extra)) << c.text;
    EXPECT_NE(why, "") << c.text;
    auto closed = runs_as(c.text, false, nullptr, c.extra);
    ASSERT_TRUE(closed) << c.text;
    EXPECT_NE(closed->find("public.t"), std::string::npos) << c.text;
  }
  // The rest of such a read is still qualified.
  EXPECT_EQ(runs_as("SELECT length(b) FROM t WHERE a IN (1, 2.5)", false),
            "SELECT pg_catalog.length(b) FROM public.t WHERE a IN (1, 2.5)");
}

// A relation the look found no relation for waits, as before.
TEST(PgQualify, ARelationTheLookDidNotFindWaits) {
  const char* text = "SELECT * FROM t";
  const AgentReading r = read_for_agent(Dialect::Postgres, text);
  std::string why;
  EXPECT_FALSE(pg_relation_qualifiers(text, r, {}, &why));
  EXPECT_EQ(why, "reads t, which is no table or view the read could look at");
}

}  // namespace
}  // namespace rz::sql
