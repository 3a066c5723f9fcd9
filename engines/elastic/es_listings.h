// Index and alias listings through the cat APIs in their JSON form, and the
// flat field list of an index mapping.
//
// Malformed answers (not an array, rows without the expected members) give
// empty lists, empty texts or 0; only a failed request or an error status
// fails. Indices whose names begin with "." are left out unless the pattern
// itself begins with ".".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "engines/elastic/es_client.h"
#include "engines/errors.h"

namespace rz {

// Rows of GET /_cat/indices[/pattern] with the columns index, health,
// status, docs.count and store.size, sorted by index on the server. A 404
// (a named index that does not exist) lists nothing.
Task<EngineResult<std::vector<Json>>> es_cat_indices(
    EsClient client, std::string pattern, std::chrono::milliseconds limit = kEsRequestLimit);

struct AliasPair {
  std::string alias;
  std::string index;
  bool operator==(const AliasPair&) const = default;
};

// The cluster's (alias, index) pairs in the server's order, without rows
// that lack either text and without aliases beginning with ".".
Task<EngineResult<std::vector<AliasPair>>> es_cat_aliases(
    EsClient client, std::chrono::milliseconds limit = kEsRequestLimit);

// One object per index row: {"name", "docs", "health", "status", "size",
// "aliases"}. A failed alias listing gives every index an empty "aliases".
// `limit` bounds both listings together.
Task<EngineResult<std::vector<Json>>> es_index_stats(
    EsClient client, std::string pattern, std::chrono::milliseconds limit = kEsRequestLimit);

// Appends one {"path", "type"[, "dims"][, "similarity"]} entry per property
// of `properties`, depth first, each field followed by its children and
// then its multi-fields ({"path", "type", "multiField": true}).
void es_mapping_fields(std::string_view prefix, const Json& properties, std::vector<Json>& out);

// The entry of an object keyed by index names whose key is first in byte
// order; null for an empty object or a value that is not an object.
const Json* first_index_entry(const Json& by_index);
// The keys of each entry's "aliases" object, entries in the answer's order.
std::vector<std::string> alias_names(const Json& by_index);
Json alias_name_list(const std::vector<std::string>& names);

}  // namespace rz
