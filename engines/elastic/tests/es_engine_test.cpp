// The engine entries against the peer: connect and the server facts, runs
// of console text (row cap, HEAD, write counts, numbering, read-only), the
// classification, the object list and the description.
#include "engines/elastic/es_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "engines/elastic/tests/es_peer.h"

namespace rz {
namespace {

// Drives the engine entries from test code: every helper wraps the task in run(), which blocks
// until it finishes, so the tests read as straight calls. No connection is shared between runs,
// because exec() connects anew through engine(); what one run leaves for the next lives on the
// peer alone.
class EsEngine : public testing::EsPeerTest {
 protected:
  EngineResult<EnginePtr> connect(ConnectSpec s) {
    return run(es_connect(std::move(s), rt_.blocking_executor()));
  }
  // EXPECT_TRUE records a failed connect without leaving the function, so the result is tested
  // again before it is dereferenced and the caller gets null on failure.
  std::shared_ptr<ElasticEngine> engine() {
    auto e = connect(spec());
    EXPECT_TRUE(e) << e.error();
    return e ? es_state(*e) : nullptr;
  }
  // Runs are read-only unless a test says otherwise, so each test that changes the peer has to
  // pass false, its cleanup included.
  EngineResult<std::vector<QueryResult>> exec(std::string text, bool read_only = true,
                                              std::uint64_t max_rows = 0) {
    RunOptions o;
    o.read_only = read_only;
    o.max_rows = max_rows;
    return run(es_execute(engine(), std::move(text), o));
  }
  // An index of this test process alone on the shared peer.
  std::string scratch(const char* what) const {
    // The process id keeps test processes that run at the same time apart. The "scratch" prefix
    // matters too: the listing tests drop names that begin with it, so an index made here does not
    // upset their expected lists.
    return "scratch-" + std::to_string(::getpid()) + "-" + what;
  }
};

TEST_F(EsEngine, ConnectLearnsTheServer) {
  auto es = connect(spec());
  ASSERT_TRUE(es) << es.error();
  EXPECT_EQ((*es)->kind(), EngineKind::Elastic);
  // A plain connection says so in its summary; the text itself is the
  // engine model's.
  Json info = (*es)->info.to_json();
  EXPECT_TRUE(info["tls"].contains("note"));
  info["tls"].erase("note");
  // Compares the whole object, so an added, missing or renamed capability fails here as well as a
  // changed value.
  EXPECT_EQ(info, Json::parse(R"({"kind": "elastic", "version": "8.12.2",
      "major": 8, "minor": 12, "tls": {"encrypted": false, "fingerprint": null, "verified": "none"},
      "caps": {"explain": true, "field_caps": true, "multi_db": false, "opensearch": false,
               "routines": false, "search_after": true, "structure": true,
               "transactions": false, "triggers": false, "vector": true}})"));
  EXPECT_EQ(es_state(*es)->major, 8u);

  // The same connect against a peer that reports itself as OpenSearch: its version is taken as
  // given, and the vector capability is off although the first peer has it.
  auto os = connect(spec("RZ_ES_OS_PORT"));
  ASSERT_TRUE(os) << os.error();
  EXPECT_EQ((*os)->info.version, "2.11.1");
  EXPECT_TRUE((*os)->info.caps.at("opensearch"));
  EXPECT_FALSE((*os)->info.caps.at("vector"));

  // The spec carries no credentials, so the refusal already shows at connect, as an Auth error and
  // not as a general query failure.
  auto refused = connect(spec("RZ_ES_AUTH_PORT"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Auth);

  // An answer that is not an object still yields server facts, with version "0.0" in place of an
  // error.
  EXPECT_EQ(es_server_info(Json::array(), {}).version, "0.0");
  // Major version 7 has no vector capability, while 8.12.2 above has it.
  EXPECT_EQ(
      es_server_info(Json::parse(R"({"version": {"number": "7.17.1"}})"), {}).caps.at("vector"),
      false);
}

TEST_F(EsEngine, RunsSearchesWithTheRowCap) {
  // Asks for 50000 hits under a cap of 5. The peer holds 12 books, so both the requested size and
  // the match count exceed the cap.
  auto r = exec("GET /books/_search\n{\"size\": 50000, \"sort\": [{\"year\": \"asc\"}]}", true, 5);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const QueryResult& q = (*r)[0];
  EXPECT_FALSE(q.write);
  // The statement keeps the size as typed, 50000, even though a smaller one goes out.
  EXPECT_EQ(q.statement, "GET /books/_search\n{\"size\": 50000, \"sort\": [{\"year\": \"asc\"}]}");
  // Sent as 6: one more than shown, so the result knows more exist.
  ASSERT_TRUE(q.docs);
  // The raw answer in docs keeps all 6 hits; only the rows are cut to 5.
  EXPECT_EQ((*q.docs)[0]["hits"]["hits"].size(), 6u);
  EXPECT_EQ(q.rows.size(), 5u);
  EXPECT_TRUE(q.truncated);
  // The total is the server's count of matches, so neither the cap nor the reduced size changes
  // it.
  EXPECT_EQ(q.total, 12u);
  ASSERT_GE(q.columns.size(), 5u);
  EXPECT_EQ(q.columns[0], (Column{"_index", "keyword"}));
  EXPECT_EQ(q.columns[2], (Column{"_score", "float"}));
  EXPECT_EQ(q.columns[3], (Column{"title", "source"}));
  EXPECT_EQ(q.rows[0][3], "Emma");
  EXPECT_EQ(q.rows[0][7], "[\"classic\"]");  // arrays become JSON text

  // A HEAD answer has no body, so its status line becomes the text. A 404 to HEAD is a normal
  // result and does not stop the run: the two requests after it still execute. The last answer is
  // plain text, so it fills text and leaves docs empty.
  r = exec("HEAD /nope\nHEAD /books\nGET /_peer/answer?type=text/plain&body=hi");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].text, "404 - Not Found");
  EXPECT_EQ((*r)[1].text, "200 - OK");
  EXPECT_EQ((*r)[2].text, "hi");
  EXPECT_FALSE((*r)[2].docs);
}

TEST_F(EsEngine, WritesAndTheirFailures) {
  const std::string ix = scratch("run");
  // Four requests in one text. The bulk body ends where a line reads as a request line, here the
  // GET. The first request must come before the bulk, whose second action deletes the document it
  // made.
  auto r = exec("PUT /" + ix + "/_doc/1\n{\"a\": 1}\nDELETE /" + ix + "/_doc/2\nPOST _bulk\n" +
                    "{\"index\": {\"_index\": \"" + ix + "\", \"_id\": \"3\"}}\n{\"a\": 3}\n" +
                    "{\"delete\": {\"_index\": \"" + ix + "\", \"_id\": \"1\"}}\n" + "GET /" + ix +
                    "/_doc/9",
                false);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].affected, 1u);
  EXPECT_TRUE((*r)[0].write);
  EXPECT_EQ((*r)[1].affected, 0u);  // not_found, answered 404 without "error"
  // Two actions, index and delete; the document line between them is not counted.
  EXPECT_EQ((*r)[2].affected, 2u);
  // A read has no affected count at all, which differs from the 0 of a write that changed nothing.
  EXPECT_FALSE((*r)[3].affected);
  EXPECT_EQ((*(*r)[3].docs)[0]["found"], false);

  // The second request fails; the first has taken effect.
  r = exec("PUT /" + ix + "/_doc/5\n{\"a\": 5}\nGET /nope-" + ix + "/_search", false);
  ASSERT_FALSE(r);
  // With several requests in the text, the error names the failing one by its number, counted from
  // 1. The single request further down fails without such a prefix.
  EXPECT_EQ(r.error(),
            EngineError::query("request 2: index_not_found_exception: no such index [nope-" + ix +
                               "] (404)"));
  r = exec("GET /" + ix + "/_doc/5");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*(*r)[0].docs)[0]["found"], true);
  r = exec("GET /nope-" + ix + "/_search");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.substr(0, 26), "index_not_found_exception:");

  auto cleaned = exec("DELETE /" + ix, false);
  EXPECT_TRUE(cleaned) << cleaned.error();
}

