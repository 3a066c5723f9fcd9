// The MongoDB branches of the engine interface that need no statement
// text: the database list, the object list of one database with estimated
// document counts, the description of one collection (its listing entry, a
// sample surveyed by field path, its indexes), and the cursor reading they
// share.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "engines/errors.h"
#include "engines/mongo/mongo_conn.h"

namespace rz {

// Time limit of the listing and description calls.
inline constexpr std::chrono::seconds kMongoMetaLimit{30};

// Runs a command that answers a cursor on `database` and hands each
// document to `each` (false stops the reading), asking for further
// batches as long as the server keeps the cursor open.
// (Documents pass as their bytes: bson_t's alignment attribute does not
// survive as a std::function argument.)
using MongoDocSink = std::function<bool(const std::uint8_t* data, std::uint32_t len)>;
EngineResult<void> mongo_cursor_bytes(mongoc_client_t* client, const MongoClients& clients,
                                      const std::string& database, const bson_t& command,
                                      const MongoDocSink& each);
template <typename F>
EngineResult<void> mongo_cursor_docs(mongoc_client_t* client, const MongoClients& clients,
                                     const std::string& database, const bson_t& command, F each) {
  return mongo_cursor_bytes(client, clients, database, command,
                            [&each](const std::uint8_t* data, std::uint32_t len) {
                              bson_t doc;
                              return bson_init_static(&doc, data, len) && each(&doc);
                            });
}

// The database a call names, else the connection's default one.
std::string mongo_database_name(const MongoEngine& engine, const std::string& database);

// The collection's estimated document count (from its metadata); none
// when `skip` is set (views), without asking, and when the server refuses.
Task<std::optional<std::uint64_t>> collection_count(std::shared_ptr<MongoEngine> engine,
                                                    std::string database, std::string collection,
                                                    bool skip);

// The names of the databases the account may see, in the server's order.
Task<EngineResult<std::vector<std::string>>> mongo_list_databases(
    std::shared_ptr<MongoEngine> engine);

// The collections and views of a database, without system.*, sorted by
// name then type, as {"name", "kind", "rows", "extra": {"type"}}.
Task<EngineResult<std::vector<Json>>> mongo_list_objects(std::shared_ptr<MongoEngine> engine,
                                                         std::string database);

// {"kind", "name", "database", "options", "validator", "count",
// "sampled", "fields", "indexes", "searchIndexes"}: the listing entry, the
// estimated count, a sample of at most 1000 documents surveyed by field
// path, the indexes and the search indexes (empty where the server has
// none to give).
Task<EngineResult<Json>> mongo_describe_collection(std::shared_ptr<MongoEngine> engine,
                                                   std::string database, std::string collection);

}  // namespace rz
