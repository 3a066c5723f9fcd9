/*
 * Runs parsed MongoDB shell statements and turns the replies into results; it also classifies,
 * explains and estimates them. mongo_execute obtains a reading of the text, refuses writes in a
 * read-only run, and hands each statement except `use` to mongo_run. That sends the work through
 * mongo_blocking to run_blocking_statement, which picks a step by the statement's kind and, for
 * collections, by kCollectionMethods. Steps share a StatementRun and usually build one command,
 * sent by `command` for a single reply or by cursor_docs for a cursor. The current database
 * follows `use`, so statements must be walked in order.
 */
#include "engines/mongo/mongo_run.h"

#include <algorithm>
#include <utility>

#include "engines/mongo/bson_json.h"
#include "engines/mongo/classify.h"
#include "engines/mongo/commands.h"
#include "engines/mongo/mongo_engine.h"
#include "engines/mongo/mongo_errors.h"
#include "engines/mongo/mongo_results.h"

namespace rz {

namespace {

using namespace mongo_doc;
using Clock = MongoLink::Clock;

// How long the driver may still take after the run's time limit has passed
// on the server side before the run gives up on it.
constexpr std::chrono::milliseconds kRunGrace{500};
// mongo_explain receives no RunOptions, so its deadline is fixed here. A chained .explain() goes
// through run_explained and keeps the run's own limit.
constexpr std::chrono::seconds kExplainLimit{30};

EngineError not_supported(std::string_view what) {
  return EngineError::unsupported(std::string(what) + " is not supported");
}

// The cast cuts to whole milliseconds, so a run of 0.9 ms reports 0.
std::uint64_t elapsed_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// What one statement runs with on its lent client.
struct StatementRun {
  // Borrowed for one statement: no step frees the client, and the shared pointer captured by the
  // work lambda keeps `clients` alive behind the reference below.
  mongoc_client_t* client;
  const MongoClients& clients;
  std::string db;
  RunOptions options;
};

// Owns one reply document and frees it on each way out of a step. Copying is deleted because two
// owners would free the same buffer. The document starts out initialised, so the destructor is
// valid even when no command was sent.
struct Reply {
  bson_t doc = BSON_INITIALIZER;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { bson_destroy(&doc); }
};

// Runs a command; a write's reply is checked for write errors too.
EngineResult<void> command(StatementRun& x, const bson_t& cmd, Reply& reply,
                           const std::string& db) {
  bson_error_t error{};
  // The driver writes a new document into the reply without freeing the old one, so the old one
  // goes first. It initialises the reply on failure too, which keeps Reply's destructor valid
  // after an error.
  bson_destroy(&reply.doc);
  if (!mongoc_client_command_simple(x.client, db.c_str(), &cmd, nullptr, &reply.doc, &error)) {
    // The reply goes along because its codeName names the server error; the set name matters only
    // to the text of a failed server selection.
    return engine_fail(mongo_error(error, &reply.doc, x.clients.set_name()));
  }
  // An ordered insert of three documents whose second repeats an _id is answered with ok: 1, n: 1
  // and a write error. It becomes a failure here, although the first document is stored, so the
  // steps need no check of their own.
  if (auto w = mongo_write_error(reply.doc)) return engine_fail(std::move(*w));
  return {};
}

EngineResult<void> command(StatementRun& x, const bson_t& cmd, Reply& reply) {
  return command(x, cmd, reply, x.db);
}

// Documents read so far; `truncated` says that at least one more was there when the row cap was
// reached.
struct Docs {
  std::vector<Json> docs;
  bool truncated = false;
};

// Reads a cursor command to its end or to the row cap, whichever comes first. Returning false from
// the callback stops the reading without an error, so a capped read is still a success.
EngineResult<Docs> cursor_docs(StatementRun& x, const bson_t& cmd) {
  const std::uint64_t cap = x.options.row_cap();
  Docs out;
  auto read = mongo_cursor_docs(x.client, x.clients, x.db, cmd, [&out, cap](const bson_t* d) {
    // The check comes before the append, so only a document beyond the cap sets the flag. With a
    // cap of 100, exactly 100 documents are complete, while 101 keep 100 and set truncated.
    if (out.docs.size() >= cap) {
      out.truncated = true;
      return false;
    }
    // The pointer views the cursor's bytes and is good only during this call, so the document is
    // converted at once.
    out.docs.push_back(bson_document_to_json(*d));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// The value sent as maxTimeMS. For a text of several statements mongo_execute has already lowered
// the limit to the time that is left.
std::int64_t max_time_ms(const RunOptions& o) { return o.time_limit().count(); }

QueryResult docs_result(const MongoStatement& st, bool write, Docs docs, Clock::time_point t) {
  auto r = QueryResult::from_docs(st.text, write, std::move(docs.docs), 0);
  r.truncated = docs.truncated;
  // Measured after from_docs, so the reported time includes building the result; the 0 passed
  // above is only a placeholder.
  r.elapsed_ms = elapsed_since(t);
  return r;
}

QueryResult reply_result(const MongoStatement& st, bool write, const Reply& reply,
                         Clock::time_point t) {
  return QueryResult::from_docs(st.text, write, {bson_document_to_json(reply.doc)},
                                elapsed_since(t));
}

// For answers that are plain text, such as a database name or `true`. Columns, rows and documents
// stay at their defaults, and run_create_index adds its documents afterwards.
QueryResult text_result(const MongoStatement& st, bool write, std::string text,
                        Clock::time_point t) {
  QueryResult r;
  r.statement = st.text;
  r.write = write;
  r.text = std::move(text);
  r.elapsed_ms = elapsed_since(t);
  return r;
}

// ---- finds ----

// The count a find's filter gives, with its skip and limit when `applied`.
EngineResult<std::uint64_t> count_matching(StatementRun& x, const std::string& coll,
                                           const BsonValue& filter,
                                           std::optional<std::int64_t> skip,
                                           std::optional<std::int64_t> limit, std::int64_t max_ms) {
  Doc cmd;
  // The server takes the command's name from the first key, so this append has to stay ahead of
  // the others. The same holds for each command built in this file.
  BSON_APPEND_UTF8(cmd.get(), "count", coll.c_str());
  put(cmd.get(), "query", filter);
  // A skip of zero or less is left out, as it would skip nothing.
  if (skip && *skip > 0) BSON_APPEND_INT64(cmd.get(), "skip", *skip);
  // A limit of 0 means no limit and is left out. A negative limit is the shell's way to ask for a
  // single batch, so its size counts: -5 counts at most 5 documents.
  if (limit && *limit != 0) BSON_APPEND_INT64(cmd.get(), "limit", std::abs(*limit));
  BSON_APPEND_INT64(cmd.get(), "maxTimeMS", max_ms);
  Reply reply;
  if (auto ok = command(x, cmd.ref(), reply); !ok) return std::unexpected(ok.error());
  // A reply without a readable `n` counts as 0 rather than as an error.
  return doc_u64_field(reply.doc, "n");
}

// ---- writes ----

// A document to insert, with an _id of our own when it has none, so that
// the result can name it.
BsonValue with_id(const BsonValue& doc, bson_value_t& id_out) {
  bson_iter_t it;
  if (const bson_value_t* id = member(doc, "_id", it)) {
    // bson_value_copy allocates for strings, documents and the like, so the caller must call
    // bson_value_destroy on `id_out` after either way through this function.
    bson_value_copy(id, &id_out);
    return doc;
  }
  bson_t* out = bson_new();
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  // The new _id goes in front of the other members, which is also where the server stores it.
  BSON_APPEND_OID(out, "_id", &oid);
  put_members(out, doc);
  id_out.value_type = BSON_TYPE_OID;
  bson_oid_copy(&oid, &id_out.value.v_oid);
  // The finished document is handed over to the returned value, so there is no bson_destroy for
  // `out` here.
  return BsonValue::adopt_document(out);
}

// Builds one insert command from one document or an array of them. The ids are collected while the
// documents are appended, because the server's reply holds only a count and the result has to name
// them.
EngineResult<QueryResult> run_insert(StatementRun& x, const MongoStatement& st,
                                     const MongoStatement::CollectionOp& op, Clock::time_point t) {
  std::vector<BsonValue> docs;
  const BsonValue* first = op.args.empty() ? nullptr : &op.args[0];
  // `insert` takes either form and counts as many only when given an array. The flag also decides
  // whether the result says insertedIds or insertedId.
  const bool many =
      op.operation == "insertMany" || (op.operation == "insert" && first && first->is_array());
  if (!first) return engine_fail(EngineError::parse(op.operation + " needs a document"));
  if (many) {
    // Only insertMany can fail here: `insert` with a single document has `many` false already.
    if (!first->is_array()) {
      return engine_fail(EngineError::parse("documents must be an array, got " +
                                            std::string(bson_type_alias(first->type()))));
    }
    BsonView view(*first);
    bson_iter_t it;
    bson_iter_init(&it, view.get());
    while (bson_iter_next(&it)) docs.push_back(BsonValue::copy_of(*bson_iter_value(&it)));
  } else {
    docs.push_back(*first);
  }
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "insert", op.collection.c_str());
  bson_t arr;
  // Until the matching end call `arr` writes into the command's own buffer, so nothing may be
  // appended to `cmd` itself in between.
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "documents", &arr);
  Json ids = Json::array();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i].is_document()) {
      // The child array is closed before leaving, so that the command is a whole document again
      // when it is destroyed.
      bson_append_array_end(cmd.get(), &arr);
      return engine_fail(EngineError::parse("document must be a document, got " +
                                            std::string(bson_type_alias(docs[i].type()))));
    }
    bson_value_t id{};
    BsonValue d = with_id(docs[i], id);
    // BSON arrays are documents whose keys are the positions as text: "0", "1", "2".
    const std::string key = std::to_string(i);
    put(&arr, key.c_str(), d);
    // The id is turned into JSON before the next line frees it.
    ids.push_back(bson_to_json(id));
    bson_value_destroy(&id);
  }
  bson_append_array_end(cmd.get(), &arr);
  if (op.args.size() > 1) {
    // Only `ordered` is passed on from the options. When it is false, the server goes on with the
    // remaining documents after one has failed.
    bson_iter_t it;
    if (const bson_value_t* ordered = member(op.args[1], "ordered", it))
      put(cmd.get(), "ordered", *ordered);
  }
  Reply reply;
  if (auto ok = command(x, cmd.ref(), reply); !ok) return std::unexpected(ok.error());
  // The affected count is the server's own `n`, not the number of documents sent.
  const std::uint64_t n = doc_u64_field(reply.doc, "n");
  Json doc = many ? Json{{"acknowledged", true}, {"insertedIds", ids}}
                  : Json{{"acknowledged", true}, {"insertedId", ids[0]}};
  auto r = QueryResult::from_docs(st.text, true, {std::move(doc)}, elapsed_since(t));
  r.affected = n;
  return r;
}

