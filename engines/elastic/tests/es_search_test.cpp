// The browse search: the body built from the view's inputs, the listed
// fields, then pages, sorts, filters and errors against the peer.
#include "engines/elastic/es_search.h"

#include <gtest/gtest.h>

#include "engines/elastic/tests/es_peer.h"

namespace rz {
namespace {

// The names cover the cases that sorts and filters tell apart: title is text with a keyword twin,
// summary is text without one, and name is a keyword that has a twin all the same.
const EsFieldMap kFields = {
    {"age", "long"},     {"name", "keyword"}, {"name.keyword", "keyword"}, {"status", "keyword"},
    {"summary", "text"}, {"title", "text"},   {"title.keyword", "keyword"}};

TEST(EsSearchBody, QuerySizesAndPaging) {
  EsSearchParams p;
  Json body = es_search_body(p, kFields);
  // Default inputs give a complete body: a size of 0 is raised to 1, a zero offset is left out,
  // and the sort is by score, with _doc to order equal scores.
  EXPECT_EQ(body, Json::parse(R"({
    "query": {"bool": {"must": [{"match_all": {}}], "filter": []}},
    "size": 1, "track_total_hits": true,
    "sort": [{"_score": {"order": "desc"}}, {"_doc": {"order": "asc"}}]})"));

  struct Case {
    std::uint64_t size, from;
    Json want_size;
    std::optional<std::uint64_t> want_from;
  };
  // Sizes are held between 1 and 10000, so 0 becomes 1 and 50000 becomes 10000, while 25 passes
  // through. The offset is sent only when it is not zero.
  for (const Case& c :
       {Case{0, 0, 1, std::nullopt}, Case{25, 40, 25, 40u}, Case{50000, 0, 10000, std::nullopt}}) {
    p.size = c.size;
    p.from = c.from;
    body = es_search_body(p, kFields);
    EXPECT_EQ(body["size"], c.want_size);
    EXPECT_EQ(body.contains("from"), c.want_from.has_value());
    if (c.want_from) {
      EXPECT_EQ(body["from"], *c.want_from);
    }
  }
  p.search_after = Json::array({1984, 3});
  body = es_search_body(p, kFields);
  EXPECT_EQ(body["search_after"], Json::array({1984, 3}));
  EXPECT_FALSE(body.contains("from"));
  // A JSON null counts as no search_after, so paging falls back to the offset.
  p.search_after = Json(nullptr);
  p.from = 40;
  EXPECT_EQ(es_search_body(p, kFields)["from"], 40);

  p = {};
  p.text = "  dune  ";
  // The field's type picks the clause: text gets match_phrase, keyword and long get term, and a
  // field not in the map gets match_phrase. The value "3" stays a string even for a long, and the
  // entry with a blank name is dropped.
  p.filters = {{"title", "a b"}, {"status", "x"}, {"age", "3"}, {"missing", "m"}, {" ", "skip"}};
  body = es_search_body(p, kFields);
  // Search text takes the place of match_all and is trimmed first.
  EXPECT_EQ(body["query"], Json::parse(R"({"bool": {
    "must": [{"query_string": {"query": "dune", "default_operator": "AND", "lenient": true}}],
    "filter": [{"match_phrase": {"title": "a b"}}, {"term": {"status": "x"}},
               {"term": {"age": "3"}}, {"match_phrase": {"missing": "m"}}]}})"));
}

TEST(EsSearchBody, SortsAndListedFields) {
  struct Case {
    std::string field;
    bool desc;
    std::string sent;
  };
  // Only a text field with a listed keyword twin is redirected, as title is. summary has no twin
  // and is sent as it stands, and name is a keyword already, so its twin is not used.
  for (const Case& c : {Case{"title", true, "title.keyword"}, Case{"summary", false, "summary"},
                        Case{"status", false, "status"}, Case{"name", true, "name"}}) {
    EsSearchParams p;
    p.sort = std::make_pair(c.field, c.desc);
    const Json sort = es_search_body(p, kFields)["sort"];
    ASSERT_EQ(sort.size(), 2u);
    EXPECT_EQ(sort[0], Json({{c.sent, {{"order", c.desc ? "desc" : "asc"}}}})) << c.field;
    // Each sort ends with _doc, so that hits with equal values have a fixed order between pages.
    EXPECT_EQ(sort[1], Json::parse(R"({"_doc": {"order": "asc"}})"));
  }

  const Json caps = Json::parse(R"({"fields": {
    "title": {"text": {"type": "text"}}, "title.keyword": {"keyword": {"type": "keyword"}},
    "_id": {"_id": {"type": "_id"}}, "address": {"object": {"type": "object"}},
    "tags": {"nested": {"type": "nested"}}, "mixed": {"long": {}, "keyword": {}},
    "odd": {}}})");
  const EsFieldMap map = es_field_map(caps);
  // The metadata field _id and the object and nested containers are left out. A field with several
  // types takes the first one in the answer, so mixed is "long"; one without types stays, with an
  // empty type.
  EXPECT_EQ(map,
            (EsFieldMap{
                {"mixed", "long"}, {"odd", ""}, {"title", "text"}, {"title.keyword", "keyword"}}));
  // A keyword twin is hidden when its base is a text field. In kFields the base name is itself a
  // keyword, so name.keyword stays listed.
  EXPECT_FALSE(is_listed_field("title.keyword", map));
  EXPECT_FALSE(is_listed_field("title.keyword.keyword", map));
  EXPECT_TRUE(is_listed_field("name.keyword", kFields));
  EXPECT_TRUE(is_listed_field("title", map));
}

