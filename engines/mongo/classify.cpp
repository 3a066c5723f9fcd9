// Read/write verdicts on MongoDB statements.
#include "engines/mongo/classify.h"

namespace rz {

StatementVerdict classify_mongo_statement(const MongoStatement&) {
  return {true, "not classified yet"};
}
StatementVerdict classify_mongo_command(std::string_view, const bson_t&) {
  return {true, "not classified yet"};
}
bool has_out_or_merge(const bson_value_t&) { return true; }
bool has_out_or_merge(const BsonValue& value) { return has_out_or_merge(value.raw()); }
bool has_server_javascript(const bson_value_t&) { return true; }
bool is_read_only_mongo_command(std::string_view) { return false; }
std::string MongoStatement::op_name() const { return {}; }

}  // namespace rz
