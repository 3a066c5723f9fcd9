// Strict JSON of relaxed Extended JSON values.
#include "engines/relaxed_json.h"

#include <cmath>

#include "engines/relaxed.h"

namespace rz {

EngineResult<Json> relaxed_to_json(const RelaxedValue& v) {
  using K = RelaxedValue::Kind;
  switch (v.kind) {
    case K::Null:
    case K::Undefined:
      return Json(nullptr);
    case K::Boolean:
      return Json(v.boolean);
    case K::Integer:
      return Json(v.integer);
    case K::Double:
      if (!std::isfinite(v.number))
        return engine_fail(EngineError::parse("NaN / Infinity are not JSON"));
      return Json(v.number);
    case K::String:
      return Json(v.text);
    case K::Regex:
      return Json(v.text);
    case K::Call:
      return engine_fail(EngineError::parse(v.text + "() is not valid in a JSON body"));
    case K::Array: {
      Json a = Json::array();
      for (const auto& e : v.items) {
        auto c = relaxed_to_json(e);
        if (!c) return c;
        a.push_back(std::move(*c));
      }
      return a;
    }
    case K::Object: {
      // ordered_json assignment keeps a repeated key at its first position
      // and gives it the later value.
      Json o = Json::object();
      for (const auto& [key, value] : v.members) {
        auto c = relaxed_to_json(value);
        if (!c) return c;
        o[key] = std::move(*c);
      }
      return o;
    }
  }
  return Json(nullptr);
}

}  // namespace rz
