/*
 * Lists databases and collections and describes one collection, using short jobs on the blocking
 * pool. A job borrows a client, sends its commands and turns the BSON into plain values before it
 * ends, since the documents belong to the driver's cursor. The coroutines then combine the results
 * of several jobs; a collection that cannot be counted gets an unknown size instead of failing the
 * answer. Jobs run on another thread, so they capture copies and shared pointers, not references
 * to the coroutine's variables.
 */
#include "engines/mongo/mongo_engine.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engines/mongo/mongo_errors.h"
#include "engines/mongo/mongo_results.h"

namespace rz {

namespace {

using Clock = MongoLink::Clock;

constexpr std::size_t kCountsInFlight = 8;
// Serves as the size up to which a collection counts as small, as the $limit or $sample size, and
// as the number of documents after which reading stops. The three must agree.
constexpr std::int64_t kSampleSize = 1000;
constexpr std::int32_t kSampleBatch = 200;

// Frees the document on every way out of a job, early error returns included. It cannot be copied,
// because two copies would free the same buffer.
struct BsonDoc {
  bson_t doc = BSON_INITIALIZER;
  BsonDoc() = default;
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  ~BsonDoc() { bson_destroy(&doc); }
  bson_t* get() { return &doc; }
};

std::string utf8_or(const bson_t& doc, const char* key, std::string fallback) {
  bson_iter_t it;
  // A missing key and a value of another type are treated alike: both give the fallback.
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return fallback;
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // The length is passed on because a BSON string may contain zero bytes, at which a plain C
  // string would end.
  return std::string(s, len);
}

// Gives JSON null unless the key holds a document, so callers test the result with is_object().
Json sub_json(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return nullptr;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t sub;
  // This only views the bytes inside the parent document and copies nothing, so the conversion has
  // to finish while the parent is still valid.
  if (!bson_init_static(&sub, data, len)) return nullptr;
  return document_relaxed_json(sub);
}

// Counted from the moment of the call, so time spent waiting for a pool thread uses it up too.
// Each job asks for its own: describing a collection takes up to three of them in turn.
Clock::time_point meta_deadline() { return Clock::now() + kMongoMetaLimit; }

}  // namespace

EngineResult<void> mongo_cursor_bytes(mongoc_client_t* client, const MongoClients& clients,
                                      const std::string& database, const bson_t& command,
                                      const MongoDocSink& each) {
  // Picks a server, runs the command there, then wraps the reply in a cursor that is tied to the
  // same server. The documents go to the callback one by one, until it returns false or the cursor
  // ends.
  bson_error_t error{};
  // getMore must reach the server that holds the cursor.
  mongoc_server_description_t* sd = mongoc_client_select_server(client, false, nullptr, &error);
  if (!sd) return engine_fail(mongo_error(error, nullptr, clients.set_name()));
  const std::uint32_t server_id = mongoc_server_description_id(sd);
  mongoc_server_description_destroy(sd);
  bson_t reply;
  if (!mongoc_client_command_simple_with_server_id(client, database.c_str(), &command, nullptr,
                                                   server_id, &reply, &error)) {
    auto e = mongo_error(error, &reply, clients.set_name());
    // On failure the reply still belongs to this function, and the error is read from it before it
    // is freed. On success the cursor below takes it, so it must not be destroyed here.
    bson_destroy(&reply);
    return engine_fail(std::move(e));
  }
  BsonDoc opts;
  BSON_APPEND_INT32(opts.get(), "serverId", static_cast<std::int32_t>(server_id));
  // Takes the reply over.
  mongoc_cursor_t* cursor =
      mongoc_cursor_new_from_command_reply_with_opts(client, &reply, opts.get());
  const bson_t* doc = nullptr;
  // The bytes handed to the callback are valid only until the next step of the cursor, so a
  // callback has to copy or convert what it keeps.
  bool more = true;
  while (more && mongoc_cursor_next(cursor, &doc)) more = each(bson_get_data(doc), doc->len);
  const bson_t* error_doc = nullptr;
  EngineResult<void> out;
  // The loop ends in the same way for a finished cursor and a failed one, so the error is asked
  // for afterwards. Documents delivered before a failure have already reached the callback.
  if (mongoc_cursor_error_document(cursor, &error, &error_doc)) {
    out = engine_fail(mongo_error(error, error_doc, clients.set_name()));
  }
  // The error document belongs to the cursor, so this comes after the error has been converted.
  // Destroying a cursor that was stopped early also tells the server to close it.
  mongoc_cursor_destroy(cursor);
  return out;
}

std::string mongo_database_name(const MongoEngine& engine, const std::string& database) {
  return database.empty() ? engine.database : database;
}

Task<std::optional<std::uint64_t>> collection_count(std::shared_ptr<MongoEngine> engine,
                                                    std::string database, std::string collection,
                                                    bool skip) {
  // Callers set this for views, which have no stored count to look up.
  if (skip) co_return std::nullopt;
  MongoWork<std::uint64_t> work = [database,
                                   collection](mongoc_client_t* c) -> EngineResult<std::uint64_t> {
    mongoc_collection_t* coll =
        mongoc_client_get_collection(c, database.c_str(), collection.c_str());
    bson_error_t error{};
    // The estimate comes from the collection's metadata and not from a scan, so it is quick on
    // large collections but may be slightly off.
    const std::int64_t n =
        mongoc_collection_estimated_document_count(coll, nullptr, nullptr, nullptr, &error);
    mongoc_collection_destroy(coll);
    // The driver reports failure as -1, which has to be caught before the cast would turn it into
    // a huge unsigned count.
    if (n < 0) return engine_fail(mongo_error(error));
    return static_cast<std::uint64_t>(n);
  };
  auto n = co_await mongo_blocking<std::uint64_t>(engine->clients, engine->blocking,
                                                  meta_deadline(), std::move(work));
  // Any failure, a time-out or missing rights included, becomes "unknown", so one collection
  // cannot spoil a whole listing.
  if (!n) co_return std::nullopt;
  co_return *n;
}

Task<EngineResult<std::vector<std::string>>> mongo_list_databases(
    std::shared_ptr<MongoEngine> engine) {
  auto clients = engine->clients;
  MongoWork<std::vector<std::string>> work =
      [clients](mongoc_client_t* c) -> EngineResult<std::vector<std::string>> {
    BsonDoc cmd;
    BSON_APPEND_INT32(cmd.get(), "listDatabases", 1);
    BSON_APPEND_BOOL(cmd.get(), "nameOnly", true);
    // The command exists only on the admin database, whatever the connection's default is.
    auto reply = mongo_command_json(c, *clients, "admin", *cmd.get());
    if (!reply) return std::unexpected(reply.error());
    std::vector<std::string> names;
    if (auto dbs = reply->find("databases"); dbs != reply->end() && dbs->is_array()) {
      for (const auto& d : *dbs) {
        // The key is checked before it is read, since operator[] on a const JSON object must not
        // be given a missing key. Entries of another shape are passed over.
        if (d.is_object() && d.contains("name") && d["name"].is_string()) {
          names.push_back(d["name"].get<std::string>());
        }
      }
    }
    return names;
  };
  co_return co_await mongo_blocking<std::vector<std::string>>(clients, engine->blocking,
                                                              meta_deadline(), std::move(work));
}

Task<EngineResult<std::vector<Json>>> mongo_list_objects(std::shared_ptr<MongoEngine> engine,
                                                         std::string database) {
  const std::string db = mongo_database_name(*engine, database);
  auto clients = engine->clients;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  MongoWork<Pairs> work = [clients, db](mongoc_client_t* c) -> EngineResult<Pairs> {
    BsonDoc cmd;
    BSON_APPEND_INT32(cmd.get(), "listCollections", 1);
    // Lets a user without the right to list everything still see the collections they may use.
    BSON_APPEND_BOOL(cmd.get(), "authorizedCollections", true);
    // The full form is requested here, while the type read below is all that is used besides the
    // name.
    BSON_APPEND_BOOL(cmd.get(), "nameOnly", false);
    Pairs pairs;
    auto read = mongo_cursor_docs(c, *clients, db, *cmd.get(), [&pairs](const bson_t* d) {
      // Names under "system." are the server's own, such as system.views, and are left out. An
      // entry without a type is listed as a collection.
      std::string name = utf8_or(*d, "name", "");
      if (!name.starts_with("system."))
        pairs.emplace_back(std::move(name), utf8_or(*d, "type", "collection"));
      return true;
    });
    if (!read) return std::unexpected(read.error());
    // The server promises no order, so the pairs are sorted by name, in byte order, which puts
    // capitals before small letters.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  };
  auto pairs =
      co_await mongo_blocking<Pairs>(clients, engine->blocking, meta_deadline(), std::move(work));
  if (!pairs) co_return std::unexpected(pairs.error());

  // Has one slot per pair at the same index, empty until a count arrives. Views and failed counts
  // leave theirs empty.
  std::vector<std::optional<std::uint64_t>> counts(pairs->size());
  // Counts run in groups of eight, and a group ends before the next starts: 20 collections run as
  // 0 to 7, 8 to 15 and 16 to 19. This keeps a large database from taking many clients and pool
  // threads at once.
  for (std::size_t start = 0; start < pairs->size(); start += kCountsInFlight) {
    const std::size_t end = std::min(pairs->size(), start + kCountsInFlight);
    std::vector<JoinHandle<std::optional<std::uint64_t>>> running;
    for (std::size_t i = start; i < end; ++i) {
      const auto& [name, type] = (*pairs)[i];
      // The count's parameters are taken by value, so a running count does not depend on the
      // loop's variables.
      running.push_back(spawn(co_await asio::this_coro::executor,
                              collection_count(engine, db, name, type == "view")));
    }
    for (std::size_t i = start; i < end; ++i) {
      auto joined = co_await running[i - start].join();
      // A task that did not finish normally leaves its count unknown, like a count that failed.
      if (joined) counts[i] = *joined;
    }
  }
  std::vector<Json> out;
  out.reserve(pairs->size());
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    const auto& [name, type] = (*pairs)[i];
    // The kind is reduced to view or collection, and the server's own type is kept under "extra":
    // a "timeseries" entry has kind "collection" and type "timeseries".
    out.push_back(Json{{"name", name},
                       {"kind", type == "view" ? "view" : "collection"},
                       {"rows", counts[i] ? Json(*counts[i]) : Json(nullptr)},
                       {"extra", Json{{"type", type}}}});
  }
  co_return out;
}

Task<EngineResult<Json>> mongo_describe_collection(std::shared_ptr<MongoEngine> engine,
                                                   std::string database, std::string collection) {
  const std::string db = mongo_database_name(*engine, database);
  auto clients = engine->clients;
  // The defaults stand when the listing returns no entry for the name, so the description goes on
  // as for a collection without options.
  struct Entry {
    std::string type = "collection";
    Json options = Json::object();
  };
  MongoWork<Entry> find_entry = [clients, db,
                                 collection](mongoc_client_t* c) -> EngineResult<Entry> {
    BsonDoc cmd;
    BSON_APPEND_INT32(cmd.get(), "listCollections", 1);
    bson_t filter;
    // libbson lets a parent be written to again only after its open child has been ended, which is
    // why the filter is closed before the next field is added.
    BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "filter", &filter);
    BSON_APPEND_UTF8(&filter, "name", collection.c_str());
    bson_append_document_end(cmd.get(), &filter);
    BSON_APPEND_BOOL(cmd.get(), "authorizedCollections", true);
    Entry entry;
    auto read = mongo_cursor_docs(c, *clients, db, *cmd.get(), [&entry](const bson_t* d) {
      entry.type = utf8_or(*d, "type", "collection");
      Json options = sub_json(*d, "options");
      if (options.is_object()) entry.options = std::move(options);
      // The filter names one collection, so the first entry is enough and reading stops there.
      return false;
    });
    if (!read) return std::unexpected(read.error());
    return entry;
  };
  auto entry = co_await mongo_blocking<Entry>(clients, engine->blocking, meta_deadline(),
                                              std::move(find_entry));
  if (!entry) co_return std::unexpected(entry.error());
  const bool view = entry->type == "view";
  const auto count = co_await collection_count(engine, db, collection, view);

