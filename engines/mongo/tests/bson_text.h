// Texts of BSON values for the MongoDB tests: libbson's canonical Extended
// JSON (every type spelled out, so int32, int64 and double differ), made
// compact, and documents built from canonical text by libbson's reader.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "engines/mongo/bson_value.h"

namespace rz::mongo_test {

// Compact canonical Extended JSON of one value, through libbson. A regular
// expression is written from the value itself: libbson's writer leaves out
// its options outside "ilmsux".
inline std::string canonical(const BsonValue& v) {
  if (v.type() == BSON_TYPE_REGEX) {
    Json re = Json::object();
    re["pattern"] = v.raw().value.v_regex.regex;
    re["options"] = v.raw().value.v_regex.options;
    return to_text(Json{{"$regularExpression", re}});
  }
  bson_t doc = BSON_INITIALIZER;
  append_bson_value(&doc, "v", v.raw());
  char* text = bson_as_canonical_extended_json(&doc, nullptr);
  auto parsed = parse_json(text ? text : "");
  bson_free(text);
  bson_destroy(&doc);
  return parsed && parsed->contains("v") ? to_text((*parsed)["v"]) : "?";
}

// A document from canonical Extended JSON; an empty document when libbson
// refuses the text (the test then fails on its comparison).
inline BsonValue from_canonical(std::string_view json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (!doc) {
    bson_t empty = BSON_INITIALIZER;
    return BsonValue::document(empty);
  }
  BsonValue out = BsonValue::document(*doc);
  bson_destroy(doc);
  return out;
}

}  // namespace rz::mongo_test
