// The cat listings and the mapping field list.
#include "engines/elastic/es_listings.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "engines/cells.h"

namespace rz {

// Turns cat API answers and index mappings into flat lists. es_index_stats runs es_cat_indices,
// then es_cat_aliases with what remains of the time limit, and joins the two by index name. The
// mapping and alias helpers send nothing: they walk a Json value the caller already holds, and
// es_mapping_fields appends to the caller's vector across its recursion. No state is kept between
// calls.
Task<EngineResult<std::vector<Json>>> es_cat_indices(EsClient client, std::string pattern,
                                                     std::chrono::milliseconds limit) {
  const std::string trimmed(trim_space(pattern));
  const std::string segment = trimmed.empty() ? "" : "/" + encode_path_segment(trimmed);
  auto r =
      co_await client.send("GET",
                           "/_cat/indices" + segment +
                               "?format=json&h=index,health,status,docs.count,store.size&s=index",
                           std::nullopt, limit);
  if (!r) co_return std::unexpected(r.error());
  std::vector<Json> rows;
  // Tested before elastic_status_error, which reports a 404 whose body carries an "error" member;
  // in the other order a missing index would fail the call instead of listing nothing.
  if (r->status == 404) co_return rows;
  if (auto e = elastic_status_error(*r)) co_return std::unexpected(std::move(*e));
  if (!r->json || !r->json->is_array()) co_return rows;
  // Only the first character of the trimmed pattern counts: " .a*" keeps dotted indices, while
  // "logs-*,.a*" begins with "l" and so loses them.
  const bool dotted = trimmed.starts_with(".");
  for (auto& row : *r->json) {
    if (!dotted) {
      const std::string name = text_member_or(row, "index");
      // The empty test also guards front(), which is undefined on an empty string. A row without
      // an index name is therefore kept.
      if (!name.empty() && name.front() == '.') continue;
    }
    rows.push_back(std::move(row));
  }
  co_return rows;
}

Task<EngineResult<std::vector<AliasPair>>> es_cat_aliases(EsClient client,
                                                          std::chrono::milliseconds limit) {
  auto r =
      co_await client.send("GET", "/_cat/aliases?format=json&h=alias,index", std::nullopt, limit);
  if (!r) co_return std::unexpected(r.error());
  if (auto e = elastic_status_error(*r)) co_return std::unexpected(std::move(*e));
  std::vector<AliasPair> pairs;
  if (!r->json || !r->json->is_array()) co_return pairs;
  for (const auto& row : *r->json) {
    if (!row.is_object()) continue;
    auto a = row.find("alias");
    auto i = row.find("index");
    // The end() tests must come first, since the type tests dereference the iterators.
    if (a == row.end() || i == row.end() || !a->is_string() || !i->is_string()) continue;
    std::string alias = a->get<std::string>();
    if (alias.starts_with(".")) continue;
    pairs.push_back({std::move(alias), i->get<std::string>()});
  }
  co_return pairs;
}

Task<EngineResult<std::vector<Json>>> es_index_stats(EsClient client, std::string pattern,
                                                     std::chrono::milliseconds limit) {
  // Taken before the first request so that its time counts: with a limit of 10 s and 4 s spent on
  // the indices, the aliases get at most 6 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto rows = co_await es_cat_indices(client, std::move(pattern), limit);
  if (!rows) co_return std::unexpected(rows.error());
  // Who may not read the aliases still gets the index list; with no time
  // left for them, so does everybody.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Starting from an error lets "no time left" and "alias request failed" share one path, the
  // empty pair list below.
  EngineResult<std::vector<AliasPair>> listed = std::unexpected(EngineError::timeout());
  if (left.count() > 0) listed = co_await es_cat_aliases(client, left);
  const std::vector<AliasPair> pairs = listed ? std::move(*listed) : std::vector<AliasPair>{};
  std::vector<Json> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    const std::string name = text_member_or(row, "index");
    Json aliases = Json::array();
    // An index with several aliases collects them in the server's order, and an alias over two
    // indices shows up under both.
    for (const auto& p : pairs) {
      if (p.index == name) aliases.push_back(p.alias);
    }
    // The contains test is required: operator[] on a const Json is undefined for a missing key. A
    // null or unreadable count ends up as 0.
    const Json docs = row.is_object() && row.contains("docs.count") ? row["docs.count"] : Json();
    Json stat = Json::object();
    stat["name"] = name;
    stat["docs"] = cell_as_u64(docs).value_or(0);
    stat["health"] = text_member_or(row, "health");
    stat["status"] = text_member_or(row, "status");
    stat["size"] = text_member_or(row, "store.size");
    stat["aliases"] = std::move(aliases);
    out.push_back(std::move(stat));
  }
  co_return out;
}

