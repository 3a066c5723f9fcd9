// The MongoDB shell-statement parser.
#include "engines/mongo/shell.h"

namespace rz {

const std::vector<std::string_view> kMongoDbMethods = {};
const std::vector<std::string_view> kMongoCollectionOps = {};
const std::vector<std::string_view> kMongoCursorMethods = {};

EngineResult<std::vector<MongoStatement>> parse_mongo_shell(std::string_view) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

EngineResult<BsonValue> parse_relaxed_document(std::string_view) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

}  // namespace rz
