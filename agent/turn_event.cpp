/*
 * Reads the token counters of a JSON usage object into a Usage and writes a Usage back under the
 * same four key names.
 */
#include "agent/turn_event.h"

#include "agent/error.h"

namespace rz::agent {

namespace {
// A missing key, a negative number, a string or a float gives 0, so -5 and 12.0 both do. The
// second test takes non-negative values stored as signed integers.
std::uint64_t counter(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return 0;
}
}  // namespace

Usage read_usage(const Json& value) {
  Usage u;
  if (!value.is_object()) return u;
  u.input_tokens = counter(value, "input_tokens");
  u.output_tokens = counter(value, "output_tokens");
  u.cache_read_input_tokens = counter(value, "cache_read_input_tokens");
  u.cache_creation_input_tokens = counter(value, "cache_creation_input_tokens");
  return u;
}

Json usage_json(const Usage& usage) {
  Json out = Json::object();
  out["input_tokens"] = usage.input_tokens;
  out["output_tokens"] = usage.output_tokens;
  out["cache_read_input_tokens"] = usage.cache_read_input_tokens;
  out["cache_creation_input_tokens"] = usage.cache_creation_input_tokens;
  // Tests presence, not value: a cost of 0.0 still gets its key.
  if (usage.cost_usd) out["cost_usd"] = cost_json(usage.cost_usd);
  return out;
}

}  // namespace rz::agent
