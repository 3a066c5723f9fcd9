// Listings against the peer, and the mapping field list and index-entry
// pickers on fixed answers.
#include "engines/elastic/es_listings.h"

#include <gtest/gtest.h>

#include "engines/elastic/tests/es_peer.h"

namespace rz {
namespace {

// A field's own row comes before those of its children, and sub-properties come before
// multi-fields: n, then n.y, then n.k. Siblings keep the order in which the mapping lists them.
TEST(EsMapping, FieldsFlattenDepthFirst) {
  const Json mapping = Json::parse(R"({
    "a": {"type": "text", "fields": {"raw": {"type": "keyword"}, "odd": 1}},
    "o": {"properties": {"x": {"type": "long"}}},
    "v": {"type": "dense_vector", "dims": 384, "similarity": "cosine"},
    "n": {"type": "nested", "properties": {"y": {"type": "keyword"}}, "fields": {"k": {"type": "keyword"}}},
    "s": "not an object",
    "f": {"type": "dense_vector", "dims": 384.0},
    "t": {"type": "dense_vector", "dims": "384"},
    "e": {"type": ""}
  })");
  std::vector<Json> out;
  // The argument is the properties object itself, and the empty prefix gives top-level paths
  // without a leading dot.
  es_mapping_fields("", mapping, out);
  // Without a type, a field with properties is an "object" and anything else is "unknown", even a
  // plain string; an empty type stays empty. Only an integer dims is kept, so 384.0 and "384" are
  // dropped.
  const Json want = Json::parse(R"([
    {"path": "a", "type": "text"},
    {"path": "a.raw", "type": "keyword", "multiField": true},
    {"path": "a.odd", "type": "unknown", "multiField": true},
    {"path": "o", "type": "object"},
    {"path": "o.x", "type": "long"},
    {"path": "v", "type": "dense_vector", "dims": 384, "similarity": "cosine"},
    {"path": "n", "type": "nested"},
    {"path": "n.y", "type": "keyword"},
    {"path": "n.k", "type": "keyword", "multiField": true},
    {"path": "s", "type": "unknown"},
    {"path": "f", "type": "dense_vector"},
    {"path": "t", "type": "dense_vector"},
    {"path": "e", "type": ""}
  ])");
  EXPECT_EQ(Json(out), want);

  out.clear();
  // A mapping that is not an object adds no rows, not even one for the prefix.
  es_mapping_fields("root", Json::array(), out);
  EXPECT_TRUE(out.empty());
}

TEST(EsMapping, FirstEntryAndAliasNames) {
  // First means first by name, not by position or number: "logs-10" sorts before "logs-2" because
  // '1' is less than '2'.
  const Json by_index = Json::parse(R"({"logs-2": {"n": 2}, "logs-10": {"n": 10}})");
  ASSERT_NE(first_index_entry(by_index), nullptr);
  EXPECT_EQ((*first_index_entry(by_index))["n"], 10);
  // A name sorts before the longer names it begins, so "a" wins over "ab" although it is written
  // second.
  const Json prefix = Json::parse(R"({"ab": 1, "a": 2})");
  EXPECT_EQ(*first_index_entry(prefix), 2);
  EXPECT_EQ(first_index_entry(Json::object()), nullptr);

  const Json aliases = Json::parse(
      R"({"i2": {"aliases": {"b": {}, "a": {}}}, "i1": {"aliases": {"b": {}}}, "i3": {"aliases": []}})");
  // Names come index by index in the order of the answer and are not made unique: i2 gives b and
  // a, i1 gives b again. The array under i3 gives nothing.
  EXPECT_EQ(alias_names(aliases), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(alias_name_list({"x", "y"}), Json::parse(R"(["x", "y"])"));
}

using EsListingsPeer = testing::EsPeerTest;

// Each row must hold a string under the key. The order of the rows is kept, so the tests check the
// sorting too.
std::vector<std::string> names_of(const std::vector<Json>& rows, const char* key) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    const std::string n = r[key].get<std::string>();
    // Other suites make their own scratch indices on the shared peer.
    if (!n.starts_with("scratch")) out.push_back(n);
  }
  return out;
}

TEST_F(EsListingsPeer, IndicesAndAliases) {
  const EsClient c = plain();
  // A blank pattern lists every ordinary index but not .hidden_1, which appears further down once
  // a pattern starts with the dot.
  auto all = run(es_cat_indices(c, "  "));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(names_of(*all, "index"),
            (std::vector<std::string>{"books", "legacy", "logs-2024.01", "logs-2024.02"}));
  // Spaces around the pattern are trimmed before it is sent.
  auto logs = run(es_cat_indices(c, "  logs-*  "));
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ(names_of(*logs, "index"), (std::vector<std::string>{"logs-2024.01", "logs-2024.02"}));
  ASSERT_FALSE(logs->empty());
  // These rows keep the server's strings, so docs.count is "3"; es_index_stats below gives docs as
  // a number.
  EXPECT_EQ((*logs)[0], Json::parse(R"({"index": "logs-2024.01", "health": "yellow",
      "status": "open", "docs.count": "3", "store.size": "2.2kb"})"));
  auto hidden = run(es_cat_indices(c, ".hid*"));
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(names_of(*hidden, "index"), (std::vector<std::string>{".hidden_1"}));
  // A pattern that matches nothing, or that holds a space, gives an empty list and no error.
  for (const char* missing : {"nope", "a b"}) {
    auto none = run(es_cat_indices(c, missing));
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
  }

  auto pairs = run(es_cat_aliases(c));
  ASSERT_TRUE(pairs) << pairs.error();
  std::vector<AliasPair> kept;
  for (auto& p : *pairs) {
    if (!p.index.starts_with("scratch")) kept.push_back(p);
  }
  // One pair per alias and index, so an alias over two indices appears twice.
  EXPECT_EQ(kept, (std::vector<AliasPair>{
                      {"library", "books"}, {"logs", "logs-2024.01"}, {"logs", "logs-2024.02"}}));

  auto stats = run(es_index_stats(c, ""));
  ASSERT_TRUE(stats) << stats.error();
  // A lower bound, since scratch indices may add rows; "books" sorts before them and stays first.
  ASSERT_GE(stats->size(), 4u);
  EXPECT_EQ((*stats)[0], Json::parse(R"({"name": "books", "docs": 12, "health": "green",
      "status": "open", "size": "5.3kb", "aliases": ["library"]})"));
}

TEST_F(EsListingsPeer, ErrorsComeBackAsTheServerGaveThem) {
  // Setting up a client succeeds without credentials; the refusal comes with the first listing.
  auto c = client(spec("RZ_ES_AUTH_PORT"));
  ASSERT_TRUE(c) << c.error();
  auto rows = run(es_cat_indices(*c, ""));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, EngineErrorKind::Auth);
  EXPECT_EQ(rows.error().message.substr(0, 60),
            "security_exception: missing authentication credentials for R");
  auto stats = run(es_index_stats(*c, ""));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind, EngineErrorKind::Auth);
}

}  // namespace
}  // namespace rz