EngineResult<QueryResult> run_update(StatementRun& x, const MongoStatement& st,
                                     const MongoStatement::CollectionOp& op, Clock::time_point t) {
  Doc cmd;
  if (auto built = update_command(op, cmd.get()); !built) return std::unexpected(built.error());
  Reply reply;
  if (auto ok = command(x, cmd.ref(), reply); !ok) return std::unexpected(ok.error());
  // In an update reply `n` counts the matched documents and also one that an upsert inserted;
  // nModified counts only documents that really changed.
  const std::uint64_t matched = doc_u64_field(reply.doc, "n");
  const std::uint64_t modified = doc_u64_field(reply.doc, "nModified");
  Json doc{{"acknowledged", true}, {"matchedCount", matched}, {"modifiedCount", modified}};
  bson_iter_t it, up;
  // The server adds `upserted` only when an upsert inserted something. Each check guards the next,
  // so a missing or empty array leaves the plain counts as they are.
  if (bson_iter_init_find(&it, &reply.doc, "upserted") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &up) && bson_iter_next(&up) && BSON_ITER_HOLDS_DOCUMENT(&up)) {
    bson_iter_t id;
    if (bson_iter_recurse(&up, &id) && bson_iter_find(&id, "_id")) {
      doc["upsertedId"] = bson_to_json(*bson_iter_value(&id));
      // The inserted document is taken out of the matches again: an upsert that found nothing has
      // n 1 and reports matchedCount 0. The comparison keeps the unsigned value from wrapping
      // below zero.
      doc["matchedCount"] = matched > 0 ? matched - 1 : 0;
    }
  }
  auto r = QueryResult::from_docs(st.text, true, {std::move(doc)}, elapsed_since(t));
  r.affected = modified;
  return r;
}

EngineResult<QueryResult> run_delete(StatementRun& x, const MongoStatement& st,
                                     const MongoStatement::CollectionOp& op, Clock::time_point t) {
  Doc cmd;
  if (auto built = delete_command(op, cmd.get()); !built) return std::unexpected(built.error());
  Reply reply;
  if (auto ok = command(x, cmd.ref(), reply); !ok) return std::unexpected(ok.error());
  // A filter that matches nothing is a success with a count of 0.
  const std::uint64_t n = doc_u64_field(reply.doc, "n");
  auto r = QueryResult::from_docs(
      st.text, true, {Json{{"acknowledged", true}, {"deletedCount", n}}}, elapsed_since(t));
  r.affected = n;
  return r;
}

EngineResult<QueryResult> run_find_and_modify(StatementRun& x, const MongoStatement& st,
                                              const MongoStatement::CollectionOp& op,
                                              Clock::time_point t) {
  Doc cmd;
  if (auto built = find_and_modify_command(op, cmd.get()); !built) {
    return std::unexpected(built.error());
  }
  Reply reply;
  if (auto ok = command(x, cmd.ref(), reply); !ok) return std::unexpected(ok.error());
  // Stays null when the server found no document, and the result then holds a single null.
  Json value = nullptr;
  bson_iter_t v;
  if (bson_iter_init_find(&v, &reply.doc, "value")) value = bson_to_json(*bson_iter_value(&v));
  bson_iter_t le, n;
  std::uint64_t touched = 0;
  if (bson_iter_init_find(&le, &reply.doc, "lastErrorObject") && BSON_ITER_HOLDS_DOCUMENT(&le) &&
      bson_iter_recurse(&le, &n) && bson_iter_find(&n, "n")) {
    // bson_iter_as_int64 accepts the different number types the server may use. Clamping at 0
    // comes before the cast, since a negative number would turn into a huge unsigned one.
    touched = static_cast<std::uint64_t>(std::max<std::int64_t>(0, bson_iter_as_int64(&n)));
  }
  auto r = QueryResult::from_docs(st.text, true, {std::move(value)}, elapsed_since(t));
  r.affected = touched;
  return r;
}

