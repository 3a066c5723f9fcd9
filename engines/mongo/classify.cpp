// Read/write verdicts on MongoDB statements.
#include "engines/mongo/classify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "engines/mongo/commands.h"

namespace rz {

namespace {

// Some commands stand twice, with the capitals the server also accepts.
constexpr std::array<std::string_view, 45> kReadOnlyCommands = {"find",
                                                                "aggregate",
                                                                "count",
                                                                "distinct",
                                                                "listCollections",
                                                                "listIndexes",
                                                                "listDatabases",
                                                                "dbStats",
                                                                "dbstats",
                                                                "collStats",
                                                                "collstats",
                                                                "serverStatus",
                                                                "buildInfo",
                                                                "buildinfo",
                                                                "hello",
                                                                "isMaster",
                                                                "ismaster",
                                                                "ping",
                                                                "connectionStatus",
                                                                "getParameter",
                                                                "hostInfo",
                                                                "explain",
                                                                "getLog",
                                                                "currentOp",
                                                                "top",
                                                                "dataSize",
                                                                "listCommands",
                                                                "getCmdLineOpts",
                                                                "replSetGetStatus",
                                                                "replSetGetConfig",
                                                                "usersInfo",
                                                                "rolesInfo",
                                                                "atlasVersion",
                                                                "connPoolStats",
                                                                "features",
                                                                "whatsmyuri",
                                                                "lockInfo",
                                                                "getDefaultRWConcern",
                                                                "listSearchIndexes",
                                                                "validateDBMetadata",
                                                                "getShardMap",
                                                                "shardConnPoolStats",
                                                                "isdbgrid",
                                                                "netstat",
                                                                "profile_status"};

// runCommand and adminCommand are not listed, since their verdict depends on the command they
// carry; classify_mongo_statement handles them after this table. A method found in neither place
// is reported as a write, so adding a name here is what turns it into a read.
constexpr std::array<std::string_view, 8> kReadDbMethods = {"stats",
                                                            "getName",
                                                            "version",
                                                            "hostInfo",
                                                            "serverStatus",
                                                            "listCommands",
                                                            "getCollectionNames",
                                                            "getCollectionInfos"};

// aggregate is missing because its verdict depends on the pipeline. classify_collection_op
// consults this table after the JavaScript search and the explain check, so a listed name can
// still end as a write.
constexpr std::array<std::string_view, 9> kReadCollectionOps = {"find",
                                                                "findOne",
                                                                "count",
                                                                "countDocuments",
                                                                "estimatedDocumentCount",
                                                                "distinct",
                                                                "getIndexes",
                                                                "getSearchIndexes",
                                                                "stats"};

// Exact, case-sensitive match by linear scan. That is why kReadOnlyCommands has to carry both
// "dbStats" and "dbstats": a spelling that is not listed counts as unknown.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

constexpr std::string_view kOutOrMergeReason = "aggregate with $out / $merge writes";
constexpr std::string_view kJavaScriptReason =
    "$where / $function / $accumulator run server-side JavaScript";

// Beyond this depth a value is taken to hold what is searched for: only a
// hand-built value gets there (the reader stops at 128 levels), and the
// verdict leans to write.
constexpr std::size_t kMaxSearchDepth = 200;

// True when a key at any depth of `value` is one of `keys`.
template <std::size_t N>
bool holds_key(const bson_value_t& value, const std::array<std::string_view, N>& keys,
               std::size_t depth) {
  // Scalars have no keys. A string whose text is "$out", as in {a: "$out"}, is therefore no match;
  // the name has to stand as a key.
  if (value.value_type != BSON_TYPE_DOCUMENT && value.value_type != BSON_TYPE_ARRAY) return false;
  // The outermost value has depth 0, so this first triggers at depth 201. It also bounds the
  // recursion and with it the stack.
  if (depth > kMaxSearchDepth) return true;
  BsonView view(value);
  bson_iter_t it;
  if (!bson_iter_init(&it, view.get())) return false;
  // The keys of a BSON array are its indexes ("0", "1", ...), so names are compared in documents
  // alone, while the elements of both kinds are searched.
  const bool is_document = value.value_type == BSON_TYPE_DOCUMENT;
  while (bson_iter_next(&it)) {
    if (is_document) {
      const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      if (in(keys, key)) return true;
    }
    const bson_type_t t = bson_iter_type(&it);
    // Testing the type first spares scalars the call. For [{$facet: {a: [{$out: "c"}]}}] the
    // search goes down through the array, the stage, $facet's document and a's array to the last
    // stage, where the key $out matches.
    if ((t == BSON_TYPE_DOCUMENT || t == BSON_TYPE_ARRAY) &&
        holds_key(*bson_iter_value(&it), keys, depth + 1)) {
      return true;
    }
  }
  return false;
}

// Stage names, matched as keys by has_out_or_merge. One hit at any level makes an aggregate a
// write.
constexpr std::array<std::string_view, 2> kWritingStages = {"$out", "$merge"};
constexpr std::array<std::string_view, 3> kJavaScriptOperators = {"$where", "$function",
                                                                  "$accumulator"};

// read() leaves the reason empty and write() demands one. Building verdicts through this pair
// keeps the rule that a reason is present exactly on a write.
StatementVerdict read() { return {false, std::nullopt}; }
StatementVerdict write(std::string reason) { return {true, std::move(reason)}; }

// Lends the bytes of `doc` as a value so that holds_key can search a whole command without a copy.
// The result owns nothing: it must not be passed to bson_value_destroy or wrapped with
// BsonValue::adopt, and it is valid while `doc` lives unchanged.
bson_value_t document_value(const bson_t& doc) {
  bson_value_t v;
  std::memset(&v, 0, sizeof v);
  v.value_type = BSON_TYPE_DOCUMENT;
  // The cast is needed because bson_value_t has a non-const data pointer even for reading;
  // holds_key just reads through it.
  v.value.v_doc.data = const_cast<std::uint8_t*>(bson_get_data(&doc));
  v.value.v_doc.data_len = doc.len;
  return v;
}

// Finds the command's name in the first argument, then leaves the verdict to
// classify_mongo_command. An argument that is neither a string nor a document names no command and
// is a write.
StatementVerdict classify_run_command(const std::vector<BsonValue>& args, Caller caller) {
  if (args.empty()) return write("runCommand without a document");
  const BsonValue& first = args[0];
  if (first.is_string()) {
    // A command given as a bare string has no members, so it is judged with an empty document:
    // runCommand("ping") is a read by its name, runCommand("shutdown") a write because the table
    // lacks it.
    bson_t empty = BSON_INITIALIZER;
    return classify_mongo_command(first.string_view(), empty, caller);
  }
  if (!first.is_document()) return write("runCommand without a document");
  BsonView view(first);
  bson_iter_t it;
  // The server takes the first member's key as the command name, so member order matters: {find:
  // "a", filter: {}} is judged as find. An empty document has no first member and ends here as a
  // write.
  if (!bson_iter_init(&it, view.get()) || !bson_iter_next(&it)) return write("empty command");
  return classify_mongo_command(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)),
                                *view.get(), caller);
}

