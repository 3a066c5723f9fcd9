// The browse search: field types, the body, the page.
#include "engines/elastic/es_search.h"

#include <algorithm>

#include "base/text.h"

namespace rz {

namespace {

// Builds and runs one page of a browse search in two requests under a single deadline.
// es_search_page first fetches the field capabilities, which es_field_map reduces to a map of
// names to types. That map then decides the kind of each filter clause, the field to sort by and
// the columns offered. With an empty map, filters fall back to match_phrase and the sort field is
// used as given.
constexpr std::uint64_t kMaxPage = 10000;

bool is_text_type(const EsFieldMap& fields, const std::string& name) {
  auto it = fields.find(name);
  return it != fields.end() && it->second == "text";
}

Json order(bool descending) { return Json{{"order", descending ? "desc" : "asc"}}; }

}  // namespace

EsFieldMap es_field_map(const Json& caps) {
  EsFieldMap out;
  if (!caps.is_object()) return out;
  auto fields = caps.find("fields");
  if (fields == caps.end() || !fields->is_object()) return out;
  for (const auto& [name, entry] : fields->items()) {
    if (name.starts_with("_")) continue;
    std::string type;
    // The entry is keyed by type name, so {"long": {...}} gives "long". An entry that is empty or
    // no object leaves the type "", and the field still enters the map.
    if (entry.is_object() && !entry.empty()) type = entry.begin().key();
    if (type == "object" || type == "nested") continue;
    out.emplace(name, std::move(type));
  }
  return out;
}

Json es_filter_clause(const std::string& field, const std::string& value,
                      const EsFieldMap& fields) {
  auto it = fields.find(field);
  // A term query compares the value unanalysed, so "Quick Fox" would miss a text field indexed as
  // lower-case words. An unknown field gets the phrase match as well.
  const bool exact = it != fields.end() && it->second != "text" && it->second != "match_only_text";
  Json inner = Json::object();
  inner[field] = value;
  Json clause = Json::object();
  clause[exact ? "term" : "match_phrase"] = std::move(inner);
  return clause;
}

bool is_listed_field(std::string_view name, const EsFieldMap& fields) {
  constexpr std::string_view kSuffix = ".keyword";
  // Without this early return a text field such as "title" would itself be judged as text below
  // and drop out of the list.
  if (!name.ends_with(kSuffix)) return true;
  while (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  // "title.keyword" is hidden when "title" is text, and listed when "title" has another type or is
  // not in the map.
  return !is_text_type(fields, std::string(name));
}

Json es_search_body(const EsSearchParams& p, const EsFieldMap& fields) {
  Json must = Json::array();
  const auto text = trim_space(p.text);
  if (!text.empty()) {
    Json qs = Json::object();
    qs["query"] = std::string(text);
    qs["default_operator"] = "AND";
    // Lets free text run over fields of other types, such as a word against a number, without
    // failing the search.
    qs["lenient"] = true;
    must.push_back(Json{{"query_string", std::move(qs)}});
  }
  Json filter = Json::array();
  for (const auto& [field, value] : p.filters) {
    if (trim_space(field).empty()) continue;
    filter.push_back(es_filter_clause(field, value, fields));
  }
  // With filters alone the bool query would score hits 0; match_all gives them a constant score.
  if (must.empty()) must.push_back(Json{{"match_all", Json::object()}});
  Json boolean = Json::object();
  boolean["must"] = std::move(must);
  boolean["filter"] = std::move(filter);

  Json sort = Json::array();
  if (!p.sort) {
    sort.push_back(Json{{"_score", order(true)}});
  } else {
    std::string field = p.sort->first;
    // Text fields can't normally be sorted on, so "title" becomes "title.keyword" if that exists.
    // Without such a twin the name is sent unchanged and the server decides.
    if (is_text_type(fields, field) && fields.contains(field + ".keyword")) field += ".keyword";
    Json entry = Json::object();
    entry[field] = order(p.sort->second);
    sort.push_back(std::move(entry));
  }
  // Breaks ties of the first key. Each hit's "sort" thus holds two values, and search_after must
  // hold two as well.
  sort.push_back(Json{{"_doc", order(false)}});

  Json body = Json::object();
  body["query"] = Json{{"bool", std::move(boolean)}};
  // 0 becomes 1, 50 stays 50 and 25000 becomes 10000.
  body["size"] = p.size == 0 ? 1 : std::min(p.size, kMaxPage);
  body["track_total_hits"] = true;
  // A cursor wins over an offset, since Elasticsearch refuses search_after together with a
  // positive "from".
  if (p.search_after && !p.search_after->is_null()) {
    body["search_after"] = *p.search_after;
  } else if (p.from > 0) {
    body["from"] = p.from;
  }
  body["sort"] = std::move(sort);
  return body;
}

Task<EngineResult<Json>> es_search_page(EsClient client, EsSearchParams params) {
  const auto trimmed = trim_space(params.index);
  const std::string segment = encode_path_segment(trimmed.empty() ? "_all" : trimmed);

  const auto deadline = std::chrono::steady_clock::now() + params.limit;
  auto caps = co_await client.send("GET", "/" + segment + "/_field_caps?fields=*", std::nullopt,
                                   params.limit);
  if (!caps) co_return std::unexpected(caps.error());
  EsFieldMap fields;
  if (caps->status != 404) {
    if (auto e = elastic_status_error(*caps)) co_return std::unexpected(std::move(*e));
    if (caps->json) fields = es_field_map(*caps->json);
  }

  Json body = es_search_body(params, fields);
  const std::string path = "/" + segment + "/_search";
  // Must be rendered before the body is moved into the request. The replace handler turns invalid
  // UTF-8 from the inputs into U+FFFD, where the default one would throw.
  const std::string statement =
      "POST " + path + "\n" + body.dump(2, ' ', false, Json::error_handler_t::replace);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // If the first request used up the time, the search is not sent at all.
  if (left.count() <= 0) co_return std::unexpected(EngineError::timeout());
  auto r = co_await client.send("POST", path, EsBody::of_json(std::move(body)), left);
  if (!r) co_return std::unexpected(r.error());
  if (auto e = elastic_status_error(*r)) co_return std::unexpected(std::move(*e));

  const Json reply = r->json ? std::move(*r->json) : Json(nullptr);
  Json hits = Json::array();
  const Json outer = member_or_null(reply, "hits");
  const Json inner = member_or_null(outer, "hits");
  if (inner.is_array()) {
    for (const auto& h : inner) {
      Json hit = Json::object();
      // Hits are cut down to these five keys; other members of the server's hit are dropped.
      for (const char* key : {"_index", "_id", "_score", "_source", "sort"}) {
        hit[key] = member_or_null(h, key);
      }
      hits.push_back(std::move(hit));
    }
  }
  Json listed = Json::array();
  for (const auto& [name, type] : fields) {
    if (is_listed_field(name, fields)) listed.push_back(name);
  }
  Json out = Json::object();
  // A reply without a usable total counts as 0.
  out["total"] = hits_total(reply).value_or(0);
  out["took"] = member_or_null(reply, "took");
  out["hits"] = std::move(hits);
  out["fields"] = std::move(listed);
  out["statement"] = statement;
  co_return out;
}

}  // namespace rz