// Sends one createIndexes command for both methods. createIndex wraps its key document in a list
// of one, so the loop below serves both, and the options document is copied into each index entry.
EngineResult<QueryResult> run_create_index(StatementRun& x, const MongoStatement& st,
                                           const MongoStatement::CollectionOp& op,
                                           Clock::time_point t) {
  std::vector<BsonValue> keys;
  if (op.operation == "createIndexes") {
    if (op.args.empty() || !op.args[0].is_array()) {
      return engine_fail(EngineError::parse("createIndexes needs an array of key documents"));
    }
    BsonView view(op.args[0]);
    bson_iter_t it;
    bson_iter_init(&it, view.get());
    while (bson_iter_next(&it)) keys.push_back(BsonValue::copy_of(*bson_iter_value(&it)));
  } else {
    auto k = arg_document(op.args, 0, "keys");
    if (!k) return std::unexpected(k.error());
    keys.push_back(std::move(*k));
  }
  auto opts = arg_document(op.args, 1, "options");
  if (!opts) return std::unexpected(opts.error());
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "createIndexes", op.collection.c_str());
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &arr);
  Json names = Json::array();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].is_document()) {
      bson_append_array_end(cmd.get(), &arr);
      return engine_fail(EngineError::parse("keys must be a document, got " +
                                            std::string(bson_type_alias(keys[i].type()))));
    }
    bson_t entry;
    const std::string key = std::to_string(i);
    BSON_APPEND_DOCUMENT_BEGIN(&arr, key.c_str(), &entry);
    put(&entry, "key", keys[i]);
    bson_iter_t it;
    std::string name;
    // A name from the options is used only for a single index, since two indexes cannot share one.
    // For the keys {a: 1} and {b: -1} the names are `a_1` and `b_-1`, whatever the options say.
    if (const bson_value_t* n = member(*opts, "name", it);
        n && n->value_type == BSON_TYPE_UTF8 && keys.size() == 1) {
      name = n->value.v_utf8.str;
    } else {
      BsonView view(keys[i]);
      name = default_index_name(*view.get());
    }
    BSON_APPEND_UTF8(&entry, "name", name.c_str());
    // `name` is left out of the copy because it was just written; otherwise the entry would hold
    // the key twice.
    put_members(&entry, *opts, {"name"});
    bson_append_document_end(&arr, &entry);
    names.push_back(name);
  }
  bson_append_array_end(cmd.get(), &arr);
  Reply reply;
  if (auto ok = command(x, cmd.ref(), reply); !ok) return std::unexpected(ok.error());
  // A single index answers its bare name, several answer a JSON array of names. The server's own
  // reply goes into the documents.
  auto r = text_result(st, true, names.size() == 1 ? names[0].get<std::string>() : names.dump(), t);
  r.docs = std::vector<Json>{bson_document_to_json(reply.doc)};
  return r;
}

// bulkWrite([{insertOne: {document}}, {updateOne: {filter, update}}, ...],
// {ordered}) through the driver's bulk operation.
EngineResult<QueryResult> run_bulk_write(StatementRun& x, const MongoStatement& st,
                                         const MongoStatement::CollectionOp& op,
                                         Clock::time_point t) {
  if (op.args.empty() || !op.args[0].is_array()) {
    return engine_fail(EngineError::parse("bulkWrite needs an array of operations"));
  }
  auto opts = arg_document(op.args, 1, "options");
  if (!opts) return std::unexpected(opts.error());
  Doc bulk_opts;
  bson_iter_t oi;
  if (const bson_value_t* ordered = member(*opts, "ordered", oi)) {
    // Any value is reduced to a boolean by truthy, so the driver receives a real bool whatever the
    // text wrote.
    BSON_APPEND_BOOL(bulk_opts.get(), "ordered", truthy(*ordered));
  }
  mongoc_collection_t* coll =
      mongoc_client_get_collection(x.client, x.db.c_str(), op.collection.c_str());
  mongoc_bulk_operation_t* bulk =
      mongoc_collection_create_bulk_operation_with_opts(coll, bulk_opts.get());
  // The collection and the bulk operation are plain driver handles without an owner object. From
  // here on each return has to call release first, exactly once.
  auto release = [&] {
    mongoc_bulk_operation_destroy(bulk);
    mongoc_collection_destroy(coll);
  };
  BsonView list(op.args[0]);
  bson_iter_t it;
  bson_iter_init(&it, list.get());
  bson_error_t error{};
  std::size_t n = 0;
  // This loop only queues operations inside the driver; nothing is sent before the execute call. A
  // malformed third entry therefore fails the whole statement before the first one has been
  // written.
  while (bson_iter_next(&it)) {
    const BsonValue entry = BsonValue::copy_of(*bson_iter_value(&it));
    BsonView ev(entry);
    bson_iter_t kind;
    // The first member of an entry names the operation and must hold a document, as in {insertOne:
    // {document: {...}}}. Further members of the entry are not looked at.
    if (!entry.is_document() || !bson_iter_init(&kind, ev.get()) || !bson_iter_next(&kind) ||
        !BSON_ITER_HOLDS_DOCUMENT(&kind)) {
      release();
      // `n` counts the entries accepted so far, so n + 1 is the position of this one, counted from
      // 1.
      return engine_fail(EngineError::parse("bulkWrite operation " + std::to_string(n + 1) +
                                            " must be a document like {insertOne: {...}}"));
    }
    const std::string name = bson_iter_key(&kind);
    const BsonValue body = BsonValue::copy_of(*bson_iter_value(&kind));
    auto field = [&body](const char* key) {
      bson_iter_t f;
      const bson_value_t* v = member(body, key, f);
      return v ? BsonValue::copy_of(*v) : BsonValue::adopt_document(bson_new());
    };
    Doc one_opts;
    // These four members are the ones carried over to the driver, for updates, replacements and
    // deletes. Inserts pass no options and leave `one_opts` unused.
    for (const char* key : {"upsert", "arrayFilters", "hint", "collation"}) {
      bson_iter_t f;
      if (const bson_value_t* v = member(body, key, f)) put(one_opts.get(), key, *v);
    }
    bool ok = false;
    if (name == "insertOne") {
      bson_value_t id{};
      BsonValue doc = with_id(field("document"), id);
      // The result of a bulk write lists only counts, so the id is dropped, but the copy made by
      // with_id still has to be freed.
      bson_value_destroy(&id);
      BsonView dv(doc);
      ok = mongoc_bulk_operation_insert_with_opts(bulk, dv.get(), nullptr, &error);
    } else if (name == "updateOne" || name == "updateMany" || name == "replaceOne") {
      const BsonValue filter = field("filter");
      // replaceOne keeps its new document under another key than the two updates do.
      const BsonValue update = field(name == "replaceOne" ? "replacement" : "update");
      BsonView fv(filter), uv(update);
      ok = name == "updateOne" ? mongoc_bulk_operation_update_one_with_opts(
                                     bulk, fv.get(), uv.get(), one_opts.get(), &error)
           : name == "updateMany" ? mongoc_bulk_operation_update_many_with_opts(
                                        bulk, fv.get(), uv.get(), one_opts.get(), &error)
                                  : mongoc_bulk_operation_replace_one_with_opts(
                                        bulk, fv.get(), uv.get(), one_opts.get(), &error);
    } else if (name == "deleteOne" || name == "deleteMany") {
      const BsonValue filter = field("filter");
      BsonView fv(filter);
      ok =
          name == "deleteOne"
              ? mongoc_bulk_operation_remove_one_with_opts(bulk, fv.get(), one_opts.get(), &error)
              : mongoc_bulk_operation_remove_many_with_opts(bulk, fv.get(), one_opts.get(), &error);
    } else {
      release();
      return engine_fail(EngineError::parse("bulkWrite does not know " + name));
    }
    if (!ok) {
      release();
      // The driver checks the shape of an operation while queueing it. A refusal at this stage
      // concerns the text and not the server, hence a parse error.
      return engine_fail(EngineError::parse(error.message));
    }
    ++n;
  }
  // An empty list is answered here with a clear message, before the driver is asked to execute an
  // empty bulk.
  if (n == 0) {
    release();
    return engine_fail(EngineError::parse("bulkWrite needs at least one operation"));
  }
  Reply reply;
  // As in `command`, the driver sets up the reply itself, so the initial document is destroyed
  // first.
  bson_destroy(&reply.doc);
  const bool ran = mongoc_bulk_operation_execute(bulk, &reply.doc, &error) != 0;
  // The reply is a document of its own, so the handles can go before it is read; releasing here
  // covers all the returns below.
  release();
  // Looked at before `ran`, because execute also reports failure when a single write was refused.
  // The reply then holds that write's own message and code.
  if (auto w = mongo_write_error(reply.doc)) return engine_fail(std::move(*w));
  if (!ran) return engine_fail(mongo_error(error, &reply.doc, x.clients.set_name()));
  const std::uint64_t inserted = doc_u64_field(reply.doc, "nInserted");
  const std::uint64_t matched = doc_u64_field(reply.doc, "nMatched");
  const std::uint64_t modified = doc_u64_field(reply.doc, "nModified");
  const std::uint64_t deleted = doc_u64_field(reply.doc, "nRemoved");
  const std::uint64_t upserted = doc_u64_field(reply.doc, "nUpserted");
  Json doc{{"acknowledged", true},      {"insertedCount", inserted}, {"matchedCount", matched},
           {"modifiedCount", modified}, {"deletedCount", deleted},   {"upsertedCount", upserted}};
  auto r = QueryResult::from_docs(st.text, true, {std::move(doc)}, elapsed_since(t));
  // Matched documents are left out because a match alone changes nothing. One insert, three
  // modified documents and one upsert make 5.
  r.affected = inserted + modified + deleted + upserted;
  return r;
}