TEST_F(EsEngine, ReadOnlyRunsJudgeThePathAsSent) {
  // The read comes first, yet the whole run is refused, and the reason names only the request that
  // writes.
  auto r = exec("GET /books/_count\nPUT /" + scratch("ro"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::read_only("PUT index writes"));
  // The empty body makes no difference: method and path alone decide.
  r = exec("POST /books/_mapping\n{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::read_only("POST _mapping updates the mapping"));

  // A path that a proxy or server could resolve to another endpoint is a
  // write however it begins: a read-only run refuses it before sending, and
  // its estimate counts nothing. Approved, it goes out exactly as written.
  for (const std::string path :
       {"/books/_search/../_doc", "/books/_search/%2e%2e/_doc", "/books/_search%2F..%2F_doc",
        "/books/_search/.%2E/_doc", "/books//_doc", "/books/_search%5C..%5C_doc"}) {
    const std::string text = "POST " + path + "\n{\"title\": \"planted\"}";
    r = exec(text);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, EngineErrorKind::ReadOnly) << path;
    // The reason quotes the path as typed, with its escapes undecoded.
    EXPECT_EQ(r.error().message, "POST " + path +
                                     ": a path with dot segments, encoded separators or empty "
                                     "segments may reach another endpoint");
    auto estimate = run(es_estimate_write(engine(), text, std::chrono::milliseconds(2000)));
    ASSERT_TRUE(estimate) << estimate.error();
    // The estimate succeeds but holds no number, so a caller cannot mistake it for "zero documents
    // affected".
    EXPECT_EQ(*estimate, std::nullopt) << path;
    // GET does not make such a path a read, although GET on a clear path is one.
    auto c = es_classify("GET " + path);
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->write) << path;
  }
  // The peer's message repeats the path with its dot segments, which shows that nothing on the way
  // resolved it to /books/_doc.
  r = exec("POST /books/_search/../_doc\n{\"title\": \"planted\"}", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::query("no handler found for uri [/books/_search/../_doc] and "
                                          "method [POST] (400)"));
  // Still the 12 books of the peer: neither the refused runs nor the approved one added a
  // document.
  r = exec("GET /books/_count");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*(*r)[0].docs)[0]["count"], 12);

  // The parser accepts text with only comments and returns no requests; it is the run that turns
  // the empty list into an error.
  r = exec("# nothing here\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::parse("empty request"));
}

