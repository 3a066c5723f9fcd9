// The server commands of the shell's collection operations, built from the
// parsed statement alone (nothing here talks to a server): the finds,
// aggregates, distincts, updates, deletes and findAndModify the runner
// sends, and the explain command that wraps one of them. The verdict on an
// explained statement judges the very command the run sends for it.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/errors.h"
#include "engines/mongo/bson_value.h"
#include "engines/mongo/shell.h"

namespace rz {

// The argument at `index` as a document: an empty one when it is missing
// or null; Parse "{name} must be a document, got {alias}" for any other
// kind.
EngineResult<BsonValue> arg_document(const std::vector<BsonValue>& args, std::size_t index,
                                     std::string_view name);

namespace mongo_doc {

// An owned document being built.
class Doc {
 public:
  Doc() { bson_init(&b_); }
  ~Doc() { bson_destroy(&b_); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  bson_t* get() { return &b_; }
  const bson_t& ref() const { return b_; }

 private:
  bson_t b_;
};

void put(bson_t* d, const char* key, const BsonValue& v);
void put(bson_t* d, const char* key, const bson_value_t& v);
// Appends every member of a document value to `d`, but those in `skip`.
void put_members(bson_t* d, const BsonValue& doc,
                 std::initializer_list<std::string_view> skip = {});
// The member `key` of a document value, or null; `it` holds it.
const bson_value_t* member(const BsonValue& doc, const char* key, bson_iter_t& it);
// An integer, or a double that holds one.
std::optional<std::int64_t> as_i64(const bson_value_t& v);
// A true boolean or a non-zero number.
bool truthy(const bson_value_t& v);

}  // namespace mongo_doc

// What a find's arguments and cursor chain ask for.
struct FindShape {
  BsonValue filter, projection, sort, hint, collation, comment;
  std::optional<std::int64_t> skip, limit, batch, max_time;
  bool allow_disk = false;
  bool has_projection = false, has_sort = false, has_hint = false, has_collation = false,
       has_comment = false;
  std::string terminal;  // count, size, itcount, explain
};

EngineResult<FindShape> find_shape(const MongoStatement::CollectionOp& op);

// The find command of `f` on `coll`: a negative limit asks for one batch;
// `max_time` (ms) is sent when given.
void find_command(bson_t* cmd, const std::string& coll, const FindShape& f,
                  std::optional<std::int64_t> limit, std::optional<std::int64_t> max_time);

// The commands of the operations that name them; each checks the
// operation's arguments first and fills `out` only when they hold.
// aggregate (no maxTimeMS: the runner adds it to reads).
EngineResult<void> aggregate_command(const MongoStatement::CollectionOp& op, bson_t* out);
// distinct(field, filter).
EngineResult<void> distinct_command(const MongoStatement::CollectionOp& op, bson_t* out);
// updateOne, updateMany, update, replaceOne.
EngineResult<void> update_command(const MongoStatement::CollectionOp& op, bson_t* out);
// deleteOne, deleteMany, remove.
EngineResult<void> delete_command(const MongoStatement::CollectionOp& op, bson_t* out);
// findOneAndUpdate, findOneAndDelete, findOneAndReplace.
EngineResult<void> find_and_modify_command(const MongoStatement::CollectionOp& op, bson_t* out);

// {explain: {<the operation's command>}, verbosity: <verbosity>}: what the
// server plans (and, beyond queryPlanner, runs its plan for) in place of
// the operation. The operations the server cannot explain (inserts, drops,
// index and search-index changes, bulkWrite, renames, listings), and an
// aggregate with $out or $merge, are Unsupported: the operation itself is
// never the fallback.
EngineResult<BsonValue> mongo_explain_command(const MongoStatement::CollectionOp& op,
                                              std::string_view verbosity);

}  // namespace rz
