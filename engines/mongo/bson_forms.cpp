// Relaxed values to BSON.
#include "engines/mongo/bson_forms.h"

namespace rz {

EngineResult<BsonValue> relaxed_to_bson(RelaxedValue) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

EngineResult<std::optional<BsonValue>> extended_json_form(
    std::span<const std::pair<std::string, RelaxedValue>>) {
  return std::optional<BsonValue>{};
}

EngineResult<BsonValue> shell_constructor(std::string_view, std::span<const RelaxedValue>) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

EngineResult<std::int64_t> parse_shell_date(std::string_view) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

EngineResult<std::vector<std::uint8_t>> parse_uuid(std::string_view) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

BsonValue make_bson_regex(std::string_view, std::string_view) { return {}; }

EngineResult<std::vector<std::uint8_t>> decode_base64_text(std::string_view) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

EngineResult<std::string> constructor_string_arg(std::string_view, std::span<const RelaxedValue>,
                                                 std::size_t) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

EngineResult<std::int64_t> constructor_int_arg(std::string_view, std::span<const RelaxedValue>,
                                               std::size_t) {
  return engine_fail(EngineError::unsupported("not built yet"));
}

}  // namespace rz