// A command whose reply is the result, run in the statement's database.
EngineResult<QueryResult> run_reply(StatementRun& x, const MongoStatement& st, bool write,
                                    const bson_t& cmd, Clock::time_point t,
                                    const std::string* db = nullptr) {
  Reply reply;
  // A null `db` means the statement's own database. Callers pass a pointer to "admin" for commands
  // the server accepts only there.
  auto ok = db ? command(x, cmd, reply, *db) : command(x, cmd, reply);
  if (!ok) return std::unexpected(ok.error());
  return reply_result(st, write, reply, t);
}

// The steps of the collection operations. Each takes the statement, the
// operation, whether the statement writes and when the run started.
using CollectionOp = MongoStatement::CollectionOp;

// find and findOne, with the terminal a cursor chain ends in.
EngineResult<QueryResult> run_find(StatementRun& x, const MongoStatement& st,
                                   const CollectionOp& op, bool, Clock::time_point t) {
  const std::string& opn = op.operation;
  auto f = find_shape(op);
  if (!f) return std::unexpected(f.error());
  // In the shell count ignores skip and limit, while size and itcount apply them. For 50 matches
  // with skip 10 and limit 20, count gives 50 and the other two give 20. The server does the
  // counting, so no documents are fetched.
  if (f->terminal == "count" || f->terminal == "size" || f->terminal == "itcount") {
    const bool applied = f->terminal != "count";
    auto n = count_matching(x, op.collection, f->filter, applied ? f->skip : std::nullopt,
                            applied ? f->limit : std::nullopt, max_time_ms(x.options));
    if (!n) return std::unexpected(n.error());
    return count_result(st.text, *n, elapsed_since(t));
  }
  std::optional<std::int64_t> limit = f->limit;
  std::optional<std::uint64_t> limited;
  if (opn == "findOne") {
    // One document in a single batch, by the convention of negative limits. It replaces a limit
    // from the text.
    limit = -1;
  } else if (!limit && x.options.auto_limit) {
    limit = static_cast<std::int64_t>(*x.options.auto_limit);
    limited = *x.options.auto_limit;
  }
  Doc cmd;
  // A time limit written in the statement wins over the run's.
  find_command(cmd.get(), op.collection, *f, limit, f->max_time.value_or(max_time_ms(x.options)));
  auto docs = cursor_docs(x, cmd.ref());
  if (!docs) return std::unexpected(docs.error());
  if (opn == "findOne") {
    // findOne without a match answers a single null instead of an empty list.
    Json one = docs->docs.empty() ? Json(nullptr) : std::move(docs->docs[0]);
    return QueryResult::from_docs(st.text, false, {std::move(one)}, elapsed_since(t));
  }
  auto r = docs_result(st, false, std::move(*docs), t);
  r.limited = limited;
  return r;
}

EngineResult<QueryResult> run_aggregate(StatementRun& x, const MongoStatement& st,
                                        const CollectionOp& op, bool write, Clock::time_point t) {
  Doc cmd;
  if (auto built = aggregate_command(op, cmd.get()); !built) return std::unexpected(built.error());
  // A pipeline that writes ($out, $merge) runs without the reads' limit.
  if (!write) BSON_APPEND_INT64(cmd.get(), "maxTimeMS", max_time_ms(x.options));
  // A pipeline ending in $out or $merge answers with an empty cursor, so the same reading serves
  // writing pipelines too.
  auto docs = cursor_docs(x, cmd.ref());
  if (!docs) return std::unexpected(docs.error());
  return docs_result(st, write, std::move(*docs), t);
}

// countDocuments and count.
EngineResult<QueryResult> run_count(StatementRun& x, const MongoStatement& st,
                                    const CollectionOp& op, bool, Clock::time_point t) {
  auto filter = arg_document(op.args, 0, "filter");
  if (!filter) return std::unexpected(filter.error());
  auto opts = arg_document(op.args, 1, "options");
  if (!opts) return std::unexpected(opts.error());
  // Two iterators are needed because a BSON value read through an iterator lives inside it;
  // sharing one would let the second lookup overwrite the first value.
  bson_iter_t a, b;
  const bson_value_t* skip = member(*opts, "skip", a);
  const bson_value_t* limit = member(*opts, "limit", b);
  // A skip or limit that as_i64 cannot read is treated as absent.
  auto n = count_matching(x, op.collection, *filter, skip ? as_i64(*skip) : std::nullopt,
                          limit ? as_i64(*limit) : std::nullopt, max_time_ms(x.options));
  if (!n) return std::unexpected(n.error());
  return count_result(st.text, *n, elapsed_since(t));
}

EngineResult<QueryResult> run_estimated_count(StatementRun& x, const MongoStatement& st,
                                              const CollectionOp& op, bool, Clock::time_point t) {
  mongoc_collection_t* c =
      mongoc_client_get_collection(x.client, x.db.c_str(), op.collection.c_str());
  bson_error_t error{};
  Reply reply;
  bson_destroy(&reply.doc);
  // The driver takes this number from the collection's metadata, so there is no filter. It answers
  // -1 on failure, which has to be tested before the cast to unsigned.
  const std::int64_t n =
      mongoc_collection_estimated_document_count(c, nullptr, nullptr, &reply.doc, &error);
  mongoc_collection_destroy(c);
  if (n < 0) return engine_fail(mongo_error(error, &reply.doc, x.clients.set_name()));
  return count_result(st.text, static_cast<std::uint64_t>(n), elapsed_since(t));
}

// distinct answers with one array inside a plain reply and not with a cursor, so the row cap is
// applied while the array is copied.
EngineResult<QueryResult> run_distinct(StatementRun& x, const MongoStatement& st,
                                       const CollectionOp& op, bool, Clock::time_point t) {
  Doc cmd;
  if (auto built = distinct_command(op, cmd.get()); !built) return std::unexpected(built.error());
  BSON_APPEND_INT64(cmd.get(), "maxTimeMS", max_time_ms(x.options));
  Reply reply;
  if (auto ok = command(x, cmd.ref(), reply); !ok) return std::unexpected(ok.error());
  Docs docs;
  bson_iter_t it, el;
  if (bson_iter_init_find(&it, &reply.doc, "values") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &el)) {
    while (bson_iter_next(&el)) {
      // Same rule as in cursor_docs: the flag is set only when there is a value beyond the cap.
      if (docs.docs.size() >= x.options.row_cap()) {
        docs.truncated = true;
        break;
      }
      docs.docs.push_back(bson_to_json(*bson_iter_value(&el)));
    }
  }
  return docs_result(st, false, std::move(docs), t);
}

// dropIndex and dropIndexes; the latter without an argument drops them all.
EngineResult<QueryResult> run_drop_indexes(StatementRun& x, const MongoStatement& st,
                                           const CollectionOp& op, bool, Clock::time_point t) {
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "dropIndexes", op.collection.c_str());
  // An explicit null counts as no argument. dropIndex refuses that, so a forgotten name cannot
  // turn into the `*` below.
  if (op.args.empty() || op.args[0].type() == BSON_TYPE_NULL) {
    if (op.operation == "dropIndex")
      return engine_fail(EngineError::parse("dropIndex needs an index name or key document"));
    BSON_APPEND_UTF8(cmd.get(), "index", "*");
  } else {
    // Passed on as it was written: the server accepts an index name as well as a key document.
    put(cmd.get(), "index", op.args[0]);
  }
  return run_reply(x, st, true, cmd.ref(), t);
}

