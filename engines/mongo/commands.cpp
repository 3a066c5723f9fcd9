// The server commands of the shell's collection operations.
#include "engines/mongo/commands.h"

#include <algorithm>
#include <cstdlib>

#include "engines/mongo/classify.h"
#include "engines/mongo/mongo_results.h"

namespace rz {

namespace mongo_doc {

// The append copies the value into `d`, so `v` may be destroyed afterwards. The -1 makes libbson
// measure the key, which must be null-terminated.
void put(bson_t* d, const char* key, const BsonValue& v) {
  bson_append_value(d, key, -1, &v.raw());
}

// The same for a value borrowed from an iterator, such as the result of member(), which can be
// appended without wrapping it in a BsonValue first.
void put(bson_t* d, const char* key, const bson_value_t& v) { bson_append_value(d, key, -1, &v); }

// Appends the members of `doc` to `d` in their order, leaving out the names in `skip`. Callers
// list there what they have already written, since BSON would accept the same key twice. A value
// that is neither a document nor an array adds nothing.
void put_members(bson_t* d, const BsonValue& doc, std::initializer_list<std::string_view> skip) {
  BsonView view(doc);
  bson_iter_t it;
  if (!view.ok() || !bson_iter_init(&it, view.get())) return;
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    bson_append_value(d, bson_iter_key(&it), -1, bson_iter_value(&it));
  }
}

// The iterator comes from the caller because the returned pointer points into it. The result holds
// until `it` is used again or `doc` changes or dies; the local view may go, as it merely lends the
// bytes of `doc`. Null means there is no such member, or `doc` holds no members at all.
const bson_value_t* member(const BsonValue& doc, const char* key, bson_iter_t& it) {
  BsonView view(doc);
  if (!view.ok() || !bson_iter_init_find(&it, view.get(), key)) return nullptr;
  return bson_iter_value(&it);
}

// Shell numbers may arrive as int32, int64 or double, so limit(10) and limit(10.0) both give 10. A
// fraction such as 2.5 gives nothing instead of being rounded, and so do strings and booleans.
std::optional<std::int64_t> as_i64(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_INT32:
      return v.value.v_int32;
    case BSON_TYPE_INT64:
      return v.value.v_int64;
    case BSON_TYPE_DOUBLE:
      if (v.value.v_double == static_cast<double>(static_cast<std::int64_t>(v.value.v_double))) {
        return static_cast<std::int64_t>(v.value.v_double);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Narrower than JavaScript's truth: a boolean counts as itself and a whole number is true unless
// zero, while strings, documents and null are false.
bool truthy(const bson_value_t& v) {
  if (v.value_type == BSON_TYPE_BOOL) return v.value.v_bool;
  if (auto n = as_i64(v)) return *n != 0;
  return false;
}

}  // namespace mongo_doc

using namespace mongo_doc;
using CollectionOp = MongoStatement::CollectionOp;

// A missing or null argument becomes an empty document, so find() and find(null, {a: 1}) both work
// with the filter {}. Any other kind is a parse error that uses `name` to say which argument was
// wrong.
EngineResult<BsonValue> arg_document(const std::vector<BsonValue>& args, std::size_t index,
                                     std::string_view name) {
  if (index >= args.size() || args[index].type() == BSON_TYPE_NULL) {
    return BsonValue::adopt_document(bson_new());
  }
  if (args[index].is_document()) return args[index];
  return engine_fail(EngineError::parse(std::string(name) + " must be a document, got " +
                                        std::string(bson_type_alias(args[index].type()))));
}

// Folds the arguments of find and the cursor calls chained to it into one FindShape. The has_
// flags tell "not given" from "given but empty", and find_command sends just what was given.
EngineResult<FindShape> find_shape(const CollectionOp& op) {
  FindShape f;
  auto filter = arg_document(op.args, 0, "filter");
  if (!filter) return std::unexpected(filter.error());
  f.filter = std::move(*filter);
  // The test for null is repeated here because arg_document would turn null into {} and the
  // projection would then count as given.
  if (op.args.size() > 1 && op.args[1].type() != BSON_TYPE_NULL) {
    auto p = arg_document(op.args, 1, "projection");
    if (!p) return std::unexpected(p.error());
    f.projection = std::move(*p);
    f.has_projection = true;
  }
  for (const auto& call : op.cursor) {
    const std::string& m = call.method;
    // Points to the call's first argument, or is null for a call without one; the two lambdas and
    // the branches below rely on it.
    const BsonValue* a = call.args.empty() ? nullptr : &call.args[0];
    // A missing argument and one that is not a whole number fail alike: limit() and limit("5")
    // both give "limit() needs a number".
    auto number = [&](std::optional<std::int64_t>& slot) -> EngineResult<void> {
      auto n = a ? as_i64(a->raw()) : std::nullopt;
      if (!n) return engine_fail(EngineError::parse(m + "() needs a number"));
      slot = *n;
      return {};
    };
    // `strings` also lets a string through, which hint needs because an index can be named by its
    // name or by its key document.
    auto document = [&](BsonValue& slot, bool& flag, bool strings = false) -> EngineResult<void> {
      if (a && (a->is_document() || (strings && a->is_string()))) {
        slot = *a;
        flag = true;
        return {};
      }
      // Reached with a missing or null argument, or one of the wrong kind. The first two store {}
      // and still set the flag; the last becomes an error carrying the method's name.
      auto d = arg_document(call.args, 0, m);
      if (!d) return std::unexpected(d.error());
      slot = std::move(*d);
      flag = true;
      return {};
    };
    // Starts as success, so branches that assign no result, such as comment or toArray, pass the
    // check after the chain.
    EngineResult<void> ok;
    // The calls are applied in the order written and each overwrites its slot: sort({a:
    // 1}).sort({b: 1}) leaves {b: 1}, and a projection() call replaces the projection given as
    // find's second argument.
    if (m == "sort")
      ok = document(f.sort, f.has_sort);
    else if (m == "skip")
      ok = number(f.skip);
    else if (m == "limit")
      ok = number(f.limit);
    else if (m == "batchSize")
      ok = number(f.batch);
    else if (m == "maxTimeMS")
      ok = number(f.max_time);
    else if (m == "project" || m == "projection")
      ok = document(f.projection, f.has_projection);
    else if (m == "hint")
      ok = document(f.hint, f.has_hint, true);
    else if (m == "collation")
      ok = document(f.collation, f.has_collation);
    else if (m == "comment") {
      if (a) {
        f.comment = *a;
        f.has_comment = true;
      }
    } else if (m == "allowDiskUse")
      f.allow_disk = !a || truthy(a->raw());
    else if (m == "count" || m == "size" || m == "itcount" || m == "explain")
      f.terminal = m;
    else if (m == "map")
      return engine_fail(EngineError::unsupported("map() is not supported"));
    // toArray, pretty and readPref change nothing that is shown.
    if (!ok) return std::unexpected(ok.error());
  }
  return f;
}

// The limit and time limit come as parameters, not from `f`, so a caller can set its own: the
// explain of findOne passes -1 whatever the chain says.
void find_command(bson_t* cmd, const std::string& coll, const FindShape& f,
                  std::optional<std::int64_t> limit, std::optional<std::int64_t> max_time) {
  // Has to be the first append, because the server reads the command's name from the first member.
  // The other builders keep the same order.
  BSON_APPEND_UTF8(cmd, "find", coll.c_str());
  put(cmd, "filter", f.filter);
  if (f.has_projection) put(cmd, "projection", f.projection);
  if (f.has_sort) put(cmd, "sort", f.sort);
  if (f.has_hint) put(cmd, "hint", f.hint);
  if (f.has_collation) put(cmd, "collation", f.collation);
  if (f.has_comment) put(cmd, "comment", f.comment);
  // A skip of zero or less is left out, which means starting at the first document.
  if (f.skip && *f.skip > 0) BSON_APPEND_INT64(cmd, "skip", *f.skip);
  // Zero means no limit and is not sent. A negative limit asks for that many documents in a single
  // batch: -1 becomes limit 1 with singleBatch true, while 20 becomes just limit 20.
  if (limit && *limit != 0) {
    BSON_APPEND_INT64(cmd, "limit", std::abs(*limit));
    if (*limit < 0) BSON_APPEND_BOOL(cmd, "singleBatch", true);
  }
  if (f.batch) BSON_APPEND_INT64(cmd, "batchSize", *f.batch);
  if (f.allow_disk) BSON_APPEND_BOOL(cmd, "allowDiskUse", true);
  if (max_time) BSON_APPEND_INT64(cmd, "maxTimeMS", *max_time);
}

// Both arguments are checked before the first append, so a failure leaves `out` as it was.
EngineResult<void> aggregate_command(const CollectionOp& op, bson_t* out) {
  if (op.args.empty() || !op.args[0].is_array()) {
    return engine_fail(EngineError::parse("aggregate needs a pipeline array"));
  }
  auto opts = arg_document(op.args, 1, "options");
  if (!opts) return std::unexpected(opts.error());
  BSON_APPEND_UTF8(out, "aggregate", op.collection.c_str());
  put(out, "pipeline", op.args[0]);
  bson_t cursor;
  // The server requires a cursor document for aggregate, so one is written even when it stays
  // empty. Until it is closed, `out` must not be appended to.
  BSON_APPEND_DOCUMENT_BEGIN(out, "cursor", &cursor);
  bson_iter_t it;
  // In the command batchSize belongs inside cursor, not beside it: {batchSize: 100, allowDiskUse:
  // true} becomes cursor: {batchSize: 100}, allowDiskUse: true.
  if (const bson_value_t* b = member(*opts, "batchSize", it)) put(&cursor, "batchSize", *b);
  bson_append_document_end(out, &cursor);
  // batchSize and cursor are skipped because cursor has just been built above; copying them would
  // put cursor in the command twice. maxTimeMS is not passed on from here.
  put_members(out, *opts, {"batchSize", "cursor", "maxTimeMS"});
  return {};
}

// The field name has to be a string. Without a filter the query is {}, which matches all
// documents. `out` is not touched until both arguments have passed.
EngineResult<void> distinct_command(const CollectionOp& op, bson_t* out) {
  if (op.args.empty() || !op.args[0].is_string()) {
    return engine_fail(EngineError::parse("distinct(field, filter)"));
  }
  auto filter = arg_document(op.args, 1, "filter");
  if (!filter) return std::unexpected(filter.error());
  BSON_APPEND_UTF8(out, "distinct", op.collection.c_str());
  put(out, "key", op.args[0]);
  put(out, "query", *filter);
  return {};
}

namespace {

// These options belong to the single update entry, not to the command around it, so `entry` is the
// element of the updates array. Options outside the four names are not carried over.
void put_write_options(bson_t* entry, const BsonValue& opts) {
  for (const char* key : {"upsert", "arrayFilters", "hint", "collation"}) {
    bson_iter_t it;
    if (const bson_value_t* v = member(opts, key, it)) put(entry, key, *v);
  }
}

// count and countDocuments with the skip and limit of their options;
// estimatedDocumentCount counts the whole collection.
EngineResult<void> count_command(const CollectionOp& op, bson_t* out) {
  // Written before the arguments are checked, so after an error `out` already holds this member
  // and has to be thrown away, as mongo_explain_command does.
  BSON_APPEND_UTF8(out, "count", op.collection.c_str());
  if (op.operation == "estimatedDocumentCount") return {};
  auto filter = arg_document(op.args, 0, "filter");
  if (!filter) return std::unexpected(filter.error());
  auto opts = arg_document(op.args, 1, "options");
  if (!opts) return std::unexpected(opts.error());
  put(out, "query", *filter);
  // Two iterators, because `skip` and `limit` are in use at the same time and each points into its
  // own; with a shared one the second lookup would overwrite the first value.
  bson_iter_t a, b;
  const bson_value_t* skip = member(*opts, "skip", a);
  const bson_value_t* limit = member(*opts, "limit", b);
  // Values that are not whole numbers are passed over here without an error, unlike in find_shape.
  // A limit of -5 is sent as 5, and a skip of 0 is not sent.
  if (auto n = skip ? as_i64(*skip) : std::nullopt; n && *n > 0) BSON_APPEND_INT64(out, "skip", *n);
  if (auto n = limit ? as_i64(*limit) : std::nullopt; n && *n != 0) {
    BSON_APPEND_INT64(out, "limit", std::abs(*n));
  }
  return {};
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

}  // namespace

EngineResult<void> update_command(const CollectionOp& op, bson_t* out) {
  auto filter = arg_document(op.args, 0, "filter");
  if (!filter) return std::unexpected(filter.error());
  // An array is accepted as well, since an update can be an aggregation pipeline.
  if (op.args.size() < 2 || !(op.args[1].is_document() || op.args[1].is_array())) {
    return engine_fail(EngineError::parse(op.operation + " needs an update document or pipeline"));
  }
  auto opts = arg_document(op.args, 2, "options");
  if (!opts) return std::unexpected(opts.error());
  // True for updateMany, while updateOne and replaceOne stay false. The older update() touches one
  // document unless its options say {multi: true}.
  bool multi = op.operation == "updateMany";
  if (op.operation == "update") {
    bson_iter_t it;
    const bson_value_t* m = member(*opts, "multi", it);
    multi = m && truthy(*m);
  }
  BSON_APPEND_UTF8(out, "update", op.collection.c_str());
  bson_t arr, entry;
  // Builds updates: [{q, u, multi, ...}] with one entry. Each child has to be closed before its
  // parent, and nothing may be added to the parent while the child is open.
  BSON_APPEND_ARRAY_BEGIN(out, "updates", &arr);
  BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &entry);
  put(&entry, "q", *filter);
  put(&entry, "u", op.args[1]);
  BSON_APPEND_BOOL(&entry, "multi", multi);
  put_write_options(&entry, *opts);
  bson_append_document_end(&arr, &entry);
  bson_append_array_end(out, &arr);
  return {};
}

EngineResult<void> delete_command(const CollectionOp& op, bson_t* out) {
  auto filter = arg_document(op.args, 0, "filter");
  if (!filter) return std::unexpected(filter.error());
  // deleteOne removes one document and deleteMany all matches; remove() decides by its second
  // argument just below.
  bool one = op.operation == "deleteOne";
  if (op.operation == "remove" && op.args.size() > 1) {
    const auto& second = op.args[1];
    bson_iter_t it;
    // remove() takes both forms: remove({a: 1}, {justOne: true}) and remove({a: 1}, true) set
    // `one`, and without a second argument all matches go.
    if (second.is_document()) {
      const bson_value_t* j = member(second, "justOne", it);
      one = j && truthy(*j);
    } else {
      one = truthy(second.raw());
    }
  }
  // Stays null for remove(), whose second argument was read above. member() finds nothing in a
  // null value, so no hint or collation is sent for it.
  BsonValue opts;
  if (op.operation != "remove") {
    auto o = arg_document(op.args, 1, "options");
    if (!o) return std::unexpected(o.error());
    opts = std::move(*o);
  }
  BSON_APPEND_UTF8(out, "delete", op.collection.c_str());
  bson_t arr, entry;
  BSON_APPEND_ARRAY_BEGIN(out, "deletes", &arr);
  BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &entry);
  put(&entry, "q", *filter);
  // In a delete entry limit 1 means the first match and limit 0 means all matches.
  BSON_APPEND_INT32(&entry, "limit", one ? 1 : 0);
  for (const char* key : {"hint", "collation"}) {
    bson_iter_t it;
    if (const bson_value_t* v = member(opts, key, it)) put(&entry, key, *v);
  }
  bson_append_document_end(&arr, &entry);
  bson_append_array_end(out, &arr);
  return {};
}

EngineResult<void> find_and_modify_command(const CollectionOp& op, bson_t* out) {
  auto filter = arg_document(op.args, 0, "filter");
  if (!filter) return std::unexpected(filter.error());
  const bool remove = op.operation == "findOneAndDelete";
  // findOneAndDelete has no update argument, so its options come second instead of third.
  const std::size_t opts_at = remove ? 1 : 2;
  if (!remove && (op.args.size() < 2 || !(op.args[1].is_document() || op.args[1].is_array()))) {
    return engine_fail(EngineError::parse(op.operation + " needs an update document"));
  }
  auto opts = arg_document(op.args, opts_at, "options");
  if (!opts) return std::unexpected(opts.error());
  BSON_APPEND_UTF8(out, "findAndModify", op.collection.c_str());
  put(out, "query", *filter);
  if (remove) {
    BSON_APPEND_BOOL(out, "remove", true);
  } else {
    put(out, "update", op.args[1]);
  }
  // One iterator serves the lookups below, because each value is used up before the next lookup
  // overwrites it.
  bson_iter_t it;
  bool after = false;
  if (const bson_value_t* v = member(*opts, "returnDocument", it)) {
    after = v->value_type == BSON_TYPE_UTF8 && std::string_view(v->value.v_utf8.str) == "after";
  }
  // Read after returnDocument and therefore stronger: {returnDocument: "after", returnNewDocument:
  // false} returns the document as it was before the change.
  if (const bson_value_t* v = member(*opts, "returnNewDocument", it)) after = truthy(*v);
  // Left out for a removal, because the server refuses `new` together with `remove`: there is no
  // changed document to return.
  if (!remove) BSON_APPEND_BOOL(out, "new", after);
  // findAndModify calls the projection `fields`, hence the rename; the options in the loop below
  // keep their names.
  if (const bson_value_t* v = member(*opts, "projection", it)) put(out, "fields", *v);
  for (const char* key : {"sort", "upsert", "arrayFilters", "collation", "hint"}) {
    if (const bson_value_t* v = member(*opts, key, it)) put(out, key, *v);
  }
  return {};
}

// Builds the command of the operation with the same helpers and wraps it as {explain: <command>,
// verbosity: ...}. classify_explained judges this document, so a change to a builder can also
// change verdicts.
EngineResult<BsonValue> mongo_explain_command(const CollectionOp& op, std::string_view verbosity) {
  const std::string& opn = op.operation;
  Doc inner;
  // Starts as success. The find branch returns its own error and does not assign `built`, so it
  // passes the check further down.
  EngineResult<void> built;
  if (opn == "find" || opn == "findOne") {
    auto f = find_shape(op);
    if (!f) return std::unexpected(f.error());
    // findOne is explained as a find with limit 1 in a single batch, which is what -1 turns into.
    // No time limit is passed, so maxTimeMS() in the chain does not reach the explain.
    find_command(inner.get(), op.collection, *f,
                 opn == "findOne" ? std::optional<std::int64_t>(-1) : f->limit, std::nullopt);
  } else if (opn == "aggregate") {
    // Refused before anything is built; classify_explained turns this error into a write verdict
    // with the same message.
    for (const auto& arg : op.args) {
      if (has_out_or_merge(arg)) {
        return engine_fail(
            EngineError::unsupported("explain of an aggregate with $out / $merge is not run"));
      }
    }
    built = aggregate_command(op, inner.get());
  } else if (one_of(opn, {"count", "countDocuments", "estimatedDocumentCount"})) {
    built = count_command(op, inner.get());
  } else if (opn == "distinct") {
    built = distinct_command(op, inner.get());
  } else if (one_of(opn, {"updateOne", "updateMany", "update", "replaceOne"})) {
    built = update_command(op, inner.get());
  } else if (one_of(opn, {"deleteOne", "deleteMany", "remove"})) {
    built = delete_command(op, inner.get());
  } else if (one_of(opn, {"findOneAndUpdate", "findOneAndDelete", "findOneAndReplace"})) {
    built = find_and_modify_command(op, inner.get());
  } else {
    return engine_fail(EngineError::unsupported(
        opn +
        "() has no explain form (explain works on find, findOne, aggregate, count, "
        "countDocuments, estimatedDocumentCount, distinct, the updates, the deletes and "
        "findOneAnd…)"));
  }
  if (!built) return std::unexpected(built.error());
  // `explain` goes in first as the command's name. The append copies `inner`, which can then be
  // released on return, while the buffer of `cmd` passes to the returned value.
  bson_t* cmd = bson_new();
  BSON_APPEND_DOCUMENT(cmd, "explain", inner.get());
  // The length is given because a string_view need not end in a null byte.
  bson_append_utf8(cmd, "verbosity", -1, verbosity.data(), static_cast<int>(verbosity.size()));
  return BsonValue::adopt_document(cmd);
}

}  // namespace rz