// True when the explain command asks for queryPlanner, the one verbosity
// at which the server only plans. Without a verbosity it runs the plan
// (allPlansExecution), and one named twice is not taken at its first word.
bool plans_only(const bson_t& command) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &command)) return false;
  // Counts how often verbosity occurs. A lookup with bson_iter_init_find would stop at the first
  // one and miss a second with another value, so the loop walks all members.
  int named = 0;
  bool planner = false;
  while (bson_iter_next(&it)) {
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) != "verbosity") continue;
    ++named;
    std::uint32_t len = 0;
    // A verbosity that is not a string gives a null pointer here and so cannot count as
    // queryPlanner.
    const char* v = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, &len) : nullptr;
    planner = v != nullptr && std::string_view(v, len) == "queryPlanner";
  }
  // {explain: {...}, verbosity: "queryPlanner"} gives named 1 and true. Without the member named
  // is 0, and with two of them it is 2; both give false, even if each says queryPlanner.
  return named == 1 && planner;
}

// The verdict on an explain command whose explained command (named `what`
// in reasons) got `inner`.
StatementVerdict explain_verdict(const StatementVerdict& inner, const bson_t& command,
                                 Caller caller, std::string_view what) {
  if (!inner.write) {
    // The inner verdict covers the explained command alone. Searching the whole explain document
    // also reaches members standing beside it.
    if (has_server_javascript(document_value(command))) {
      return write(std::string(kJavaScriptReason));
    }
    return read();
  }
  // Tested before the verbosity, so for a caller other than a person even queryPlanner does not
  // turn the explain of a write into a read.
  if (caller != Caller::person) {
    return write("explain of " + std::string(what) +
                 ": an agent's explain of a write waits for a person, like the write itself");
  }
  // For a person, an explain of deleteMany is a read with queryPlanner, and a write with
  // executionStats or with no verbosity at all.
  if (!plans_only(command)) return write("explain with execution statistics runs the write");
  return read();
}