EngineResult<QueryResult> run_get_indexes(StatementRun& x, const MongoStatement& st,
                                          const CollectionOp& op, bool, Clock::time_point t) {
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "listIndexes", op.collection.c_str());
  // listIndexes answers a cursor with one document per index, and each becomes one document of the
  // result.
  auto docs = cursor_docs(x, cmd.ref());
  if (!docs) return std::unexpected(docs.error());
  return docs_result(st, false, std::move(*docs), t);
}

EngineResult<QueryResult> run_drop(StatementRun& x, const MongoStatement& st,
                                   const CollectionOp& op, bool, Clock::time_point t) {
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "drop", op.collection.c_str());
  Reply reply;
  // This depends on mongo_error appending the server's codeName to the message, as in `ns not
  // found (NamespaceNotFound)`. Changing that text there would turn the `false` answer into an
  // error.
  if (auto ok = command(x, cmd.ref(), reply); !ok) {
    // Dropping what is not there answers false, as the shell does.
    if (ok.error().message.find("NamespaceNotFound") != std::string::npos) {
      return text_result(st, true, "false", t);
    }
    return std::unexpected(ok.error());
  }
  return text_result(st, true, "true", t);
}

EngineResult<QueryResult> run_stats(StatementRun& x, const MongoStatement& st,
                                    const CollectionOp& op, bool, Clock::time_point t) {
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "collStats", op.collection.c_str());
  return run_reply(x, st, false, cmd.ref(), t);
}

EngineResult<QueryResult> run_rename(StatementRun& x, const MongoStatement& st,
                                     const CollectionOp& op, bool, Clock::time_point t) {
  if (op.args.empty() || !op.args[0].is_string()) {
    return engine_fail(EngineError::parse("renameCollection needs the new name"));
  }
  Doc cmd;
  // The command wants full namespaces on both sides: renaming `orders` to `old` in `shop` sends
  // `shop.orders` and `shop.old`. The new name is thus always placed in the statement's own
  // database.
  const std::string from = x.db + "." + op.collection;
  const std::string to = x.db + "." + std::string(op.args[0].string_view());
  BSON_APPEND_UTF8(cmd.get(), "renameCollection", from.c_str());
  BSON_APPEND_UTF8(cmd.get(), "to", to.c_str());
  // Left out without a second argument, and the server then refuses to replace an existing
  // collection.
  if (op.args.size() > 1) BSON_APPEND_BOOL(cmd.get(), "dropTarget", truthy(op.args[1].raw()));
  // The server takes renameCollection only in the admin database.
  static const std::string admin = "admin";
  return run_reply(x, st, true, cmd.ref(), t, &admin);
}

EngineResult<QueryResult> run_get_search_indexes(StatementRun& x, const MongoStatement& st,
                                                 const CollectionOp& op, bool,
                                                 Clock::time_point t) {
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "aggregate", op.collection.c_str());
  // The nested documents share the command's buffer, so they are closed in the reverse of the
  // order they were opened in. The result is the pipeline [{$listSearchIndexes: {}}], with a name
  // inside when one was given.
  bson_t p, s, inner, cursor;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "pipeline", &p);
  BSON_APPEND_DOCUMENT_BEGIN(&p, "0", &s);
  BSON_APPEND_DOCUMENT_BEGIN(&s, "$listSearchIndexes", &inner);
  if (!op.args.empty() && op.args[0].is_string()) put(&inner, "name", op.args[0]);
  bson_append_document_end(&s, &inner);
  bson_append_document_end(&p, &s);
  bson_append_array_end(cmd.get(), &p);
  // The server requires a cursor member in an aggregate command, even an empty one.
  BSON_APPEND_DOCUMENT_BEGIN(cmd.get(), "cursor", &cursor);
  bson_append_document_end(cmd.get(), &cursor);
  auto docs = cursor_docs(x, cmd.ref());
  if (!docs) return std::unexpected(docs.error());
  return docs_result(st, false, std::move(*docs), t);
}

// createSearchIndex (one definition, its name first if given) and
// createSearchIndexes (an array of them).
EngineResult<QueryResult> run_create_search_indexes(StatementRun& x, const MongoStatement& st,
                                                    const CollectionOp& op, bool,
                                                    Clock::time_point t) {
  const std::string& opn = op.operation;
  Doc cmd;
  BSON_APPEND_UTF8(cmd.get(), "createSearchIndexes", op.collection.c_str());
  if (op.args.empty()) return engine_fail(EngineError::parse(opn + " needs an index definition"));
  if (opn == "createSearchIndexes") {
    if (!op.args[0].is_array())
      return engine_fail(EngineError::parse("createSearchIndexes needs an array"));
    // The array goes out as written; its entries are checked by the server and not here.
    put(cmd.get(), "indexes", op.args[0]);
  } else {
    bson_t arr, entry;
    BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &arr);
    BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &entry);
    if (op.args.size() > 1 && op.args[0].is_string()) {
      put(&entry, "name", op.args[0]);
      put(&entry, "definition", op.args[1]);
    } else {
      put(&entry, "definition", op.args[0]);
    }
    bson_append_document_end(&arr, &entry);
    bson_append_array_end(cmd.get(), &arr);
  }
  return run_reply(x, st, true, cmd.ref(), t);
}

// updateSearchIndex and dropSearchIndex: the command is named as the method.
EngineResult<QueryResult> run_change_search_index(StatementRun& x, const MongoStatement& st,
                                                  const CollectionOp& op, bool,
                                                  Clock::time_point t) {
  const std::string& opn = op.operation;
  if (op.args.empty() || !op.args[0].is_string()) {
    return engine_fail(EngineError::parse(opn + " needs the index name"));
  }
  Doc cmd;
  // Using the method's name as the command works because kCollectionMethods routes only these two
  // names here, and both are also names of server commands.
  BSON_APPEND_UTF8(cmd.get(), opn.c_str(), op.collection.c_str());
  put(cmd.get(), "name", op.args[0]);
  if (opn == "updateSearchIndex") {
    if (op.args.size() < 2)
      return engine_fail(EngineError::parse("updateSearchIndex needs a definition"));
    put(cmd.get(), "definition", op.args[1]);
  }
  return run_reply(x, st, true, cmd.ref(), t);
}

// The write steps above take no `write`: they always write.
template <EngineResult<QueryResult> (*Step)(StatementRun&, const MongoStatement&,
                                            const CollectionOp&, Clock::time_point)>
EngineResult<QueryResult> writing(StatementRun& x, const MongoStatement& st, const CollectionOp& op,
                                  bool, Clock::time_point t) {
  // The step is a template argument, so each instance is an ordinary function with the signature
  // of CollectionStep. A capturing lambda could not be stored in the table.
  return Step(x, st, op, t);
}

using CollectionStep = EngineResult<QueryResult> (*)(StatementRun&, const MongoStatement&,
                                                     const CollectionOp&, bool, Clock::time_point);

