// BSON to relaxed Extended JSON.
#include "engines/mongo/bson_json.h"

namespace rz {

Json bson_to_json(const bson_value_t&) { return nullptr; }
Json bson_to_json(const BsonValue& value) { return bson_to_json(value.raw()); }
Json bson_document_to_json(const bson_t&, bool) { return Json::object(); }
void write_relaxed_json(const bson_value_t&, std::string& out) { out += "null"; }
void write_relaxed_json(const bson_t&, std::string& out, bool) { out += "{}"; }
std::string format_utc_millis(std::int64_t) { return {}; }

}  // namespace rz