// The explain command an explained statement sends, judged as sent.
StatementVerdict classify_explained(const MongoStatement::CollectionOp& op, const CursorCall& call,
                                    Caller caller) {
  // Builds the explain command with mongo_explain_command and judges that document instead of the
  // shell operation. Each step that can fail returns a write, so a statement that cannot be turned
  // into a command does not pass as a read.
  const auto verbosity = explain_verbosity(call);
  if (!verbosity) return write(".explain() with an unknown verbosity");
  auto command = mongo_explain_command(op, *verbosity);
  // Not explained, so never run: a write until a person has seen it.
  if (!command) return write(command.error().message);
  BsonView view(*command);
  bson_iter_t it, inner_it;
  // Moves `it` to the explain member and `inner_it` to the first member inside it, whose key is
  // the name of the explained command.
  if (!bson_iter_init_find(&it, view.get(), "explain") || !bson_iter_recurse(&it, &inner_it) ||
      !bson_iter_next(&inner_it)) {
    return write("explain of " + op.operation + " without a command");
  }
  // `inner` and `view` borrow bytes owned by `command`, which therefore has to outlive both.
  BsonView inner(*bson_iter_value(&it));
  const StatementVerdict verdict = classify_mongo_command(
      std::string_view(bson_iter_key(&inner_it), bson_iter_key_len(&inner_it)), *inner.get(),
      caller);
  // Takes the outer document, because verbosity stands there, and the shell's name for the
  // operation, so the reason says "explain of deleteMany" and not "explain of delete".
  return explain_verdict(verdict, *view.get(), caller, op.operation);
}

// The order of the checks matters: JavaScript first, then explain, then the read table, then
// aggregate. What is left, such as insertOne or drop, is a write.
StatementVerdict classify_collection_op(const MongoStatement::CollectionOp& op, Caller caller) {
  // Must come before the read table, or find({$where: "..."}) would be a read by its name alone.
  for (const auto& arg : op.args) {
    if (has_server_javascript(arg.raw())) return write(std::string(kJavaScriptReason));
  }
  // Has to precede the read table too: a find ending in .explain() sends an explain command and is
  // judged as that command.
  if (const CursorCall* call = explain_call(op)) return classify_explained(op, *call, caller);
  if (in(kReadCollectionOps, op.operation)) return read();
  if (op.operation == "aggregate") {
    // Goes over all arguments, not just the pipeline, so a match in the options also makes the
    // aggregate a write.
    for (const auto& arg : op.args) {
      if (has_out_or_merge(arg)) return write(std::string(kOutOrMergeReason));
    }
    return read();
  }
  return write(op.operation + " modifies data");
}

}  // namespace