// Every collection method the shell runs, by its name.
struct CollectionMethod {
  std::string_view name;
  CollectionStep step;
};
// Names must match exactly, including case. Where several names share a step, the step reads
// op.operation again to tell them apart, so a new name needs support in its step as well as a row
// here.
constexpr CollectionMethod kCollectionMethods[] = {
    {"find", run_find},
    {"findOne", run_find},
    {"aggregate", run_aggregate},
    {"countDocuments", run_count},
    {"count", run_count},
    {"estimatedDocumentCount", run_estimated_count},
    {"distinct", run_distinct},
    {"insertOne", writing<run_insert>},
    {"insertMany", writing<run_insert>},
    {"insert", writing<run_insert>},
    {"updateOne", writing<run_update>},
    {"updateMany", writing<run_update>},
    {"update", writing<run_update>},
    {"replaceOne", writing<run_update>},
    {"deleteOne", writing<run_delete>},
    {"deleteMany", writing<run_delete>},
    {"remove", writing<run_delete>},
    {"findOneAndUpdate", writing<run_find_and_modify>},
    {"findOneAndDelete", writing<run_find_and_modify>},
    {"findOneAndReplace", writing<run_find_and_modify>},
    {"createIndex", writing<run_create_index>},
    {"createIndexes", writing<run_create_index>},
    {"bulkWrite", writing<run_bulk_write>},
    {"dropIndex", run_drop_indexes},
    {"dropIndexes", run_drop_indexes},
    {"getIndexes", run_get_indexes},
    {"drop", run_drop},
    {"stats", run_stats},
    {"renameCollection", run_rename},
    {"getSearchIndexes", run_get_search_indexes},
    {"createSearchIndex", run_create_search_indexes},
    {"createSearchIndexes", run_create_search_indexes},
    {"updateSearchIndex", run_change_search_index},
    {"dropSearchIndex", run_change_search_index},
};

EngineResult<QueryResult> run_collection_op(StatementRun& x, const MongoStatement& st,
                                            const CollectionOp& op, bool write,
                                            Clock::time_point t) {
  for (const CollectionMethod& m : kCollectionMethods)
    if (m.name == op.operation) return m.step(x, st, op, write, t);
  // Reached only when no row matched, so nothing has been sent to the server.
  return engine_fail(not_supported(op.operation + "()"));
}

// A command document given as a document, or as a name for {name: 1}.
EngineResult<BsonValue> command_arg(const MongoStatement::DbMethod& m) {
  // The string "ping" becomes {ping: 1}, the form simple server commands take.
  if (!m.args.empty() && m.args[0].is_string()) {
    bson_t* d = bson_new();
    const std::string name(m.args[0].string_view());
    BSON_APPEND_INT32(d, name.c_str(), 1);
    return BsonValue::adopt_document(d);
  }
  if (m.args.empty() || !m.args[0].is_document()) {
    return engine_fail(EngineError::parse(m.method + " needs a command document"));
  }
  return m.args[0];
}

// Compares the method's name branch by branch and ends in an unsupported error. `write` is the
// statement's verdict and is only reported in the result; createCollection and createView report
// true themselves.
EngineResult<QueryResult> run_db_method(StatementRun& x, const MongoStatement& st,
                                        const MongoStatement::DbMethod& m, bool write,
                                        Clock::time_point t) {
  const std::string& name = m.method;
  if (name == "runCommand" || name == "adminCommand") {
    auto cmd = command_arg(m);
    if (!cmd) return std::unexpected(cmd.error());
    BsonView view(*cmd);
    static const std::string admin = "admin";
    // Both methods send the given document unchanged and differ only in the database: the
    // statement's own for runCommand, `admin` for adminCommand.
    return run_reply(x, st, write, *view.get(), t, name == "adminCommand" ? &admin : nullptr);
  }
  if (name == "getCollectionNames" || name == "getCollectionInfos") {
    Doc cmd;
    BSON_APPEND_INT32(cmd.get(), "listCollections", 1);
    BSON_APPEND_BOOL(cmd.get(), "authorizedCollections", true);
    if (name == "getCollectionNames") {
      // Names alone, together with authorizedCollections, let an account without the right to list
      // the whole database see the collections it may use.
      BSON_APPEND_BOOL(cmd.get(), "nameOnly", true);
    } else {
      auto filter = arg_document(m.args, 0, "filter");
      if (!filter) return std::unexpected(filter.error());
      put(cmd.get(), "filter", *filter);
    }
    auto docs = cursor_docs(x, cmd.ref());
    if (!docs) return std::unexpected(docs.error());
    if (name == "getCollectionNames") {
      std::vector<Json> names;
      for (const auto& d : docs->docs) {
        // An entry without a name is skipped; reading a missing key from a const JSON object would
        // be undefined.
        if (d.contains("name")) names.push_back(d["name"]);
      }
      // Sorted after the row cap was applied: a truncated list is the sorted form of the first
      // names the server sent, and not the first names of the alphabet.
      std::sort(names.begin(), names.end());
      // Replaces the documents with bare names but leaves `truncated` in place for docs_result.
      docs->docs = std::move(names);
    }
    return docs_result(st, false, std::move(*docs), t);
  }
  if (name == "getName") return text_result(st, false, x.db, t);
  if (name == "version") {
    Doc cmd;
    BSON_APPEND_INT32(cmd.get(), "buildInfo", 1);
    Reply reply;
    static const std::string admin = "admin";
    if (auto ok = command(x, cmd.ref(), reply, admin); !ok) return std::unexpected(ok.error());
    bson_iter_t it;
    // The answer when the reply holds no version string.
    std::string v = "0.0";
    if (bson_iter_init_find(&it, &reply.doc, "version") && BSON_ITER_HOLDS_UTF8(&it))
      v = bson_iter_utf8(&it, nullptr);
    return text_result(st, false, v, t);
  }
  // Methods whose command takes no arguments and is sent as {command: 1}. Only `stats` has a
  // different name on the server; null means the method is none of these.
  const char* simple = name == "stats"          ? "dbStats"
                       : name == "serverStatus" ? "serverStatus"
                       : name == "hostInfo"     ? "hostInfo"
                       : name == "listCommands" ? "listCommands"
                       : name == "dropDatabase" ? "dropDatabase"
                                                : nullptr;
  if (simple) {
    Doc cmd;
    BSON_APPEND_INT32(cmd.get(), simple, 1);
    return run_reply(x, st, write, cmd.ref(), t);
  }
  if (name == "createCollection" || name == "createView") {
    if (m.args.empty() || !m.args[0].is_string()) {
      return engine_fail(EngineError::parse(name + " needs a name"));
    }
    Doc cmd;
    put(cmd.get(), "create", m.args[0]);
    // Where the options stand: second for createCollection(name, options), fourth for
    // createView(name, source, pipeline, options).
    std::size_t opts_at = 1;
    if (name == "createView") {
      if (m.args.size() < 3 || !m.args[1].is_string() || !m.args[2].is_array()) {
        return engine_fail(EngineError::parse("createView(name, source, pipeline)"));
      }
      put(cmd.get(), "viewOn", m.args[1]);
      put(cmd.get(), "pipeline", m.args[2]);
      opts_at = 3;
    }
    auto opts = arg_document(m.args, opts_at, "options");
    if (!opts) return std::unexpected(opts.error());
    // The keys the method sets itself are excluded, so the options cannot add a second `create`,
    // `viewOn` or `pipeline`.
    put_members(cmd.get(), *opts, {"create", "viewOn", "pipeline"});
    return run_reply(x, st, true, cmd.ref(), t);
  }
  return engine_fail(not_supported("db." + name + "()"));
}

