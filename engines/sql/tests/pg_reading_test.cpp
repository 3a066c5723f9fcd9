// The parser's readings kept by statement text: each text gets its own
// reading, from any number of threads at once, whether it was kept, pushed
// out by newer ones or too long to keep.
#include "engines/sql/pg_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace rz::sql {
namespace {

// A text the parser takes and the constant it selects, which its tree
// names; a text it refuses is given with n < 0.
struct Text {
  std::string sql;
  long n;
};

std::vector<Text> texts() {
  std::vector<Text> out;
  // More texts than places, so that readings are pushed out while others
  // ask for them again.
  for (long i = 0; i < 80; ++i) out.push_back({"SELECT " + std::to_string(1000 + i), 1000 + i});
  out.push_back({"SELECT FROM WHERE", -1});
  // Beyond what is kept.
  out.push_back({"SELECT 4242 AS x" + std::string(20000, ' '), 4242});
  return out;
}

void expect_reading_of(const Text& t, const PgReading& r) {
  if (t.n < 0) {
    EXPECT_FALSE(r.parsed) << t.sql;
    EXPECT_NE(r.error.find("syntax error"), std::string::npos) << r.error;
    EXPECT_TRUE(r.tree.empty());
    EXPECT_FALSE(pg_only_statement(r));
    return;
  }
  ASSERT_TRUE(r.parsed) << t.sql << ": " << r.error;
  EXPECT_TRUE(r.walkable);
  EXPECT_NE(r.tree.find("\"ival\":" + std::to_string(t.n) + "}"), std::string::npos)
      << t.sql.substr(0, 40) << ": " << r.tree;
  const auto only = pg_only_statement(r);
  ASSERT_TRUE(only) << t.sql.substr(0, 40);
  EXPECT_TRUE(only->member("SelectStmt").is_object()) << t.sql.substr(0, 40);
}

TEST(PgReading, OnlyAReadingOfOneStatementHasItsOnlyStatement) {
  for (const char* text : {"SELECT 1; SELECT 2", ";", "-- nothing"})
    EXPECT_FALSE(pg_only_statement(*pg_reading(text))) << text;
  const auto only = pg_only_statement(*pg_reading("/* a */ SELECT 1;"));
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->member("SelectStmt").is_object());
}

// A reading's nodes are read from its tree once and kept, unless the tree
// is large: those are read again at each ask, to the same nodes.
TEST(PgReading, ItsNodesAreReadOnceAndKeptUnlessLarge) {
  const auto small = pg_reading("SELECT 1 AS a");
  const auto nodes = small->nodes();
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes, small->nodes());
  EXPECT_TRUE(nodes->root().find("stmts"));
  EXPECT_FALSE(pg_reading("SELECT FROM WHERE")->nodes());
  std::string list = "SELECT 1 WHERE 1 IN (0";
  for (int i = 1; i < 3000; ++i) list += "," + std::to_string(i);
  const auto large = pg_reading(list + ")");
  ASSERT_GT(large->tree.size(), std::size_t{64} << 10);
  const auto first = large->nodes(), second = large->nodes();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->root().dump(), second->root().dump());
}

TEST(PgReading, EachTextGetsItsOwnReadingFromManyThreads) {
  const auto all = texts();
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&all, k] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < all.size(); ++i) {
          // Each thread walks the texts from another place.
          const Text& t = all[(i + static_cast<std::size_t>(k) * 17) % all.size()];
          expect_reading_of(t, *pg_reading(t.sql));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(PgReading, AReadingKeptForATextIsTheOneGivenAgain) {
  const std::string sql = "SELECT 7 AS kept";
  const auto first = pg_reading(sql);
  EXPECT_EQ(pg_reading(sql), first);
  // A text that differs by a byte is read on its own.
  const auto other = pg_reading("SELECT 7 AS kept ");
  EXPECT_NE(other, first);
  EXPECT_TRUE(other->parsed);
}

}  // namespace
}  // namespace rz::sql