// Entry point for parsed statements. Each kind goes to its own rule, and runCommand and collection
// explains meet again in classify_mongo_command, so both follow the same command rules.
StatementVerdict classify_mongo_statement(const MongoStatement& statement, Caller caller) {
  return std::visit(
      [caller](const auto& k) -> StatementVerdict {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, MongoStatement::DbMethod>) {
          if (in(kReadDbMethods, k.method)) return read();
          if (k.method == "runCommand" || k.method == "adminCommand") {
            return classify_run_command(k.args, caller);
          }
          return write("db." + k.method + "() changes the database");
        } else if constexpr (std::is_same_v<T, MongoStatement::CollectionOp>) {
          return classify_collection_op(k, caller);
        } else {
          return read();  // show dbs, show collections, use
        }
      },
      statement.kind);
}

// Calls itself for explain, once per nested explain. Other commands pass the content searches
// before their name is looked up, so a listed name does not outweigh a writing stage or
// server-side JavaScript.
StatementVerdict classify_mongo_command(std::string_view name, const bson_t& command,
                                        Caller caller) {
  bson_iter_t it;
  // An explain is judged by what it wraps. {explain: {drop: "c"}, verbosity: "queryPlanner"} gets
  // a write for drop, which explain_verdict turns into a read for a person; without the verbosity
  // it stays a write.
  if (name == "explain" && bson_iter_init_find(&it, &command, "explain") &&
      BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_t inner_it;
    if (bson_iter_recurse(&it, &inner_it) && bson_iter_next(&inner_it)) {
      const std::string_view inner_name(bson_iter_key(&inner_it), bson_iter_key_len(&inner_it));
      BsonView inner(*bson_iter_value(&it));
      return explain_verdict(classify_mongo_command(inner_name, *inner.get(), caller), command,
                             caller, inner_name);
    }
  }
  // The whole command, not only its first pipeline: a member named twice
  // is no place to hide a stage.
  if (name == "aggregate" && has_out_or_merge(document_value(command))) {
    return write(std::string(kOutOrMergeReason));
  }
  // Applies to any command name, so {find: "c", filter: {$where: "..."}} is a write although find
  // is in the table.
  if (has_server_javascript(document_value(command))) return write(std::string(kJavaScriptReason));
  // killCursors and getMore are not in kReadOnlyCommands and would be writes anyway; these two
  // lines give them a more exact reason.
  if (name == "killCursors") return write("killCursors ends cursors, other clients' among them");
  if (name == "getMore") return write("getMore moves a cursor on, another client's among them");
  if (is_read_only_mongo_command(name)) return read();
  // The fallback for names outside the table, including new server commands and unlisted
  // spellings: unknown means write.
  return write("command " + std::string(name) + " is not a known read-only command");
}

bool has_out_or_merge(const bson_value_t& value) { return holds_key(value, kWritingStages, 0); }

bool has_out_or_merge(const BsonValue& value) { return has_out_or_merge(value.raw()); }

bool has_server_javascript(const bson_value_t& value) {
  return holds_key(value, kJavaScriptOperators, 0);
}

// Judges the name alone. It is true for "find" whatever the filter holds, so a verdict on a whole
// command has to come from classify_mongo_command.
bool is_read_only_mongo_command(std::string_view name) { return in(kReadOnlyCommands, name); }

std::string MongoStatement::op_name() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ShowDbs>) {
          return "showDbs";
        } else if constexpr (std::is_same_v<T, ShowCollections>) {
          return "showCollections";
        } else if constexpr (std::is_same_v<T, Use>) {
          return "use";
        } else if constexpr (std::is_same_v<T, DbMethod>) {
          return k.method;
        } else {
          // A collection statement that ends in .explain() is named "explain", in line with its
          // verdict, which is also that of the explain command.
          return explain_call(k) ? "explain" : k.operation;
        }
      },
      kind);
}

}  // namespace rz