// Serves `show dbs` from a single reply and the listing of collections from a cursor, each with
// its own columns.
EngineResult<QueryResult> run_show(StatementRun& x, const MongoStatement& st, bool dbs,
                                   Clock::time_point t) {
  Doc cmd;
  if (dbs) {
    BSON_APPEND_INT32(cmd.get(), "listDatabases", 1);
    Reply reply;
    static const std::string admin = "admin";
    if (auto ok = command(x, cmd.ref(), reply, admin); !ok) return std::unexpected(ok.error());
    QueryResult r;
    r.statement = st.text;
    r.columns = {Column::make("name", "string"), Column::make("sizeOnDisk", "long")};
    std::vector<Json> docs;
    bson_iter_t it, el;
    if (bson_iter_init_find(&it, &reply.doc, "databases") && bson_iter_recurse(&it, &el)) {
      while (bson_iter_next(&el)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&el)) continue;
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_document(&el, &len, &data);
        bson_t d;
        if (!bson_init_static(&d, data, len)) continue;
        Json j = bson_document_to_json(d);
        // The row is built before `j` is moved into the documents below; the other order would
        // read an emptied value.
        r.rows.push_back(
            {j.value("name", Json(nullptr)), u64_cell(doc_u64_field(d, "sizeOnDisk"))});
        docs.push_back(std::move(j));
      }
    }
    r.docs = std::move(docs);
    r.elapsed_ms = elapsed_since(t);
    return r;
  }
  BSON_APPEND_INT32(cmd.get(), "listCollections", 1);
  BSON_APPEND_BOOL(cmd.get(), "nameOnly", true);
  BSON_APPEND_BOOL(cmd.get(), "authorizedCollections", true);
  auto docs = cursor_docs(x, cmd.ref());
  if (!docs) return std::unexpected(docs.error());
  QueryResult r;
  r.statement = st.text;
  r.columns = {Column::make("name", "string")};
  std::vector<std::string> names;
  for (const auto& d : docs->docs) {
    if (d.contains("name") && d["name"].is_string()) names.push_back(d["name"].get<std::string>());
  }
  // The server gives no fixed order, so the names are sorted before rows and text are made, and
  // both list them alike.
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& n : names) {
    r.rows.push_back({Json(n)});
    // One name per line, with no line break at the end and an empty text when there are none.
    text += (text.empty() ? "" : "\n") + n;
  }
  r.text = std::move(text);
  r.elapsed_ms = elapsed_since(t);
  return r;
}

// A statement whose chain ends in .explain(): the explain command of its
// operation, the one its verdict judged; the operation itself never runs.
EngineResult<QueryResult> run_explained(StatementRun& x, const MongoStatement& st,
                                        const CollectionOp& op, const CursorCall& call, bool write,
                                        Clock::time_point t) {
  // None means a verbosity that is not known, and the statement fails before anything is sent.
  const auto verbosity = explain_verbosity(call);
  if (!verbosity) return engine_fail(EngineError::parse(".explain() with an unknown verbosity"));
  auto explain = mongo_explain_command(op, *verbosity);
  if (!explain) return std::unexpected(explain.error());
  // Beyond queryPlanner the server runs the plan: it stops at the run's limit.
  Doc cmd;
  // The finished explain command is copied into a new document so that maxTimeMS can be added
  // behind its members, with the command's name still first.
  put_members(cmd.get(), *explain);
  BSON_APPEND_INT64(cmd.get(), "maxTimeMS", max_time_ms(x.options));
  return run_reply(x, st, write, cmd.ref(), t);
}

EngineResult<QueryResult> run_blocking_statement(StatementRun& x, const MongoStatement& st) {
  // Taken once for the whole statement, so each step reports its time from the same start,
  // including the time spent building the command.
  const auto t = Clock::now();
  // The flag is used for reporting and for the aggregate's time limit. mongo_execute has made the
  // read_only check before it calls mongo_run.
  const bool write = classify_mongo_statement(st, x.options.caller).write;
  return std::visit(
      [&](const auto& k) -> EngineResult<QueryResult> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, MongoStatement::ShowDbs>) {
          return run_show(x, st, true, t);
        } else if constexpr (std::is_same_v<K, MongoStatement::ShowCollections>) {
          return run_show(x, st, false, t);
        } else if constexpr (std::is_same_v<K, MongoStatement::Use>) {
          // mongo_execute handles `use` itself, so this branch serves direct calls of mongo_run.
          // It only answers the text and changes no database for later statements.
          return text_result(st, false, "switched to db " + k.database, t);
        } else if constexpr (std::is_same_v<K, MongoStatement::DbMethod>) {
          return run_db_method(x, st, k, write, t);
        } else {
          // The remaining kind is a collection operation. The explain check must come first, or a
          // deleteMany ending in .explain() would really delete.
          if (const CursorCall* call = explain_call(k)) {
            return run_explained(x, st, k, *call, write, t);
          }
          return run_collection_op(x, st, k, write, t);
        }
      },
      st.kind);
}

// A database named by the statement holds for that statement only; `current` is left as it is.
std::string statement_db(const MongoStatement& st, const std::string& current) {
  return st.database ? *st.database : current;
}

}  // namespace

Task<EngineResult<QueryResult>> mongo_run(std::shared_ptr<MongoEngine> engine, std::string database,
                                          MongoStatement statement, RunOptions options) {
  // Copied into the work below, so the clients stay alive until it has finished, even if the
  // engine's last other owner goes away.
  auto clients = engine->clients;
  // The server's own limit should strike first and give a proper timeout reply; the grace lets
  // that reply arrive. A limit of 30 s gives a deadline of 30.5 s.
  const auto deadline = Clock::now() + options.time_limit() + kRunGrace;
  // The work holds everything by value, since it is handed over to mongo_blocking and must not
  // depend on this function's parameters.
  MongoWork<QueryResult> work = [clients, database = mongo_database_name(*engine, database),
                                 statement = std::move(statement),
                                 options](mongoc_client_t* c) -> EngineResult<QueryResult> {
    // Only references and copies for this one call; the object ends with the statement.
    StatementRun x{c, *clients, database, options};
    return run_blocking_statement(x, statement);
  };
  co_return co_await mongo_blocking<QueryResult>(clients, engine->blocking, deadline,
                                                 std::move(work));
}

// Runs the statements one after another under a single time limit and stops at the first failure.
// Earlier results are then not returned, though what those statements changed stays changed.
Task<EngineResult<std::vector<QueryResult>>> mongo_execute(std::shared_ptr<MongoEngine> engine,
                                                           std::string database, std::string text,
                                                           RunOptions options) {
  // The statements as the call read and judged them, when it did for this
  // text and these rules; else read here.
  std::shared_ptr<const MongoReading> reading;
  if (reading_of<MongoReading>(options.engine_reading, EngineKind::Mongo, text, options.caller)) {
    // The cast relies on the check above, which accepts the reading only as a MongoReading for
    // this text and this caller.
    reading = std::static_pointer_cast<const MongoReading>(options.engine_reading);
  } else {
    auto read = read_mongo_text(text, options.caller);
    if (!read) co_return std::unexpected(read.error());
    reading = std::move(*read);
  }
  if (reading->statements.empty()) co_return engine_fail(EngineError::parse("empty statement"));
  // All verdicts are checked before the first statement runs, so a find followed by a deleteOne is
  // refused as a whole.
  if (options.read_only) {
    for (std::size_t i = 0; i < reading->statements.size(); ++i) {
      // verdicts and statements have the same order and length; read_mongo_text fills them
      // together.
      const StatementVerdict& verdict = reading->verdicts[i];
      if (verdict.write) {
        co_return engine_fail(EngineError::read_only(
            verdict.reason.value_or(reading->statements[i].op_name() + " is a write")));
      }
    }
  }
  // A copy, because the reading is shared and const while the loop moves the statements out one by
  // one.
  std::vector<MongoStatement> statements = reading->statements;
  // Set once for the whole text, so ten statements share one limit instead of getting one each.
  const auto deadline = Clock::now() + options.time_limit() + kRunGrace;
  std::string current = mongo_database_name(*engine, database);
  std::vector<QueryResult> results;
  const bool numbered = statements.size() > 1;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto& st = statements[i];
    if (const auto* use = std::get_if<MongoStatement::Use>(&st.kind)) {
      // Needs no trip to the server: the name is remembered and applied to the statements that
      // follow.
      current = use->database;
      QueryResult r;
      r.statement = st.text;
      r.text = "switched to db " + use->database;
      results.push_back(std::move(r));
      continue;
    }
    if (Clock::now() >= deadline) co_return engine_fail(EngineError::timeout());
    RunOptions left = options;
    // The grace is taken off again, since the limit handed on is the server's. With a limit of 10
    // s and 4 s used, the next statement gets 6 s.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - kRunGrace - Clock::now());
    // Inside the grace period the remainder is zero or negative. It is raised to 1 because the
    // server reads a maxTimeMS of 0 as no limit, and a negative number would wrap when cast to
    // unsigned.
    left.timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, remaining.count()));
    auto r = co_await mongo_run(engine, statement_db(st, current), std::move(st), left);
    if (!r) {
      auto e = std::move(r.error());
      // Only query errors get the position, and only when there are several statements. Timeouts,
      // sign-in and connection failures concern the run as a whole and keep their text.
      if (numbered && e.kind == EngineErrorKind::Query) {
        e.message = "statement " + std::to_string(i + 1) + ": " + e.message;
      }
      co_return engine_fail(std::move(e));
    }
    results.push_back(std::move(*r));
  }
  co_return results;
}

