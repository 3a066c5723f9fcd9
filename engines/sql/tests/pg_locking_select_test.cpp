// The quick reading of a plain locking SELECT: what it accepts the parser
// reads the same way, and what it is unsure of goes to the parser.
#include "engines/sql/pg_locking_select.h"

#include <gtest/gtest.h>

#include "engines/sql/classify.h"

namespace rz::sql {
namespace {

TEST(PgLockingSelect, AcceptsOnlyWhatTheParserReadsAsALockingSelect) {
  struct Case {
    const char* text;
    bool quick;
  };
  const Case cases[] = {
      {"SELECT * FROM t FOR UPDATE", true},
      {"select a.id, b.total from accounts a join balances b on b.id = a.id where a.id = 7 "
       "for update of a",
       true},
      {"SELECT DISTINCT x, count(*) AS n FROM s.t GROUP BY x HAVING count(*) > 1 ORDER BY x "
       "DESC LIMIT 5 OFFSET 2 FOR NO KEY UPDATE SKIP LOCKED;",
       true},
      {"SELECT 'it''s' FROM t FOR SHARE NOWAIT FOR KEY SHARE OF t", true},
      {"SELECT NOT a = -b * 2 OR c <> 3 FROM t LEFT OUTER JOIN u ON u.k = t.k FOR UPDATE", true},
      // The parser refuses these: the heuristics give their reason.
      {"SELECT * FROM t WHERE FOR UPDATE", false},
      {"SELECT * FROM t WHERE a = b = c FOR UPDATE", false},
      {"SELECT * FROM user FOR UPDATE", false},
      {"SELECT 1abc FROM t FOR UPDATE", false},
      // Read by the parser, but beyond this reading: the parser decides.
      {"SELECT * INTO x FROM t FOR UPDATE", false},
      {"WITH w AS (SELECT 1) SELECT * FROM w FOR UPDATE", false},
      {"SELECT * FROM (SELECT * FROM t) s FOR UPDATE OF s", false},
      {"SELECT * FROM t /* note */ FOR UPDATE", false},
      {"SELECT E'x' FROM t FOR UPDATE", false},
      {"SELECT \"Odd\" FROM t FOR UPDATE", false},
      {"SELECT a::int FROM t FOR UPDATE", false},
      {"SELECT 1.5 FROM t FOR UPDATE", false},
      {"SELECT a FROM t WHERE b IN (1, 2) FOR UPDATE", false},
      {"SELECT 'a'\n'b' FROM t FOR UPDATE", false},
      {"SELECT * FROM t FOR UPDATE; SELECT 1", false},
      {"SELECT * FROM t", false},
      {"SELECT * FROM t LIMIT 1 FOR UPDATE LIMIT 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool quick = pg_plain_locking_select(c.text);
    EXPECT_EQ(quick, c.quick);
    if (quick) {
      const auto parsed = parse_query(Dialect::Postgres, c.text);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(check_query(*parsed), "locking read (FOR UPDATE / FOR SHARE)");
    }
    // The verdict is the parsed query's, whichever way it is reached.
    const auto verdict = classify_statement(Dialect::Postgres, c.text);
    if (quick) {
      EXPECT_TRUE(verdict.write);
      EXPECT_EQ(verdict.reason, "locking read (FOR UPDATE / FOR SHARE)");
    }
  }
}

}  // namespace
}  // namespace rz::sql
