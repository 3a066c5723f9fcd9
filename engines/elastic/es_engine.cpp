// Connect, run, classify, list and describe for Elasticsearch and
// OpenSearch connections.
#include "engines/elastic/es_engine.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "engines/elastic/es_console.h"
#include "engines/elastic/es_listings.h"

namespace rz {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the table's width only: a key past the limit gets no column, but es_execute keeps the
// whole answer in docs as well.
constexpr std::size_t kMaxSourceColumns = 200;

// Takes the pointer member() returns, so a missing key and a value of the wrong type both end as
// nullopt. The unsigned test comes first because is_number_integer also holds for unsigned values,
// and reading one above the int64 range as signed would turn it negative.
std::optional<std::uint64_t> non_negative(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

// Accepts just the characters HTTP allows in a method token, so an empty method or one holding a
// space, a control character or a line break never reaches the request line.
bool token_method(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// How many documents a write answer says it touched.
std::optional<std::uint64_t> write_count(const Json& answer) {
  // The three shapes of answer are tried in order and the first that fits decides: an items array
  // by its length, then the counters, then a single document's result.
  if (const Json* items = member(answer, "items"); items && items->is_array()) {
    return items->size();
  }
  // The sum stays empty until one counter is present, which keeps a reported zero apart from no
  // report: {"deleted":0} gives 0, {"updated":2,"created":1} gives 3, and an answer without
  // counters goes on to the result test.
  std::optional<std::uint64_t> sum;
  for (const char* key : {"deleted", "updated", "created"}) {
    if (auto n = non_negative(member(answer, key))) sum = sum.value_or(0) + *n;
  }
  if (sum) return sum;
  if (const Json* result = member(answer, "result"); result && result->is_string()) {
    const auto r = result->get<std::string>();
    if (r == "noop" || r == "not_found") return 0;
    if (r == "created" || r == "updated" || r == "deleted") return 1;
  }
  return std::nullopt;
}

// A search answer as a table: _index, _id, _score and the _source keys.
void search_table(const Json& answer, std::uint64_t cap, QueryResult& out) {
  // Leaves out untouched when the answer has no hits.hits array, so es_execute can call it on
  // every JSON answer without first asking which endpoint was used.
  const Json* outer = member(answer, "hits");
  const Json* hits = outer ? member(*outer, "hits") : nullptr;
  if (hits == nullptr || !hits->is_array()) return;
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(hits->size(), cap));
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> seen;
  // Two passes are needed because documents may differ in their keys. This one collects the union
  // of keys over the rows that will be shown, and the second fills the rows against that fixed
  // list.
  for (std::size_t i = 0; i < shown && keys.size() < kMaxSourceColumns; ++i) {
    const Json* source = member((*hits)[i], "_source");
    if (source == nullptr || !source->is_object()) continue;
    for (const auto& [k, v] : source->items()) {
      if (keys.size() >= kMaxSourceColumns) break;
      // The set answers whether a key was met before; the vector keeps the order of first
      // appearance, which becomes the column order.
      if (seen.insert(k).second) keys.push_back(k);
    }
  }
  out.columns = {{"_index", "keyword"}, {"_id", "keyword"}, {"_score", "float"}};
  for (const auto& k : keys) out.columns.push_back({k, "source"});
  for (std::size_t i = 0; i < shown; ++i) {
    const Json& hit = (*hits)[i];
    std::vector<Json> row;
    row.reserve(out.columns.size());
    for (const char* k : {"_index", "_id", "_score"}) {
      const Json* v = member(hit, k);
      // A missing field still pushes a null, since each row must hold exactly as many cells as
      // there are columns, in the same order.
      row.push_back(v ? *v : Json(nullptr));
    }
    const Json* source = member(hit, "_source");
    for (const auto& k : keys) {
      const Json* v = source ? member(*source, k) : nullptr;
      row.push_back(v ? json_safe_number(*v) : Json(nullptr));
    }
    out.rows.push_back(std::move(row));
  }
  // Works together with the cap + 1 that es_execute asks for. With a cap of 100 and a requested
  // size of 5000, the server is asked for 101 hits; if it returns 101, 100 are shown and truncated
  // is true.
  out.truncated = hits->size() > cap;
  out.total = hits_total(answer);
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

ServerInfo es_server_info(const Json& root, TlsSummary tls) {
  ServerInfo info;
  info.kind = EngineKind::Elastic;
  info.version = "0.0";
  bool opensearch = false;
  // Both facts are optional. A root without a version object, such as the null that es_connect
  // passes for a non-JSON answer, keeps the preset version and counts as not OpenSearch.
  if (const Json* version = member(root, "version")) {
    if (const Json* n = member(*version, "number"); n && n->is_string()) {
      info.version = n->get<std::string>();
    }
    const Json* d = member(*version, "distribution");
    opensearch = d && d->is_string() && d->get<std::string>() == "opensearch";
  }
  // Must follow the reading of the version string and precede the capabilities, because "vector"
  // depends on major.
  std::tie(info.major, info.minor) = parse_version(info.version);
  info.tls = std::move(tls);
  for (const char* yes : {"structure", "explain", "field_caps", "search_after"}) {
    info.caps[yes] = true;
  }
  for (const char* no : {"routines", "triggers", "multi_db", "transactions"}) info.caps[no] = false;
  // Both conditions count: 8.11 has it, 7.17 does not, and an opensearch distribution does not
  // whatever its number.
  info.caps["vector"] = info.major >= 8 && !opensearch;
  info.caps["opensearch"] = opensearch;
  return info;
}

Task<EngineResult<EnginePtr>> es_connect(ConnectSpec spec, Executor blocking,
                                         TrustAnchors anchors) {
  // Read before spec is moved into the client setup on the next line; afterwards spec no longer
  // holds a dependable value.
  const auto limit = spec.time_limit();
  auto client = co_await es_client_setup(std::move(spec), blocking, std::move(anchors));
  if (!client) co_return std::unexpected(client.error());
  auto root = co_await client->send("GET", "/", std::nullopt, limit);
  if (!root) co_return std::unexpected(root.error());
  // Tested before the general status range below, which would otherwise report refused credentials
  // as a connection error.
  if (root->status == 401 || root->status == 403) {
    co_return std::unexpected(EngineError::auth(es_error_reason(*root)));
  }
  if (root->status < 200 || root->status > 299) {
    co_return std::unexpected(EngineError::connect(es_error_reason(*root)));
  }
  auto state = std::make_shared<ElasticEngine>();
  // Copied rather than moved, because client->tls() is still read a few lines down.
  state->client = *client;
  auto engine = std::make_shared<Engine>();
  engine->info =
      es_server_info(root->json ? *root->json : Json(nullptr), tls_summary(client->tls()));
  state->major = engine->info.major;
  engine->client = std::move(state);
  co_return EnginePtr(std::move(engine));
}

// The result shares ownership with the engine, so a running coroutine that holds it keeps the
// client alive even if the engine is dropped meanwhile.
std::shared_ptr<ElasticEngine> es_state(const EnginePtr& engine) {
  if (!engine) return nullptr;
  auto* s = std::get_if<std::shared_ptr<ElasticEngine>>(&engine->client);
  return s ? *s : nullptr;
}

EngineResult<std::shared_ptr<const EsReading>> read_es_text(std::string text) {
  // Parsing comes before the text is moved into the reading; the requests own their strings and do
  // not point into it.
  auto requests = parse_es_console(text);
  if (!requests) return std::unexpected(requests.error());
  auto reading = std::make_shared<EsReading>(EngineKind::Elastic, std::move(text), Caller::person);
  sql::Classification& out = reading->classified;
  std::vector<std::string> reasons;
  for (const auto& r : *requests) {
    // Verdicts are pushed in request order, one for each request, so verdicts[i] belongs to
    // requests[i]. es_execute and es_estimate_write index both lists on that basis.
    auto v = classify_es_request(r);
    out.statements.push_back({r.text, v.label, v.write});
    out.write = out.write || v.write;
    // Only a reason equal to the one just before it is dropped. Reasons A, A, B, A are joined as
    // "A; B; A".
    if (v.reason && (reasons.empty() || reasons.back() != *v.reason)) reasons.push_back(*v.reason);
    reading->verdicts.push_back(std::move(v));
  }
  if (!reasons.empty()) {
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
    out.reason = std::move(joined);
  }
  // Moved last, since the loop above still reads the requests.
  reading->requests = std::move(*requests);
  return std::shared_ptr<const EsReading>(std::move(reading));
}

EngineResult<sql::Classification> es_classify(std::string_view text) {
  auto reading = read_es_text(std::string(text));
  if (!reading) return std::unexpected(reading.error());
  return (*reading)->classified;
}

namespace {

// The call's reading of `text` when it is one, else the text read here.
EngineResult<std::shared_ptr<const EsReading>> es_reading(
    const std::shared_ptr<const EngineReading>& reading, std::string_view text) {
  // The cast relies on reading_of having matched the type, engine kind, text and caller.
  // Caller::person must stay the same value that read_es_text gives its readings, or a reading
  // made there would not match here.
  if (reading_of<EsReading>(reading, EngineKind::Elastic, text, Caller::person))
    return std::static_pointer_cast<const EsReading>(reading);
  return read_es_text(std::string(text));
}

}  // namespace

Task<EngineResult<std::vector<QueryResult>>> es_execute(std::shared_ptr<ElasticEngine> engine,
                                                        std::string text, RunOptions options) {
  // The local shared pointer keeps the reading alive across every co_await below; requests is a
  // plain pointer into it.
  auto reading = es_reading(options.engine_reading, text);
  if (!reading) co_return std::unexpected(reading.error());
  const std::vector<EsRequest>* requests = &(*reading)->requests;
  if (requests->empty()) co_return std::unexpected(EngineError::parse("empty request"));
  // Each request was judged once, before any of them goes out.
  std::vector<bool> writes;
  writes.reserve(requests->size());
  for (const EsVerdict& v : (*reading)->verdicts) {
    // Runs over the whole text before the first send, so under read_only a single write refuses
    // the reads in front of it too, instead of leaving the text half run.
    if (options.read_only && v.write)
      co_return std::unexpected(EngineError::read_only(v.reason.value_or(v.label)));
    writes.push_back(v.write);
  }
  const std::uint64_t cap = options.row_cap();
  // One deadline covers the whole text. With a limit of 30 s, if the first request takes 12 s, the
  // second is sent with about 18 s.
  const auto deadline = Clock::now() + options.time_limit();
  const bool numbered = requests->size() >= 2;
  std::vector<QueryResult> results;
  // Requests go out one after another, and the first error ends the call: results gathered so far
  // are not returned, although their requests have already been sent.
  for (std::size_t i = 0; i < requests->size(); ++i) {
    const EsRequest& req = (*requests)[i];
    const auto start = Clock::now();
    const bool write = writes[i];
    if (!token_method(req.method)) {
      co_return std::unexpected(EngineError::parse("bad method " + req.method));
    }
    // A copy, because the reading is const and may be shared with other steps of the call; the
    // lowered size must not show up there.
    std::optional<EsBody> body = req.body;
    const std::string_view bare(req.path.data(), path_before_query(req.path));
    // The scroll test looks at the path before "?", so /logs/_search?scroll=1m still has its size
    // limited while /_search/scroll is left alone.
    if (es_endpoint(req.path) == "_search" && bare.find("/scroll") == std::string_view::npos &&
        body && body->kind == EsBody::Kind::Json && body->json.is_object()) {
      // Only a size that is present and above the cap is changed; a smaller or missing one is sent
      // as it stands. One more than the cap is asked for so that search_table can tell a cut list
      // from a full one. The addition cannot overflow, since *size > cap means cap is below the
      // type's maximum.
      if (auto size = non_negative(member(body->json, "size")); size && *size > cap) {
        body->json["size"] = cap + 1;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start);
    // The cast drops fractions, so less than a millisecond left counts as a timeout and the
    // request is not sent.
    if (left.count() <= 0) co_return std::unexpected(EngineError::timeout());
    // Adds the position only to Query errors and only when the text has two or more requests, as
    // in "request 2: ..."; other kinds pass through unchanged.
    auto numbered_error = [&](EngineError e) {
      if (numbered && e.kind == EngineErrorKind::Query) {
        e.message = "request " + std::to_string(i + 1) + ": " + e.message;
      }
      return std::unexpected(std::move(e));
    };
    auto r = co_await engine->client.send(req.method, req.path, std::move(body), left);
    if (!r) co_return numbered_error(r.error());
    if (r->status == 401 || r->status == 403) {
      co_return std::unexpected(EngineError::auth(es_error_reason(*r)));
    }
    QueryResult out;
    out.statement = req.text;
    out.write = write;
    // Handled before elastic_status_error because for HEAD the status is itself the answer: a 404
    // for a missing document gives the text "404 - Not Found" rather than an error.
    if (req.method == "HEAD") {
      out.text = std::to_string(r->status) + " - " + std::string(http_reason_phrase(r->status));
      out.elapsed_ms = elapsed_ms(start);
      results.push_back(std::move(out));
      continue;
    }
    if (auto e = elastic_status_error(*r)) co_return numbered_error(std::move(*e));
    if (!r->json) {
      out.text = std::move(r->text);
    } else {
      // The table and the affected count are both taken from the JSON before it is moved into
      // docs; swapping the order would leave them reading a moved-from value.
      search_table(*r->json, cap, out);
      if (write) out.affected = write_count(*r->json);
      out.docs = std::vector<Json>{std::move(*r->json)};
    }
    out.elapsed_ms = elapsed_ms(start);
    results.push_back(std::move(out));
  }
  co_return results;
}

Task<EngineResult<std::vector<Json>>> es_list_objects(std::shared_ptr<ElasticEngine> engine) {
  auto stats = co_await es_index_stats(engine->client, "");
  if (!stats) co_return std::unexpected(stats.error());
  auto listed = co_await es_cat_aliases(engine->client);
  // Aliases are optional here: if their listing fails, the indices are still returned, whereas a
  // failure of the index statistics above ends the call.
  const std::vector<AliasPair> pairs = listed ? std::move(*listed) : std::vector<AliasPair>{};

  std::vector<Json> out;
  std::map<std::string, std::uint64_t> docs_of;
  for (const auto& s : *stats) {
    const Json* name = member(s, "name");
    const std::string n = name && name->is_string() ? name->get<std::string>() : "";
    const auto docs = non_negative(member(s, "docs"));
    // Only known counts are stored, so an index without one has null rows in its own entry and
    // adds nothing to an alias.
    if (docs) docs_of.emplace(n, *docs);
    Json extra = Json::object();
    for (const char* k : {"health", "size", "aliases", "status"}) {
      const Json* v = member(s, k);
      extra[k] = v ? *v : Json(nullptr);
    }
    out.push_back(Json{{"name", n},
                       {"kind", "index"},
                       {"rows", docs ? Json(*docs) : Json(nullptr)},
                       {"extra", std::move(extra)}});
  }
  std::map<std::string, std::vector<std::string>> by_alias;
  for (const auto& p : pairs) by_alias[p.alias].push_back(p.index);
  for (const auto& [alias, indices] : by_alias) {
    std::uint64_t rows = 0;
    // Guards against the same index being paired with an alias more than once. For pairs a, b, a
    // with 10 and 5 documents, rows is 15, not 25.
    std::set<std::string> counted;
    for (const auto& i : indices) {
      auto it = docs_of.find(i);
      if (it != docs_of.end() && counted.insert(i).second) rows += it->second;
    }
    out.push_back(Json{{"name", alias},
                       {"kind", "alias"},
                       {"rows", rows},
                       {"extra", Json{{"indices", alias_name_list(indices)}}}});
  }
  co_return out;
}

Task<EngineResult<Json>> es_describe(std::shared_ptr<ElasticEngine> engine, std::string name) {
  const EsClient& c = engine->client;
  const std::string e = encode_path_segment(name);

  // The mapping request decides whether the name exists; its failure ends the call, while
  // settings, aliases, counts and kind are filled in as far as their requests succeed.
  auto mapping_answer = co_await c.get_json("/" + e + "/_mapping");
  if (!mapping_answer) co_return std::unexpected(mapping_answer.error());
  if (!mapping_answer->is_object() || mapping_answer->empty()) {
    co_return std::unexpected(EngineError::query("index " + name + " not found"));
  }
  std::vector<std::string> indices;
  for (auto it = mapping_answer->begin(); it != mapping_answer->end(); ++it) {
    indices.push_back(it.key());
  }
  // Sorting makes the choice of first steady: for an alias or pattern over several indices,
  // mapping, fields and settings all come from the index whose name sorts lowest.
  std::sort(indices.begin(), indices.end());
  const std::string& first = indices.front();
  Json mapping = nullptr;
  if (const Json* entry = member(*mapping_answer, first)) {
    if (const Json* m = member(*entry, "mappings")) mapping = *m;
  }
  // A mapping under a single type name, as older servers keep it.
  if (mapping.is_object() && !mapping.contains("properties") && mapping.size() == 1 &&
      mapping.begin()->is_object() && mapping.begin()->contains("properties")) {
    // Copied out first because the inner object lives inside mapping; assigning it directly would
    // read from a value while replacing it.
    Json inner = *mapping.begin();
    mapping = std::move(inner);
  }
  std::vector<Json> fields;
  if (const Json* props = member(mapping, "properties")) es_mapping_fields("", *props, fields);

  Json settings = nullptr;
  if (auto s = co_await c.get_json("/" + e + "/_settings")) {
    if (const Json* entry = member(*s, first)) {
      if (const Json* v = member(*entry, "settings")) settings = *v;
    }
  }

  std::vector<std::string> aliases;
  if (auto a = co_await c.get_json("/" + e + "/_alias")) {
    aliases = alias_names(*a);
    // Sorted first, since std::unique removes only neighbouring duplicates.
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  }

  std::uint64_t docs = 0;
  Json health = nullptr;
  // Starts below the lowest rank so that an unfamiliar health string, ranked 0, is still reported
  // when nothing better is known. The worst state wins: green, yellow, green ends as yellow.
  int rank = -1;
  if (auto rows = co_await es_cat_indices(c, name)) {
    for (const auto& row : *rows) {
      const Json* n = member(row, "docs.count");
      // Added before the health test, so a row without a health string still contributes its
      // documents.
      docs += n ? cell_as_u64(*n).value_or(0) : 0;
      const Json* h = member(row, "health");
      if (!h || !h->is_string()) continue;
      const auto t = h->get<std::string>();
      const int r = t == "red" ? 3 : t == "yellow" ? 2 : t == "green" ? 1 : 0;
      if (r > rank) {
        rank = r;
        health = t;
      }
    }
  }

  std::string kind = "index";
  if (auto pairs = co_await es_cat_aliases(c)) {
    // Needs an exact match with an alias name, so a pattern stays "index" even when it covers
    // aliases.
    if (std::any_of(pairs->begin(), pairs->end(),
                    [&](const AliasPair& p) { return p.alias == name; })) {
      kind = "alias";
    }
  }

  Json out = Json::object();
  out["kind"] = kind;
  out["indices"] = alias_name_list(indices);
  out["mapping"] = std::move(mapping);
  out["fields"] = Json(std::move(fields));
  out["settings"] = std::move(settings);
  out["aliases"] = alias_name_list(aliases);
  out["docs"] = docs;
  out["health"] = std::move(health);
  co_return out;
}

namespace {

// The request's "query", or match_all; built outside the coroutines, where
// g++ 12 mishandles string literals in braced lists.
Json request_query(const EsRequest& req) {
  if (req.body && req.body->kind == EsBody::Kind::Json) {
    if (const Json* q = member(req.body->json, "query")) return *q;
  }
  return Json{{"match_all", Json::object()}};
}

// Carries over the query alone. Other parts of a search body, such as size or sort, are left
// behind when the query is sent to _validate/query or _count.
EsBody query_body(Json query) { return EsBody::of_json(Json{{"query", std::move(query)}}); }

}  // namespace

Task<EngineResult<QueryResult>> es_explain(std::shared_ptr<ElasticEngine> engine,
                                           std::string text) {
  // Checks the first request only and does not run it: its query is wrapped in a new POST to the
  // validation endpoint, whatever method was typed.
  const auto start = Clock::now();
  auto requests = parse_es_console(text);
  if (!requests) co_return std::unexpected(requests.error());
  if (requests->empty()) co_return std::unexpected(EngineError::parse("empty request"));
  const EsRequest& req = requests->front();
  const auto endpoint = es_endpoint(req.path);
  // A path without an endpoint compares unequal to both names and is refused here as well.
  if (endpoint != "_search" && endpoint != "_count") {
    co_return std::unexpected(
        EngineError::unsupported("explain works on _search / _count requests"));
  }
  const auto index = es_index_segment(req.path);
  const std::string path = index ? "/" + std::string(*index) + "/_validate/query?explain=true"
                                 : "/_validate/query?explain=true";
  auto r = co_await engine->client.send(std::string("POST"), path, query_body(request_query(req)));
  if (!r) co_return std::unexpected(r.error());
  if (auto e = elastic_status_error(*r)) co_return std::unexpected(std::move(*e));
  std::vector<Json> docs;
  docs.push_back(r->json ? std::move(*r->json) : Json(nullptr));
  co_return QueryResult::from_docs("POST " + path, false, std::move(docs), elapsed_ms(start));
}

namespace {

// A count request, sent only when the console itself takes it for a read.
Task<EngineResult<EsResponse>> send_read(const EsClient& client, std::string method,
                                         std::string path, std::optional<EsBody> body,
                                         std::chrono::milliseconds limit) {
  // Built from copies, as method, path and body are moved into the client only after the verdict.
  // The path contains text the user typed, so it is judged again in its final form.
  EsRequest check{method, path, method + " " + path, body};
  if (classify_es_request(check).write) {
    co_return std::unexpected(EngineError::read_only("count request would write: " + path));
  }
  co_return co_await client.send(std::move(method), std::move(path), std::move(body), limit);
}

// A failed status or an answer without a usable count gives nullopt rather than 0, so the caller
// does not take an unknown number for none.
std::optional<std::uint64_t> answer_count(const EsResponse& r) {
  if (r.status < 200 || r.status > 299 || !r.json) return std::nullopt;
  return non_negative(member(*r.json, "count"));
}

}  // namespace

Task<EngineResult<std::optional<std::uint64_t>>> es_estimate_write(
    std::shared_ptr<ElasticEngine> engine, std::string text, std::chrono::milliseconds limit,
    std::shared_ptr<const EngineReading> reading) {
  auto read = es_reading(reading, text);
  if (!read) co_return std::unexpected(read.error());
  // Stays empty until something has been counted, so an empty result means no estimate and 0 means
  // the counted writes would touch nothing. Writes that cannot be counted are skipped, and the sum
  // then covers the others.
  std::optional<std::uint64_t> sum;
  auto add = [&sum](std::optional<std::uint64_t> n) {
    if (n) sum = sum.value_or(0) + *n;
  };
  for (std::size_t i = 0; i < (*read)->requests.size(); ++i) {
    const EsRequest& req = (*read)->requests[i];
    if (!(*read)->verdicts[i].write) continue;
    // No count can say what a path that may resolve elsewhere would touch.
    if (es_path_is_ambiguous(req.path)) continue;
    const auto endpoint = es_endpoint(req.path);
    // Without an index segment the count runs over all indices: /_delete_by_query is estimated
    // through /_all/_count.
    const std::string index(es_index_segment(req.path).value_or("_all"));
    if (endpoint == "_delete_by_query" || endpoint == "_update_by_query") {
      // Reuses the request's own query, so _count matches the same documents. For
      // /logs/_delete_by_query this posts that query to /logs/_count.
      auto r = co_await send_read(engine->client, std::string("POST"), "/" + index + "/_count",
                                  query_body(request_query(req)), limit);
      if (!r) co_return std::unexpected(r.error());
      add(answer_count(*r));
    } else if (req.method == "DELETE" && endpoint == "_doc") {
      // Asks for the same document with the query string cut off, as its parameters were written
      // for the delete. A 2xx answer adds 1, any other status 0.
      auto r =
          co_await send_read(engine->client, std::string("HEAD"),
                             req.path.substr(0, path_before_query(req.path)), std::nullopt, limit);
      if (!r) co_return std::unexpected(r.error());
      add(r->status >= 200 && r->status <= 299 ? 1 : 0);
    } else if (req.method == "DELETE" && !endpoint) {
      // No body is sent, so every document of the index is counted. A failed send is passed over
      // here, whereas in the two branches above it ends the estimate.
      auto r = co_await send_read(engine->client, std::string("GET"), "/" + index + "/_count",
                                  std::nullopt, limit);
      if (r) add(answer_count(*r));  // best effort
    } else if ((req.method == "POST" || req.method == "PUT") &&
               (endpoint == "_doc" || endpoint == "_create" || endpoint == "_update")) {
      add(1);
    } else if (endpoint == "_bulk" && req.body && req.body->kind == EsBody::Kind::Ndjson) {
      // Counted from the body itself without asking the server, and an action line is counted
      // whether or not its document exists.
      add(count_bulk_actions(req.body->ndjson));
    }
  }
  co_return sum;
}

}  // namespace rz