void es_mapping_fields(std::string_view prefix, const Json& properties, std::vector<Json>& out) {
  if (!properties.is_object()) return;
  for (const auto& [key, def] : properties.items()) {
    const std::string path = prefix.empty() ? key : std::string(prefix) + "." + key;
    const bool object = def.is_object();
    const bool nested = object && def.contains("properties");
    std::string type = "unknown";
    // An explicit type wins over the presence of children, so a field of type "nested" with
    // properties stays "nested". Children without a type give "object", neither gives "unknown".
    if (object && def.contains("type") && def["type"].is_string()) {
      type = def["type"].get<std::string>();
    } else if (nested) {
      type = "object";
    }
    Json entry = Json::object();
    entry["path"] = path;
    entry["type"] = type;
    if (object) {
      if (auto d = def.find("dims"); d != def.end()) {
        // A Json integer may be stored signed or unsigned, so both forms are accepted. 384 is
        // copied in either form; -1, 3.5 and "384" leave the entry without "dims".
        if (d->is_number_unsigned() || (d->is_number_integer() && d->get<std::int64_t>() >= 0)) {
          entry["dims"] = *d;
        }
      }
      if (auto s = def.find("similarity"); s != def.end() && s->is_string()) {
        entry["similarity"] = *s;
      }
    }
    out.push_back(std::move(entry));
    // Runs after the push so that a parent precedes its children: "address", then "address.city".
    // The path is passed as a view of this frame's string, which outlives the call.
    if (nested) es_mapping_fields(path, def["properties"], out);
    if (object) {
      auto f = def.find("fields");
      if (f != def.end() && f->is_object()) {
        for (const auto& [sub, sd] : f->items()) {
          Json multi = Json::object();
          multi["path"] = path + "." + sub;
          multi["type"] = sd.is_object() && sd.contains("type") && sd["type"].is_string()
                              ? sd["type"].get<std::string>()
                              : std::string("unknown");
          multi["multiField"] = true;
          out.push_back(std::move(multi));
        }
      }
    }
  }
}

const Json* first_index_entry(const Json& by_index) {
  if (!by_index.is_object()) return nullptr;
  const Json* best = nullptr;
  const std::string* best_key = nullptr;
  // Looks at every key, so the result doesn't depend on the order in which Json iterates an
  // object. The returned pointer refers into by_index and is valid only as long as that value
  // lives unchanged.
  for (auto it = by_index.begin(); it != by_index.end(); ++it) {
    // std::string's comparison is bytewise, shorter first on a shared prefix.
    if (best_key == nullptr || it.key() < *best_key) {
      best_key = &it.key();
      best = &it.value();
    }
  }
  return best;
}

std::vector<std::string> alias_names(const Json& by_index) {
  std::vector<std::string> out;
  if (!by_index.is_object()) return out;
  for (const auto& [index, entry] : by_index.items()) {
    if (!entry.is_object()) continue;
    auto a = entry.find("aliases");
    if (a == entry.end() || !a->is_object()) continue;
    // Names are not made unique: an alias on two indices appears twice.
    for (const auto& [name, v] : a->items()) out.push_back(name);
  }
  return out;
}

Json alias_name_list(const std::vector<std::string>& names) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

}  // namespace rz
