// The MongoDB shell-statement parser, over the relaxed reader's cursor.
#include "engines/mongo/shell.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "engines/mongo/bson_forms.h"
#include "engines/sql/read_counts.h"

namespace rz {

// Turns the text of a query box into a list of parsed statements. parse_mongo_shell checks the
// size and hands the text to a ShellParser, whose all() loops over statements. The first word
// picks the form, and text after db goes through database_part, whose two ways of naming a
// collection meet in cursor_chain. Those methods share one cursor, so each must leave it where the
// next one expects to start, and an error reports wherever the cursor stands at that moment. The
// name tables decide which calls are accepted, and arguments become BSON as they are read.
const std::vector<std::string_view> kMongoDbMethods = {"getCollectionNames",
                                                       "getCollectionInfos",
                                                       "runCommand",
                                                       "adminCommand",
                                                       "stats",
                                                       "getName",
                                                       "version",
                                                       "createCollection",
                                                       "dropDatabase",
                                                       "serverStatus",
                                                       "hostInfo",
                                                       "listCommands",
                                                       "createView"};

// A name may stand in more than one table, and its place in the statement decides which is asked:
// db.stats() looks in the database methods, db.a.stats() looks here, and count is both an
// operation and a cursor method.
const std::vector<std::string_view> kMongoCollectionOps = {"find",
                                                           "findOne",
                                                           "countDocuments",
                                                           "count",
                                                           "estimatedDocumentCount",
                                                           "distinct",
                                                           "aggregate",
                                                           "insertOne",
                                                           "insertMany",
                                                           "insert",
                                                           "replaceOne",
                                                           "updateOne",
                                                           "updateMany",
                                                           "update",
                                                           "deleteOne",
                                                           "deleteMany",
                                                           "remove",
                                                           "createIndex",
                                                           "createIndexes",
                                                           "dropIndex",
                                                           "dropIndexes",
                                                           "getIndexes",
                                                           "drop",
                                                           "findOneAndUpdate",
                                                           "findOneAndDelete",
                                                           "findOneAndReplace",
                                                           "stats",
                                                           "renameCollection",
                                                           "bulkWrite",
                                                           "createSearchIndex",
                                                           "createSearchIndexes",
                                                           "updateSearchIndex",
                                                           "dropSearchIndex",
                                                           "getSearchIndexes"};

// Being listed here is only the first test for a chained call; cursor_chain also asks whether the
// operation gives a cursor and whether .explain() has already been written.
const std::vector<std::string_view> kMongoCursorMethods = {
    "sort",         "skip",     "limit",  "project", "projection", "hint",      "maxTimeMS",
    "batchSize",    "toArray",  "pretty", "count",   "explain",    "collation", "comment",
    "allowDiskUse", "readPref", "size",   "itcount", "map"};

namespace {

// The match is exact and case-sensitive, so "findone" is not found although "findOne" is listed.
bool listed(const std::vector<std::string_view>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

std::string char_text(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Carries an error from a result of one type to a method that returns another. The result must
// hold an error, and that error is moved out, so the caller must not read it afterwards.
template <typename T>
std::unexpected<EngineError> pass(EngineResult<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Holds the cursor for a single parse. Nothing rewinds it to the start, so a second call of all()
// would go on from where the first one stopped.
class ShellParser {
 public:
  explicit ShellParser(std::string_view text) : p_(text) {}

  EngineResult<std::vector<MongoStatement>> all() {
    std::vector<MongoStatement> out;
    while (true) {
      // This skip crosses line feeds, so blank lines and comment lines between statements vanish
      // here. Semicolons are then stepped over one by one, which is why ";;" adds no statement.
      p_.skip_blank();
      if (p_.at_end()) return out;
      if (next_is(';')) {
        step();
        continue;
      }
      const std::size_t start = p_.pos();
      auto st = statement();
      if (!st) return pass(st);
      // Only blanks within the line may be skipped here. With skip_blank the line feed would be
      // lost, and "show dbs" followed by "show collections" on the next line would fail at the
      // second "show".
      skip_line_blank();
      if (const auto c = p_.peek(); c && *c != ';' && *c != '\n') {
        return fail("unexpected '" + char_text(*c) + "' after the statement");
      }
      // The cursor now stands on a semicolon, on a line feed or at the end of the text, so the
      // terminator itself stays out of the recorded text.
      st->text = std::string(trim_space(p_.text(start, p_.pos())));
      out.push_back(std::move(*st));
    }
  }

 private:
  bool next_is(char32_t c) const { return p_.peek() == c; }
  void step() { p_.set_pos(p_.pos() + 1); }
  std::unexpected<EngineError> fail(std::string_view message) const {
    return engine_fail(p_.error_at(message));
  }

  EngineResult<MongoStatement> statement() {
    const auto name = p_.identifier();
    if (!name) {
      // peek() has a value here: all() has stepped over blanks and ruled out the end of the text,
      // and a failed identifier() leaves the position on that same character.
      return fail("expected db.…, show or use; found '" + char_text(*p_.peek()) + "'");
    }
    MongoStatement st;
    if (*name == "db") {
      if (auto r = database_part(st); !r) return pass(r);
      return st;
    }
    if (*name == "use") {
      // The name is read as a raw word, not as an identifier, so "use my-db" keeps its hyphen. The
      // word must be on the same line: "use" before a line feed gives an empty word and fails.
      std::string word = read_shell_word();
      if (word.empty()) return fail("use needs a database name");
      st.kind = MongoStatement::Use{std::move(word)};
      return st;
    }
    if (*name == "show") {
      const std::string word = read_shell_word();
      if (word == "dbs" || word == "databases") {
        st.kind = MongoStatement::ShowDbs{};
      } else if (word == "collections" || word == "tables") {
        st.kind = MongoStatement::ShowCollections{};
      } else {
        return fail("show " + word + " is not supported (dbs, collections)");
      }
      return st;
    }
    return fail("statements start with db., show or use (found '" + *name + "')");
  }

  // Each turn of the loop handles one step after db. getSiblingDB goes round again and every other
  // path returns, so db.getSiblingDB("a").getSiblingDB("b").c.find() ends with database "b" and
  // collection "c".
  EngineResult<void> database_part(MongoStatement& st) {
    while (true) {
      p_.skip_blank();
      if (next_is('[')) {
        step();
        p_.skip_blank();
        auto v = p_.value();
        if (!v) return pass(v);
        if (auto e = p_.expect(']'); !e) return e;
        // The kind is tested after the closing bracket is read, so the error points behind it. A
        // string is taken whole as the collection name, dots included.
        if (v->kind != RelaxedValue::Kind::String) return fail("db[…] needs a string");
        return after_collection(st, std::move(v->text));
      }
      if (!next_is('.')) return fail("expected '.' after db");
      step();
      auto name = p_.identifier();
      if (!name) return fail("expected a collection or method name after db.");
      p_.skip_blank();
      // The parenthesis alone separates a method from a collection: db.version() is a database
      // method, while db.version.find() reads a collection called "version".
      if (next_is('(')) {
        if (*name == "getSiblingDB" || *name == "getSisterDB") {
          auto db = single_string_arg();
          if (!db) return pass(db);
          st.database = std::move(*db);
          continue;
        }
        if (*name == "getCollection") {
          auto coll = single_string_arg();
          if (!coll) return pass(coll);
          return after_collection(st, std::move(*coll));
        }
        if (listed(kMongoDbMethods, *name)) {
          auto args = call_args();
          if (!args) return pass(args);
          st.kind = MongoStatement::DbMethod{std::move(*name), std::move(*args)};
          return {};
        }
        return fail("db." + *name + "() is not supported");
      }
      // A collection path: segments up to the one that is called.
      std::string collection = std::move(*name);
      // For db.a.b.find() the name starts as "a"; "b" is followed by a dot and is appended, giving
      // "a.b"; "find" is followed by a parenthesis and becomes the operation. A segment without a
      // call is therefore never checked against the operation table.
      while (true) {
        const std::size_t mark = p_.pos();
        p_.skip_blank();
        if (!next_is('.')) {
          // Going back over the skipped blanks puts the error right behind the path, not at the
          // start of whatever comes next.
          p_.set_pos(mark);
          return fail("expected .<operation>(…) after the collection name");
        }
        step();
        auto segment = p_.identifier();
        if (!segment) return fail("expected a name after '.'");
        p_.skip_blank();
        if (next_is('(')) {
          if (!listed(kMongoCollectionOps, *segment)) {
            return fail(*segment + "() is not a supported collection operation");
          }
          return cursor_chain(st, std::move(collection), std::move(*segment));
        }
        collection += '.';
        collection += *segment;
      }
    }
  }

  // The collection name is already complete here, so the next name must be an operation:
  // db["a"].b.find() fails at "b", whereas db.a.b.find() extends the path.
  EngineResult<void> after_collection(MongoStatement& st, std::string collection) {
    p_.skip_blank();
    if (!next_is('.')) return fail("expected .<operation>(…) after the collection");
    step();
    auto op = p_.identifier();
    if (!op) return fail("expected an operation name");
    if (!listed(kMongoCollectionOps, *op)) {
      return fail(*op + "() is not a supported collection operation");
    }
    return cursor_chain(st, std::move(collection), std::move(*op));
  }

  // Reads the operation's arguments, then as many chained calls as follow, and stores the result
  // in the statement only once the whole chain has been accepted.
  EngineResult<void> cursor_chain(MongoStatement& st, std::string collection,
                                  std::string operation) {
    auto args = call_args();
    if (!args) return pass(args);
    // Only these give a cursor; on any other operation a cursor method
    // would change nothing that runs, whatever the text says.
    const bool gives_cursor =
        operation == "find" || operation == "findOne" || operation == "aggregate";
    MongoStatement::CollectionOp op{
        std::move(collection), std::move(operation), std::move(*args), {}};
    while (true) {
      // The look ahead may cross line feeds, so a chain can go on with ".sort(...)" on the next
      // line. When no method follows, the cursor returns to the mark, which gives all() back the
      // line feed that ends the statement.
      const std::size_t mark = p_.pos();
      p_.skip_blank();
      bool more = false;
      if (next_is('.')) {
        step();
        if (auto method = p_.identifier()) {
          if (!listed(kMongoCursorMethods, *method)) {
            return fail("." + *method + "() is not a supported cursor method");
          }
          // The call being read is not yet in op.cursor, so this finds only an earlier .explain().
          // It refuses a second .explain() as well as any other method after the first.
          if (explain_call(op)) {
            return fail("." + *method + "() cannot follow .explain(), which answers the plan");
          }
          // .explain() is exempt from the cursor rule: db.a.drop().explain() is accepted,
          // db.a.drop().limit(1) is not.
          if (*method != "explain" && !gives_cursor) {
            return fail("." + *method + "() does not apply to " + op.operation +
                        "(), which gives no cursor");
          }
          auto margs = call_args();
          if (!margs) return pass(margs);
          CursorCall call{std::move(*method), std::move(*margs)};
          if (call.method == "explain" && !explain_verbosity(call)) {
            return fail(
                ".explain() takes \"queryPlanner\", \"executionStats\", \"allPlansExecution\", "
                "true or false");
          }
          op.cursor.push_back(std::move(call));
          more = true;
        }
      }
      if (!more) {
        p_.set_pos(mark);
        break;
      }
    }
    st.kind = std::move(op);
    return {};
  }

  EngineResult<std::vector<BsonValue>> call_args() {
    if (auto e = p_.expect('('); !e) return pass(e);
    std::vector<BsonValue> args;
    while (true) {
      // The test for a closing parenthesis at the top of each turn serves both an empty list,
      // "()", and a trailing comma, "(1,)".
      p_.skip_blank();
      if (next_is(')')) {
        step();
        return args;
      }
      auto v = p_.value();
      if (!v) return pass(v);
      auto b = relaxed_to_bson(std::move(*v));
      if (!b) return pass(b);
      args.push_back(std::move(*b));
      p_.skip_blank();
      if (next_is(',')) {
        step();
        continue;
      }
      if (auto e = p_.expect(')'); !e) return pass(e);
      return args;
    }
  }

  EngineResult<std::string> single_string_arg() {
    auto args = call_args();
    if (!args) return pass(args);
    if (args->size() != 1 || !(*args)[0].is_string()) return fail("expected one string argument");
    return std::string((*args)[0].string_view());
  }

  // Space, tab, carriage return and comments, never a line feed outside a
  // block comment.
  void skip_line_blank() {
    while (const auto c = p_.peek()) {
      if (*c == ' ' || *c == '\t' || *c == '\r') {
        step();
      } else if (*c == '/' && p_.peek(1) == U'*') {
        p_.set_pos(p_.pos() + 2);
        while (p_.peek() && !(p_.peek() == U'*' && p_.peek(1) == U'/')) step();
        if (p_.peek()) p_.set_pos(p_.pos() + 2);
      } else if (*c == '/' && p_.peek(1) == U'/') {
        while (const auto x = p_.peek()) {
          if (*x == '\n') break;
          step();
        }
      } else {
        return;
      }
    }
  }

  // Skips blanks on the line, then takes characters up to white space or a semicolon. Quotes and
  // comment marks inside the word are kept as typed: "use a//b" names "a//b".
  std::string read_shell_word() {
    skip_line_blank();
    std::string word;
    while (const auto c = p_.peek()) {
      if (*c == ';' || is_unicode_space(*c)) break;
      append_utf8(word, *c);
      step();
    }
    return word;
  }

  RelaxedParser p_;
};

}  // namespace

// The pointer leads into op.cursor and is good only until that vector changes or op goes away.
const CursorCall* explain_call(const MongoStatement::CollectionOp& op) {
  for (const auto& call : op.cursor) {
    if (call.method == "explain") return &call;
  }
  return nullptr;
}

// The views returned refer to string literals, so they outlive the call. cursor_chain relies on
// the empty result to refuse a bad .explain() while parsing.
std::optional<std::string_view> explain_verbosity(const CursorCall& call) {
  if (call.args.empty()) return "queryPlanner";
  if (call.args.size() > 1) return std::nullopt;
  const BsonValue& a = call.args[0];
  if (a.type() == BSON_TYPE_BOOL) {
    return a.raw().value.v_bool ? "allPlansExecution" : "queryPlanner";
  }
  for (std::string_view v : {"queryPlanner", "executionStats", "allPlansExecution"}) {
    if (a.is_string() && a.string_view() == v) return v;
  }
  return std::nullopt;
}

EngineResult<std::vector<MongoStatement>> parse_mongo_shell(std::string_view text) {
  sql::counted::once(sql::counted::mongo);
  // The size is tested before the parser is built because its constructor decodes the text into
  // four-byte characters: 16 MiB of ASCII becomes 64 MiB. The error names the relaxed reader's
  // limit, so it fits only while both constants are equal.
  if (text.size() > kMaxShellTextBytes) return engine_fail(relaxed_text_too_long());
  return ShellParser(text).all();
}

EngineResult<BsonValue> parse_relaxed_document(std::string_view text) {
  if (trim_space(text).empty()) {
    // The initializer gives an empty document in the structure's own inline storage. Nothing is
    // appended, so there is no heap memory to release.
    bson_t empty = BSON_INITIALIZER;
    return BsonValue::document(empty);
  }
  auto v = parse_relaxed(text);
  if (!v) return pass(v);
  return relaxed_to_bson(std::move(*v));
}

}  // namespace rz
