// Small pieces the MongoDB runs, listing and description share: the result
// of a count, count fields of replies, default index names, documents for
// the front end, BSON type aliases and the survey of field paths and types
// over sampled documents.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engines/cells.h"

namespace rz {

// A count as a result: one "count" column of type "long" holding u64_cell
// of it, the document {"count": n} with the exact number, and its digits
// as text and total.
QueryResult count_result(std::string statement, std::uint64_t count, std::uint64_t elapsed_ms);

// A 64-bit or 32-bit integer, or a double without fractional part
// (saturated at the 64-bit limits); none for anything else.
std::optional<std::int64_t> bson_as_i64(const bson_iter_t& it);

// The field `name` of `doc` when it reads as a positive integer, else 0.
std::uint64_t doc_u64_field(const bson_t& doc, std::string_view name);

// "{field}_{value}" per key, joined with "_": {a: 1, b: -1} gives
// "a_1_b_-1", {loc: "2dsphere"} "loc_2dsphere".
std::string default_index_name(const bson_t& keys);

// MongoDB's alias of a value's type ("double", "objectId", "javascript"...).
std::string_view bson_type_alias(bson_type_t type);

// A document in relaxed Extended JSON, as the front end receives documents.
Json document_relaxed_json(const bson_t& doc);

// What a sample of documents holds, path by path. Paths are dotted; array
// elements add no component, so fields of documents inside an array count
// under the array's own path.
struct FieldStats {
  enum class Vector : std::uint8_t { Unset, Yes, No };
  std::uint64_t count = 0;                                  // documents holding the path
  std::map<std::string, std::uint64_t, std::less<>> types;  // alias to values seen
  Vector vector = Vector::Unset;
  std::size_t dimensions = 0;  // with Vector::Yes
};

struct FieldSurvey {
  static constexpr std::size_t kMaxPaths = 500;
  static constexpr std::size_t kMaxDepth = 6;
  static constexpr std::size_t kArrayElements = 50;
  static constexpr std::size_t kMinVector = 16;

  std::vector<std::string> paths;  // in order of first sight
  std::map<std::string, FieldStats, std::less<>> stats;

  // [{"path", "count", "types": {alias: n}, "vector": dimensions or null}]
  // in order of first sight.
  Json to_json() const;
};

// Adds one document (depth 0, empty prefix, a fresh `seen` per document).
void collect_field_types(FieldSurvey& survey, std::string_view prefix, const bson_t& doc,
                         std::size_t depth, std::set<std::string, std::less<>>& seen);

}  // namespace rz
