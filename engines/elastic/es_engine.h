// The Elasticsearch branches of the engine interface: connect (client,
// root document, version and capabilities), run (console requests with the
// read-only check, the row cap and one deadline), classify, the object list
// and the description of one index or alias.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "engines/cells.h"
#include "engines/elastic/es_client.h"
#include "engines/elastic/es_console.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/reading.h"
#include "engines/sql/classify.h"
#include "engines/tls.h"

namespace rz {

struct ElasticEngine {
  EsClient client;
  std::uint32_t major = 0;
};

// The server facts from the root document: the version number ("0.0" when
// absent), OpenSearch by the version's distribution, and the capabilities.
ServerInfo es_server_info(const Json& root, TlsSummary tls);

// The whole connect: the client, then GET / bounded by the connect time.
Task<EngineResult<EnginePtr>> es_connect(ConnectSpec spec, Executor blocking,
                                         TrustAnchors anchors = default_trust_anchors());

// The engine's Elasticsearch state; null for an engine of another kind.
std::shared_ptr<ElasticEngine> es_state(const EnginePtr& engine);

// One result per request, in order.
Task<EngineResult<std::vector<QueryResult>>> es_execute(std::shared_ptr<ElasticEngine> engine,
                                                        std::string text, RunOptions options);

// How the server would run the first request of `text`, a _search or
// _count: the index's (or the cluster's) query validation with its
// explanation, as one document.
Task<EngineResult<QueryResult>> es_explain(std::shared_ptr<ElasticEngine> engine, std::string text);

// How many documents the writes of `text` would touch: _count for
// by-query requests and whole-index deletes, HEAD for a document delete,
// 1 for one document written, the action lines of a bulk body. Every
// request it sends is one the console judges a read, each under `limit`;
// none when nothing in the text writes or could be counted.
// `reading`: the call's reading of `text`, used when it is one.
Task<EngineResult<std::optional<std::uint64_t>>> es_estimate_write(
    std::shared_ptr<ElasticEngine> engine, std::string text, std::chrono::milliseconds limit,
    std::shared_ptr<const EngineReading> reading = {});

// One entry per request: its text, its label as the kind, its write flag.
EngineResult<sql::Classification> es_classify(std::string_view text);

// A call's reading of console text (engines/reading.h): its requests, each
// with its verdict. The console judges every caller's requests alike, so
// a reading is made on a person's rules and serves every caller.
struct EsReading : EngineReading {
  using EngineReading::EngineReading;
  std::vector<EsRequest> requests;
  std::vector<EsVerdict> verdicts;
};
// The text parsed and judged, classified as es_classify does.
EngineResult<std::shared_ptr<const EsReading>> read_es_text(std::string text);

// The indices, then the aliases in byte order of their names, each as
// {"name", "kind", "rows", "extra"}.
Task<EngineResult<std::vector<Json>>> es_list_objects(std::shared_ptr<ElasticEngine> engine);

// {"kind", "indices", "mapping", "fields", "settings", "aliases", "docs",
// "health"} for an index, alias or pattern.
Task<EngineResult<Json>> es_describe(std::shared_ptr<ElasticEngine> engine, std::string name);

}  // namespace rz