// Parses the text and judges each statement for the given caller, without a connection. One syntax
// error fails the whole text. The result is shared and const, so a later run can use it without
// parsing again.
EngineResult<std::shared_ptr<const MongoReading>> read_mongo_text(std::string text, Caller caller) {
  auto statements = parse_mongo_shell(text);
  if (!statements) return std::unexpected(statements.error());
  // The text is moved only now, after the parser has read it.
  auto reading = std::make_shared<MongoReading>(EngineKind::Mongo, std::move(text), caller);
  std::vector<sql::ClassifiedStatement> entries;
  std::vector<std::string> reasons;
  for (const auto& st : *statements) {
    auto verdict = classify_mongo_statement(st, caller);
    entries.push_back({st.text, st.op_name(), verdict.write});
    if (verdict.reason) reasons.push_back(*verdict.reason);
    // Moved last, because the two lines above still read the verdict. Statements without a reason
    // add none, so `reasons` may be shorter than `verdicts`.
    reading->verdicts.push_back(std::move(verdict));
  }
  reading->classified = sql::summarize_classification(std::move(entries), reasons);
  // Moved after the loop, which reads these statements; the entries made there hold their own
  // copies of the text.
  reading->statements = std::move(*statements);
  return std::shared_ptr<const MongoReading>(std::move(reading));
}

EngineResult<sql::Classification> mongo_classify(std::string_view text, Caller caller) {
  auto reading = read_mongo_text(std::string(text), caller);
  if (!reading) return std::unexpected(reading.error());
  return (*reading)->classified;
}

// Asks for the plan of the first statement in the text without running it; statements after the
// first are not looked at.
Task<EngineResult<QueryResult>> mongo_explain(std::shared_ptr<MongoEngine> engine,
                                              std::string database, std::string text) {
  const auto start = Clock::now();
  auto statements = parse_mongo_shell(text);
  if (!statements) co_return std::unexpected(statements.error());
  if (statements->empty()) co_return engine_fail(EngineError::parse("empty statement"));
  MongoStatement st = std::move(statements->front());
  // Points into `st`, so `st` has to stay where it is until the command is built.
  const auto* op = std::get_if<MongoStatement::CollectionOp>(&st.kind);
  if (op == nullptr) {
    co_return engine_fail(EngineError::unsupported(
        "explain works on find / aggregate / count / distinct / update / delete"));
  }
  // The plan only, whatever verbosity the text's own .explain() names.
  auto cmd = mongo_explain_command(*op, "queryPlanner");
  if (!cmd) co_return std::unexpected(cmd.error());
  const std::string db = statement_db(st, mongo_database_name(*engine, database));
  auto clients = engine->clients;
  MongoWork<Json> work = [clients, db,
                          cmd = std::move(*cmd)](mongoc_client_t* c) -> EngineResult<Json> {
    BsonView view(cmd);
    return mongo_command_json(c, *clients, db, *view.get());
  };
  auto plan = co_await mongo_blocking<Json>(clients, engine->blocking, Clock::now() + kExplainLimit,
                                            std::move(work));
  if (!plan) co_return std::unexpected(plan.error());
  // The time counts from before the parsing and so includes the wait for a client.
  co_return QueryResult::from_docs(st.text, false, {std::move(*plan)}, elapsed_since(start));
}

// Adds up how many documents the writes of a text would touch, without running them. It follows
// `use` in the same way as mongo_execute, so each count goes to the database the write would go
// to.
Task<EngineResult<std::optional<std::uint64_t>>> mongo_estimate_write(
    std::shared_ptr<MongoEngine> engine, std::string database, std::string text,
    std::chrono::milliseconds count_limit, std::shared_ptr<const EngineReading> reading) {
  // The writes are a person's: the call's reading serves when it was made
  // on those rules.
  std::shared_ptr<const MongoReading> read;
  if (reading_of<MongoReading>(reading, EngineKind::Mongo, text, Caller::person)) {
    read = std::static_pointer_cast<const MongoReading>(reading);
  } else {
    auto fresh = read_mongo_text(text, Caller::person);
    if (!fresh) co_return std::unexpected(fresh.error());
    read = std::move(*fresh);
  }
  std::string current = mongo_database_name(*engine, database);
  // Starts empty rather than at 0: empty means that no write could be estimated, 0 that the counts
  // were made and found nothing.
  std::optional<std::uint64_t> sum;
  auto add = [&sum](std::uint64_t n) { sum = sum.value_or(0) + n; };
  for (std::size_t i = 0; i < read->statements.size(); ++i) {
    const MongoStatement& st = read->statements[i];
    if (const auto* use = std::get_if<MongoStatement::Use>(&st.kind)) {
      current = use->database;
      continue;
    }
    // Reads add nothing, as they change no documents.
    if (!read->verdicts[i].write) continue;
    const auto* op = std::get_if<MongoStatement::CollectionOp>(&st.kind);
    // An explained operation touches nothing.
    if (op == nullptr || explain_call(*op)) continue;
    const std::string db = statement_db(st, current);
    const std::string& opn = op->operation;
    if (opn == "insertOne") {
      add(1);
      continue;
    }
    if (opn == "insert" || opn == "insertMany") {
      if (op->args.empty()) continue;
      if (op->args[0].is_document()) {
        add(1);
      } else if (op->args[0].is_array()) {
        BsonView view(op->args[0]);
        // The array is a document keyed by position, so its number of keys is the number of
        // documents to insert.
        add(bson_count_keys(view.get()));
      }
      continue;
    }
    if (opn == "drop") {
      // Dropping a collection removes all its documents, so the metadata count serves. Without an
      // answer nothing is added and the loop goes on.
      if (auto n = co_await collection_count(engine, db, op->collection, false)) add(*n);
      continue;
    }
    const bool all =
        opn == "updateMany" || opn == "deleteMany" || opn == "update" || opn == "remove";
    const bool one = opn == "updateOne" || opn == "deleteOne" || opn == "replaceOne" ||
                     opn == "findOneAndUpdate" || opn == "findOneAndDelete" ||
                     opn == "findOneAndReplace";
    // Other writes, such as createIndex, add nothing to the sum.
    if (!all && !one) continue;
    auto filter = arg_document(op->args, 0, "filter");
    if (!filter) co_return std::unexpected(filter.error());
    auto clients = engine->clients;
    const std::string coll = op->collection;
    BsonValue f = std::move(*filter);
    const auto limit_ms = count_limit.count();
    MongoWork<std::uint64_t> work = [clients, db, coll, f, one,
                                     limit_ms](mongoc_client_t* c) -> EngineResult<std::uint64_t> {
      // Defaults are enough because count_matching takes its time limit as an argument and does
      // not read the run's options.
      RunOptions o;
      StatementRun x{c, *clients, db, o};
      // With 40 matching documents updateMany adds 40, while updateOne adds 1, as the limit stops
      // the count at the first match.
      return count_matching(x, coll, f, std::nullopt,
                            one ? std::optional<std::int64_t>(1) : std::nullopt, limit_ms);
    };
    // Each count gets a full count_limit of its own, plus the grace, so a text with several writes
    // can take a multiple of it.
    auto n = co_await mongo_blocking<std::uint64_t>(
        clients, engine->blocking, Clock::now() + count_limit + kRunGrace, std::move(work));
    // A count that fails or runs out of time is left out, and the sum then covers only the writes
    // that could be counted.
    if (n) add(*n);
  }
  co_return sum;
}

}  // namespace rz