TEST_F(EsEngine, Classification) {
  auto c = es_classify("GET /books/_search\nPUT /a\nPUT /b\nDELETE /a/_doc/1\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->write);
  ASSERT_EQ(c->statements.size(), 4u);
  EXPECT_EQ(c->statements[0].kind, "GET _search");
  EXPECT_FALSE(c->statements[0].write);
  EXPECT_EQ(c->statements[3].text, "DELETE /a/_doc/1");
  // Three of the four statements write, but both PUTs give the same reason, so it appears once;
  // the reasons keep the order of the statements.
  EXPECT_EQ(c->reason, "PUT index writes; DELETE _doc writes");
  auto reads = es_classify("GET /\n");
  ASSERT_TRUE(reads);
  EXPECT_FALSE(reads->write);
  EXPECT_FALSE(reads->reason);
  EXPECT_FALSE(es_classify("nonsense"));
}

TEST_F(EsEngine, ObjectsAndDescriptions) {
  auto e = engine();
  auto objects = run(es_list_objects(e));
  ASSERT_TRUE(objects) << objects.error();
  std::vector<Json> kept;
  for (const auto& o : *objects) {
    if (!o["name"].get<std::string>().starts_with("scratch")) kept.push_back(o);
  }
  // Four indices followed by two aliases, which is why the aliases sit at positions 4 and 5.
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept[0], Json::parse(R"({"name": "books", "kind": "index", "rows": 12,
      "extra": {"health": "green", "size": "5.3kb", "aliases": ["library"], "status": "open"}})"));
  EXPECT_EQ(kept[4], Json::parse(R"({"name": "library", "kind": "alias", "rows": 12,
      "extra": {"indices": ["books"]}})"));
  // An alias counts the rows of all its indices: 3 in logs-2024.01 and 2 in logs-2024.02 make 5.
  EXPECT_EQ(kept[5], Json::parse(R"({"name": "logs", "kind": "alias", "rows": 5,
      "extra": {"indices": ["logs-2024.01", "logs-2024.02"]}})"));

  // Describing an alias mixes two scopes: indices and docs cover both of its indices, while the
  // settings shown are those of logs-2024.01 alone. The alias name is listed once although both
  // indices carry it.
  auto logs = run(es_describe(e, "logs"));
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_EQ((*logs)["kind"], "alias");
  EXPECT_EQ((*logs)["indices"], Json::parse(R"(["logs-2024.01", "logs-2024.02"])"));
  EXPECT_EQ((*logs)["docs"], 5);
  EXPECT_EQ((*logs)["health"], "yellow");
  EXPECT_EQ((*logs)["aliases"], Json::parse(R"(["logs"])"));
  EXPECT_EQ((*logs)["settings"]["index"]["provided_name"], "logs-2024.01");
  EXPECT_EQ((*logs)["fields"][0], Json::parse(R"({"path": "@timestamp", "type": "date"})"));

  auto legacy = run(es_describe(e, "legacy"));
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ((*legacy)["kind"], "index");
  EXPECT_EQ((*legacy)["mapping"], Json::parse(R"({"properties": {"name": {"type": "keyword"}}})"));
  EXPECT_EQ((*legacy)["fields"], Json::parse(R"([{"path": "name", "type": "keyword"}])"));

  auto books = run(es_describe(e, "books"));
  ASSERT_TRUE(books) << books.error();
  EXPECT_EQ((*books)["fields"].size(), 9u);
  EXPECT_EQ((*books)["docs"], 12);

  // An unknown name is an error with the server's own reason, not an empty description.
  auto missing = run(es_describe(e, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            EngineError::query("index_not_found_exception: no such index [nope] (404)"));
}

}  // namespace
}  // namespace rz
