// BSON to relaxed Extended JSON: how documents and replies reach the front
// end. Plain values stay plain; every type JSON cannot carry becomes an
// object with one "$"-key. Two rules of our own: a 64-bit integer stays a
// number while a double holds it exactly (magnitude below 2^53), and a date
// outside the years 1970 to 9999 is written as milliseconds.
//
// Two writers give the same result: bson_to_json builds the JSON tree, and
// write_relaxed_json appends its compact text directly (byte for byte
// to_text of the tree) for large results.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "engines/mongo/bson_value.h"

namespace rz {

// Documents and arrays nested deeper than this (only a hostile peer sends
// them: servers refuse to store more than 100 levels) are written as the
// string "{ ... }", as libbson's own writer does, so that neither writer can
// run out of stack.
inline constexpr std::size_t kMaxBsonWriteDepth = 200;

Json bson_to_json(const bson_value_t& value);
Json bson_to_json(const BsonValue& value);
// A whole document as an object (an array's bytes as an array).
Json bson_document_to_json(const bson_t& doc, bool is_array = false);

// The compact JSON text of bson_to_json's tree, appended to `out`.
void write_relaxed_json(const bson_value_t& value, std::string& out);
void write_relaxed_json(const bson_t& doc, std::string& out, bool is_array = false);

// "%Y-%m-%dT%H:%M:%S.mmmZ" of a UTC datetime within the years 1970 to 9999.
std::string format_utc_millis(std::int64_t millis);

}  // namespace rz
