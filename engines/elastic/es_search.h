// The browse search of an index's data view: the field types of the index
// (field capabilities), one search body built from the view's inputs (free
// text, per-field filters, a sort, paging), and the page of hits with the
// total, the columns the view offers and the request as text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "engines/elastic/es_client.h"
#include "engines/errors.h"

namespace rz {

struct EsSearchParams {
  std::string index;                                         // name or pattern; blank searches _all
  std::string text;                                          // free text, ignored when blank
  std::vector<std::pair<std::string, std::string>> filters;  // (field, value)
  std::optional<std::pair<std::string, bool>> sort;          // (field, descending)
  std::optional<Json> search_after;                          // null counts as absent
  std::uint64_t size = 0;
  std::uint64_t from = 0;
  // The whole page's bound, both of its requests together.
  std::chrono::milliseconds limit = kEsRequestLimit;
};

// Field name to type name, in byte order of the names.
using EsFieldMap = std::map<std::string, std::string>;

// The field map of a field-capabilities answer: names beginning with "_"
// and the types object and nested are left out; a field of several types
// takes the first one listed.
EsFieldMap es_field_map(const Json& field_caps);

// The search body for the inputs and the field map.
Json es_search_body(const EsSearchParams& params, const EsFieldMap& fields);

// {"term": {field: value}} for a field known not to be text, else
// {"match_phrase": {field: value}}.
Json es_filter_clause(const std::string& field, const std::string& value, const EsFieldMap& fields);

// False exactly for the ".keyword" twin of a text field.
bool is_listed_field(std::string_view name, const EsFieldMap& fields);

// {"total", "took", "hits", "fields", "statement"}. A 404 of the field
// capabilities (an index that does not exist) gives an empty field map and
// leaves the error to the search itself.
Task<EngineResult<Json>> es_search_page(EsClient client, EsSearchParams params);

}  // namespace rz
