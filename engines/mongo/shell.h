// MongoDB shell statements: the text people type into the query box
// (use reports; show collections; db.orders.find({...}).sort({_id: -1});
// db.runCommand({ping: 1})) parsed into MongoStatement records whose
// arguments are already BSON. Nothing here talks to a server.
//
// The parser drives the relaxed reader's cursor between its own tokens and
// converts every argument with relaxed_to_bson. A statement ends at a ";"
// or at the end of its line; it may run on over later lines inside brackets
// and along its cursor chain. Cursor methods follow only the operations that
// give a cursor (find, findOne, aggregate); any operation may end in one
// .explain(), and nothing follows it. Every error is a Parse error whose
// message ends with " at line L, column C", except those of the value
// conversion, which carry none; the first error ends the parse and no
// statement is returned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engines/errors.h"
#include "engines/mongo/bson_value.h"
#include "engines/mongo/relaxed.h"

namespace rz {

// Texts longer than this (in bytes) are refused with the relaxed reader's
// Parse error before they are read: a statement box holds hand-written
// work, not bulk data.
inline constexpr std::size_t kMaxShellTextBytes = kMaxRelaxedTextBytes;

// One chained cursor method: .sort({...}), .limit(5), ...
struct CursorCall {
  std::string method;
  std::vector<BsonValue> args;
  bool operator==(const CursorCall&) const = default;
};

struct MongoStatement {
  struct ShowDbs {
    bool operator==(const ShowDbs&) const = default;
  };
  struct ShowCollections {
    bool operator==(const ShowCollections&) const = default;
  };
  struct Use {
    std::string database;  // the word as typed
    bool operator==(const Use&) const = default;
  };
  struct DbMethod {
    std::string method;
    std::vector<BsonValue> args;
    bool operator==(const DbMethod&) const = default;
  };
  struct CollectionOp {
    std::string collection;
    std::string operation;
    std::vector<BsonValue> args;
    std::vector<CursorCall> cursor;  // in the order written
    bool operator==(const CollectionOp&) const = default;
  };
  using Kind = std::variant<ShowDbs, ShowCollections, Use, DbMethod, CollectionOp>;

  // From the first character after blanks and comments to the end of the
  // statement's last line (trailing comment included), trimmed.
  std::string text;
  // Named by getSiblingDB / getSisterDB inside the statement, the last one
  // winning; never set for use and show.
  std::optional<std::string> database;
  Kind kind;

  // "showDbs", "showCollections", "use", the database method, "explain"
  // when the cursor chain explains, else the collection operation.
  std::string op_name() const;

  bool operator==(const MongoStatement&) const = default;
};

using MongoStatementKind = MongoStatement::Kind;

// The method names the parser accepts, in their table order.
extern const std::vector<std::string_view> kMongoDbMethods;
extern const std::vector<std::string_view> kMongoCollectionOps;
extern const std::vector<std::string_view> kMongoCursorMethods;

// The chain's .explain() call, if it has one. The parser lets it stand
// once, last in the chain; a statement with one runs as the server's
// explain command and never as its operation.
const CursorCall* explain_call(const MongoStatement::CollectionOp& op);

// The verbosity an .explain() call asks for: "queryPlanner" without an
// argument or with false, "allPlansExecution" with true, else the one of
// "queryPlanner", "executionStats" and "allPlansExecution" it names; none
// for anything else.
std::optional<std::string_view> explain_verbosity(const CursorCall& call);

// All statements of a text; an empty list for blanks, comments and
// semicolons only.
EngineResult<std::vector<MongoStatement>> parse_mongo_shell(std::string_view text);

// One typed value (a document to check, a pipeline stage): an empty
// document for a blank text, else the relaxed reading of the whole text
// converted to BSON. Any kind of value may come back.
EngineResult<BsonValue> parse_relaxed_document(std::string_view text);

}  // namespace rz
