/*
 * Converts BSON values, replies and sampled documents into the numbers, names and JSON that
 * results are built from. bson_as_i64 is the shared number reader: doc_u64_field uses it for reply
 * counts and default_index_name for key directions. The survey is filled by calling
 * collect_field_types for one document after another with the same FieldSurvey and a new `seen`
 * set; it calls itself for nested documents, and FieldSurvey::to_json writes out the totals
 * afterwards.
 */
#include "engines/mongo/mongo_results.h"

#include <cmath>
#include <limits>

#include "engines/mongo/bson_json.h"

namespace rz {

namespace {

// One value's relaxed JSON text.
std::string value_text(const bson_iter_t& it) {
  // bson_iter_value takes a non-const iterator because it stores the value inside it; the pointer
  // is used up before this function returns.
  return bson_to_json(*bson_iter_value(const_cast<bson_iter_t*>(&it))).dump();
}

// An array of at least kMinVector numbers: its length; else none.
std::optional<std::size_t> vector_candidate(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_ARRAY(&it)) return std::nullopt;
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return std::nullopt;
  std::size_t n = 0;
  while (bson_iter_next(&child)) {
    const auto t = bson_iter_type(&child);
    if (t != BSON_TYPE_DOUBLE && t != BSON_TYPE_INT32 && t != BSON_TYPE_INT64) return std::nullopt;
    ++n;
  }
  if (n < FieldSurvey::kMinVector) return std::nullopt;
  return n;
}

void mark_vector(FieldStats& s, const bson_iter_t& it) {
  // Nulls leave the verdict alone, and No is final. Arrays of 384 numbers in two documents give
  // Yes with 384 dimensions; a third one of 383, a string or a short array turns the path to No
  // for good.
  if (BSON_ITER_HOLDS_NULL(&it) || s.vector == FieldStats::Vector::No) return;
  const auto dims = vector_candidate(it);
  if (!dims) {
    s.vector = FieldStats::Vector::No;
  } else if (s.vector == FieldStats::Vector::Unset) {
    s.vector = FieldStats::Vector::Yes;
    s.dimensions = *dims;
  } else if (s.dimensions != *dims) {
    s.vector = FieldStats::Vector::No;
  }
}

bool sub_document(const bson_iter_t& it, bson_t& out) {
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else {
    return false;
  }
  return bson_init_static(&out, data, len);
}

}  // namespace

QueryResult count_result(std::string statement, std::uint64_t count, std::uint64_t elapsed_ms) {
  QueryResult r;
  r.columns.push_back(Column::make("count", "long"));
  r.rows.push_back({u64_cell(count)});
  r.docs = std::vector<Json>{Json{{"count", count}}};
  r.text = std::to_string(count);
  r.total = count;
  r.statement = std::move(statement);
  r.elapsed_ms = elapsed_ms;
  return r;
}

std::optional<std::int64_t> bson_as_i64(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it);
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
      // The largest 64-bit integer has no exact double, so the upper check compares with 2^63
      // itself and uses >=. The lower limit, -2^63, is exact and goes on to the cast, which would
      // be undefined outside this range.
      constexpr double kTop = 9223372036854775808.0;  // 2^63
      if (d >= kTop) return std::numeric_limits<std::int64_t>::max();
      if (d < -kTop) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::uint64_t doc_u64_field(const bson_t& doc, std::string_view name) {
  bson_iter_t it;
  const std::string key(name);
  if (!bson_iter_init_find(&it, &doc, key.c_str())) return 0;
  const auto v = bson_as_i64(it);
  // Missing, non-integer and negative values all become 0, so a caller cannot tell them from a
  // true zero.
  return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

std::string default_index_name(const bson_t& keys) {
  std::string name;
  bson_iter_t it;
  if (!bson_iter_init(&it, &keys)) return name;
  while (bson_iter_next(&it)) {
    if (!name.empty()) name += '_';
    name += bson_iter_key(&it);
    name += '_';
    // Strings are tried first, as in `loc_2dsphere`. A direction stored as the double 1.0 still
    // prints as 1, and a fraction such as 0.5 goes through its JSON text.
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      name.append(s, len);
    } else if (const auto n = bson_as_i64(it)) {
      name += std::to_string(*n);
    } else {
      name += value_text(it);
    }
  }
  return name;
}

std::string_view bson_type_alias(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "object";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binData";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascript";
    case BSON_TYPE_INT32:
      return "int";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "long";
    case BSON_TYPE_DECIMAL128:
      return "decimal";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_MINKEY:
      return "minKey";
    default:
      return "unknown";
  }
}

Json document_relaxed_json(const bson_t& doc) { return bson_document_to_json(doc); }

Json FieldSurvey::to_json() const {
  Json out = Json::array();
  for (const auto& path : paths) {
    // `paths` and `stats` are filled together, so at() finds an entry for each path. The order has
    // to come from `paths`, since the map sorts by name.
    const auto& s = stats.at(path);
    Json types = Json::object();
    for (const auto& [alias, n] : s.types) types[alias] = n;
    out.push_back(
        Json{{"path", path},
             {"count", s.count},
             {"types", std::move(types)},
             {"vector", s.vector == FieldStats::Vector::Yes ? Json(s.dimensions) : Json(nullptr)}});
  }
  return out;
}

void collect_field_types(FieldSurvey& survey, std::string_view prefix, const bson_t& doc,
                         std::size_t depth, std::set<std::string, std::less<>>& seen) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return;
  while (bson_iter_next(&it)) {
    std::string path = prefix.empty() ? std::string(bson_iter_key(&it))
                                      : std::string(prefix) + "." + bson_iter_key(&it);
    auto found = survey.stats.find(path);
    if (found == survey.stats.end()) {
      // At 500 paths a new path is skipped together with what lies below it, while known paths
      // keep counting.
      if (survey.paths.size() >= FieldSurvey::kMaxPaths) continue;
      survey.paths.push_back(path);
      found = survey.stats.emplace(path, FieldStats{}).first;
    }
    FieldStats& s = found->second;
    // For {items: [{sku: "a"}, {sku: "b"}]} the path `items.sku` gets count 1, because `seen`
    // already holds it for this document, but 2 values of type string.
    if (seen.insert(path).second) ++s.count;
    ++s.types[std::string(bson_type_alias(bson_iter_type(&it)))];
    mark_vector(s, it);
    // Documents are entered down to depth 6, so a path joins at most 7 keys.
    if (depth + 1 > FieldSurvey::kMaxDepth) continue;
    bson_t child;
    if (sub_document(it, child)) {
      collect_field_types(survey, path, child, depth + 1, seen);
    } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t el;
      if (!bson_iter_recurse(&it, &el)) continue;
      // Looks at the first 50 elements, documents or not; arrays nested directly in arrays are not
      // entered.
      for (std::size_t i = 0; i < FieldSurvey::kArrayElements && bson_iter_next(&el); ++i) {
        bson_t sub;
        if (sub_document(el, sub)) collect_field_types(survey, path, sub, depth + 1, seen);
      }
    }
  }
}

}  // namespace rz