  // A small collection is read whole; a large one, a view, or one whose
  // size is unknown is sampled at random.
  const bool whole = count && *count <= static_cast<std::uint64_t>(kSampleSize);
  struct Sample {
    FieldSurvey survey;
    std::uint64_t documents = 0;
    Json indexes = Json::array();
    Json search = Json::array();
  };
  // Sampling, the index list and the search index list share one client and one deadline. Only a
  // failure of the sampling fails the job.
  MongoWork<Sample> sample = [clients, db, collection, whole,
                              view](mongoc_client_t* c) -> EngineResult<Sample> {
    Sample s;
    BsonDoc cmd;
    BSON_APPEND_UTF8(cmd.get(), "aggregate", collection.c_str());
    bson_t pipeline, stage, inner, cursor;
    BSON_APPEND_ARRAY_BEGIN(cmd.get(), "pipeline", &pipeline);
    BSON_APPEND_DOCUMENT_BEGIN(&pipeline, "0", &stage);
    if (whole) {
      // The limit is still needed when reading whole, because the count is an estimate and the
      // collection may have grown since.
      BSON_APPEND_INT64(&stage, "$limit", kSampleSize);
    } else {
      BSON_APPEND_DOCUMENT_BEGIN(&stage, "$sample", &inner);
      BSON_APPEND_INT64(&inner, "size", kSampleSize);
      bson_append_document_end(&stage, &inner);
    }
    bson_append_document_end(&pipeline, &stage);
    bson_append_array_end(cmd.get(), &pipeline);
    BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "cursor", &cursor);
    // Keeps the first reply to at most 200 documents; the cursor fetches the rest.
    BSON_APPEND_INT32(&cursor, "batchSize", kSampleBatch);
    bson_append_document_end(cmd.get(), &cursor);
    auto read = mongo_cursor_docs(c, *clients, db, *cmd.get(), [&s](const bson_t* d) {
      // A fresh set for each document, while the survey gathers results across all of them.
      std::set<std::string, std::less<>> seen;
      collect_field_types(s.survey, "", *d, 0, seen);
      // Counts the document just read and stops at the 1000th, where 1000 < 1000 is false.
      return ++s.documents < static_cast<std::uint64_t>(kSampleSize);
    });
    if (!read) return std::unexpected(read.error());
    // Views have no indexes of their own, so both lists stay empty arrays for them.
    if (!view) {
      BsonDoc list;
      BSON_APPEND_UTF8(list.get(), "listIndexes", collection.c_str());
      // A collection without indexes to show (or rights to list them)
      // still has its fields described.
      (void)mongo_cursor_docs(c, *clients, db, *list.get(), [&s](const bson_t* d) {
        s.indexes.push_back(document_relaxed_json(*d));
        return true;
      });
      BsonDoc search;
      BSON_APPEND_UTF8(search.get(), "aggregate", collection.c_str());
      bson_t p, st, empty, cur;
      BSON_APPEND_ARRAY_BEGIN(search.get(), "pipeline", &p);
      // Builds the pipeline [{$listSearchIndexes: {}}]. Servers without search reject the stage;
      // that error is dropped and the list stays empty.
      BSON_APPEND_DOCUMENT_BEGIN(&p, "0", &st);
      BSON_APPEND_DOCUMENT_BEGIN(&st, "$listSearchIndexes", &empty);
      bson_append_document_end(&st, &empty);
      bson_append_document_end(&p, &st);
      bson_append_array_end(search.get(), &p);
      // aggregate requires a cursor field, and an empty one accepts the server's default batch
      // size.
      BSON_APPEND_DOCUMENT_BEGIN(search.get(), "cursor", &cur);
      bson_append_document_end(search.get(), &cur);
      (void)mongo_cursor_docs(c, *clients, db, *search.get(), [&s](const bson_t* d) {
        s.search.push_back(document_relaxed_json(*d));
        return true;
      });
    }
    return s;
  };
  auto got = co_await mongo_blocking<Sample>(clients, engine->blocking, meta_deadline(),
                                             std::move(sample));
  if (!got) co_return std::unexpected(got.error());
  Json validator = nullptr;
  // The validator is copied out for easy access and also stays inside the options; null means that
  // the collection has none.
  if (auto v = entry->options.find("validator"); v != entry->options.end()) validator = *v;
  // "count" is the estimate, or null when unknown, while "sampled" is the number of documents
  // actually read. A view read to the limit has a null count and 1000 sampled.
  co_return Json{{"kind", view ? "view" : "collection"},
                 {"name", collection},
                 {"database", db},
                 {"options", entry->options},
                 {"validator", std::move(validator)},
                 {"count", count ? Json(*count) : Json(nullptr)},
                 {"sampled", got->documents},
                 {"fields", got->survey.to_json()},
                 {"indexes", std::move(got->indexes)},
                 {"searchIndexes", std::move(got->search)}};
}

}  // namespace rz