using EsSearchPeer = testing::EsPeerTest;

// The page holds its hits in one flat array, unlike the server's hits.hits.
std::vector<std::string> ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& h : page["hits"]) out.push_back(h["_id"].get<std::string>());
  return out;
}

TEST_F(EsSearchPeer, PagesSortsAndFilters) {
  const EsClient c = plain();
  EsSearchParams p;
  // The spaces are trimmed; the statement checked below reads /books/_search.
  p.index = " books ";
  p.size = 5;
  p.sort = std::make_pair("year", false);
  auto page = run(es_search_page(c, p));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["total"], 12);
  EXPECT_EQ((*page)["took"], 2);
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"4", "5", "9", "12", "3"}));
  // Sorted names without title.keyword, and with meta.pages but not its container meta.
  EXPECT_EQ((*page)["fields"], Json::parse(R"(["author", "embedding", "meta.pages", "price",
      "tags", "title", "year"])"));
  const Json& first = (*page)["hits"][0];
  EXPECT_EQ(first["_index"], "books");
  EXPECT_EQ(first["_source"]["title"], "Emma");
  // Two sort values per hit: the year and the _doc tie-breaker. Both are needed to continue after
  // this hit.
  EXPECT_EQ(first["sort"], Json::array({1815, 3}));
  EXPECT_EQ((*page)["statement"].get<std::string>().substr(0, 33),
            "POST /books/_search\n{\n  \"query\": ");

  // The next page by offset and by the last hit's sort values agree.
  p.from = 5;
  auto by_offset = run(es_search_page(c, p));
  ASSERT_TRUE(by_offset) << by_offset.error();
  // The offset is cleared so that the second request pages by the sort values alone. Hit 4 is the
  // last of the five on the first page, and the sort must stay the same for its values to fit.
  p.from = 0;
  p.search_after = (*page)["hits"][4]["sort"];
  auto by_after = run(es_search_page(c, p));
  ASSERT_TRUE(by_after) << by_after.error();
  EXPECT_EQ(ids(*by_offset), ids(*by_after));
  // None of these ids was on the first page, so no hit is repeated.
  EXPECT_EQ(ids(*by_offset), (std::vector<std::string>{"8", "1", "7", "10", "2"}));

  // A sort on the text field goes to its keyword twin.
  p = {};
  // An alias works as the index; library stands for books.
  p.index = "library";
  p.size = 3;
  p.sort = std::make_pair("title", true);
  page = run(es_search_page(c, p));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"12", "7", "10"}));

  p = {};
  p.index = "books";
  p.size = 10;
  p.text = "gibson";
  page = run(es_search_page(c, p));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["total"], 2);
  p.text = "";
  // Both filters must hold, leaving one book. Index and size carry over from the search before;
  // only the text is cleared.
  p.filters = {{"author", "austen"}, {"title", "Persuasion"}};
  page = run(es_search_page(c, p));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"5"}));
}

TEST_F(EsSearchPeer, ErrorsOfTheServer) {
  const EsClient c = plain();
  EsSearchParams p;
  p.index = "nope";
  auto missing = run(es_search_page(c, p));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            EngineError::query("index_not_found_exception: no such index [nope] (404)"));

  // A text field without a keyword twin cannot be sorted on.
  p.index = "logs-*";
  // message has no twin to redirect to, so the sort goes out on the text field itself and the
  // server's refusal comes back.
  p.sort = std::make_pair("message", false);
  auto text_sort = run(es_search_page(c, p));
  ASSERT_FALSE(text_sort);
  EXPECT_EQ(text_sort.error().message.substr(0, 60),
            "illegal_argument_exception: Text fields are not optimised fo");

  auto secured = client(spec("RZ_ES_AUTH_PORT"));
  ASSERT_TRUE(secured);
  // The client could be made without credentials, so the Auth error comes from the search.
  auto refused = run(es_search_page(*secured, EsSearchParams{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Auth);

  // A blank index searches everything.
  p = {};
  p.index = "   ";
  p.size = 1;
  auto all = run(es_search_page(c, p));
  ASSERT_TRUE(all) << all.error();
  // The blank index becomes _all in the path that is sent.
  EXPECT_EQ((*all)["statement"].get<std::string>().substr(0, 20), "POST /_all/_search\n{");
}

}  // namespace
}  // namespace rz
