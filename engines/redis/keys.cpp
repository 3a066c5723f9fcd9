// The key browser's exchanges with the server and the shaping of their
// replies.
#include "engines/redis/keys.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "engines/redis/cli.h"
#include "engines/redis/redis_cells.h"
#include "engines/redis/resp.h"

namespace rz {

namespace {

using Cmd = std::vector<std::string>;
using K = RespReply::Kind;

constexpr std::uint64_t kMaxPage = 10000;
// Offsets past this are read as this: a page is never further from the
// start of a key than a bounded walk.
constexpr std::uint64_t kMaxOffset = 1000000;
// In bytes. GETRANGE takes an inclusive end, so redis_key_value asks for 0 to this minus one.
constexpr std::uint64_t kStringView = 1048576;
// Inclusive: a set of exactly 5000 members is still read whole, one of 5001 is scanned.
constexpr std::int64_t kWholeSetLimit = 5000;
constexpr std::uint64_t kStreamStep = 1000;

// A nil array is refused here, so callers may go through `elements` without a nil check of their
// own.
bool is_array(const RespReply& r) { return r.kind == K::Array && !r.nil; }
bool is_text(const RespReply& r) { return r.kind == K::Simple || (r.kind == K::Bulk && !r.nil); }

// Nil, integer, error and nested replies become JSON null, which keeps a present but empty string
// distinct from a value that is not there.
Json cell_of(const RespReply& r) { return is_text(r) ? bytes_cell(r.text) : Json(nullptr); }

// A count of 0 becomes 1 and 50000 becomes 10000. The lower bound matters to redis_key_value,
// whose inclusive range end is `from + n - 1`.
std::uint64_t clamp_count(std::uint64_t count) {
  return std::clamp<std::uint64_t>(count, 1, kMaxPage);
}

// The cursor of a SCAN-shaped reply ("0" when absent) and its items.
std::string scan_cursor(const RespReply& r) {
  // SCAN ends a walk with cursor "0", so a reply without a readable cursor also ends the loops
  // that call this instead of keeping them going.
  if (is_array(r) && !r.elements.empty()) return resp_as_text(r.elements[0]).value_or("0");
  return "0";
}

}  // namespace

// Takes an integer reply or a text that is a decimal number as a whole: " +42 " gives 42, while
// "12a", an empty text or a number too large for 64 bits gives none.
std::optional<std::int64_t> resp_as_i64(const RespReply& reply) {
  if (reply.kind == K::Integer) return reply.integer;
  auto text = resp_as_text(reply);
  if (!text) return std::nullopt;
  std::string_view s = trim_space(*text);
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Elements that are not text are left out, so the result can be shorter than the reply and its
// positions need not match. Anything but an array gives an empty list.
std::vector<std::string> resp_bytes_list(const RespReply& reply) {
  std::vector<std::string> out;
  if (!is_array(reply)) return out;
  for (const auto& e : reply.elements) {
    if (is_text(e)) out.push_back(e.text);
  }
  return out;
}

// An unknown size or total is written as null rather than 0, so a reader can tell "not known" from
// "empty".
Json ScanPage::to_json() const {
  Json list = Json::array();
  for (const auto& k : keys) {
    Json o = Json::object();
    o["key"] = k.key;
    o["type"] = k.type;
    o["ttl"] = k.ttl;
    o["size"] = k.size ? Json(*k.size) : Json(nullptr);
    list.push_back(std::move(o));
  }
  Json out = Json::object();
  out["cursor"] = cursor;
  out["keys"] = std::move(list);
  out["scanned"] = scanned;
  out["total"] = total ? Json(*total) : Json(nullptr);
  return out;
}

// Makes one SCAN step, then describes the keys it returned with a single pipeline. The caller
// passes the returned cursor back for the next page until it is "0". A page may hold no keys while
// its cursor is not "0", because a step can match nothing.
Task<EngineResult<ScanPage>> redis_scan_page(EnginePtr engine, std::string db, std::string cursor,
                                             std::string pattern, std::optional<std::string> type,
                                             std::uint64_t count) {
  if (engine->kind() != EngineKind::Redis) {
    co_return engine_fail(EngineError::unsupported(std::string("redis_scan is not available for ") +
                                                   std::string(engine_kind_text(engine->kind()))));
  }
  auto state = redis_state(engine);
  auto number = parse_redis_db(db, state->db);
  if (!number) co_return std::unexpected(std::move(number.error()));
  if (trim_space(pattern).empty()) pattern = "*";
  std::optional<std::string> filter;
  if (type) {
    std::string t = to_ascii_lower(trim_space(*type));
    // Blank, "all" and "*" all mean no filter. The name is kept in lower case because the
    // comparison further down lowers the server's answer too.
    if (!t.empty() && t != "all" && t != "*") filter = std::move(t);
  }
  std::string from(trim_space(cursor));
  if (from.empty()) from = "0";

  auto lease = co_await state->pool->get();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto sel = co_await lease->conn().select_db(static_cast<std::int32_t>(*number));
  if (!sel) co_return std::unexpected(std::move(sel.error()));

  Cmd scan{"SCAN", from, "MATCH", pattern, "COUNT", std::to_string(clamp_count(count))};
  // The server filters only where `scan_type` is set. Otherwise the step returns keys of every
  // type and the check on each TYPE reply does the filtering.
  if (filter && state->scan_type) {
    scan.push_back("TYPE");
    scan.push_back(*filter);
  }
  auto reply = co_await lease->conn().roundtrip(std::move(scan));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->kind == K::Error) {
    // An Error reply is a complete exchange, so the stream position is known and the connection
    // can go back to the pool. The early returns on a failed exchange skip give_back, since after
    // an EngineError the connection must not be reused.
    std::move(*lease).give_back();
    co_return engine_fail(*EngineError::from_redis_reply(*reply));
  }
  ScanPage page;
  page.cursor = scan_cursor(*reply);
  std::vector<std::string> keys;
  if (is_array(*reply) && reply->elements.size() >= 2) keys = resp_bytes_list(reply->elements[1]);
  // Counted before the type filter below: a step that returns 200 keys of which 30 match reports
  // 200 scanned and lists 30.
  page.scanned = keys.size();

  // Encoded straight into one text: a page sends a few thousand commands.
  std::string cmds;
  // Starts at 1 for the DBSIZE appended after the loop. The count must equal the commands encoded,
  // as it says how many replies to read: 200 keys with memory usage make 601.
  std::size_t commands = 1;
  cmds.reserve(keys.size() * 96 + 16);
  for (const auto& k : keys) {
    encode_resp_command(cmds, {"TYPE", k});
    encode_resp_command(cmds, {"TTL", k});
    commands += 2;
    if (state->memory_usage) {
      encode_resp_command(cmds, {"MEMORY", "USAGE", k});
      ++commands;
    }
  }
  // Sent last so that its reply is `replies->back()` and does not shift the per-key replies.
  encode_resp_command(cmds, {"DBSIZE"});
  auto replies = co_await lease->conn().pipeline_encoded(std::move(cmds), commands);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  std::move(*lease).give_back();

  // Replies per key, which must match what the encoding loop sent for each. With 3, the key at
  // index 2 has its TYPE at 6, its TTL at 7 and its MEMORY USAGE at 8.
  const std::size_t s = state->memory_usage ? 3 : 2;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    KeyInfo info;
    info.type = resp_as_text((*replies)[i * s]).value_or("none");
    if (filter && to_ascii_lower(info.type) != *filter) continue;
    info.ttl = resp_as_i64((*replies)[i * s + 1]).value_or(-1);
    if (state->memory_usage) {
      auto size = resp_as_i64((*replies)[i * s + 2]);
      if (size && *size >= 0) info.size = size;
    }
    // Only the listed name is converted to UTF-8; the commands above were sent with the raw bytes
    // of the key.
    info.key = utf8_lossy(keys[i]);
    page.keys.push_back(std::move(info));
  }
  if (auto total = resp_as_i64(replies->back())) {
    page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
  }
  co_return page;
}

std::string pattern_segment(std::string_view segment) {
  return std::string(key_pattern_segment(segment));
}

// One separator is chosen for the whole name: ':' if it occurs anywhere, else '/'. So
// "user:1234:cart" gives "user:*:cart", and "a/b:7" is cut only at the colon and gives "a/b:*". A
// name with neither is a single segment.
std::string key_pattern(std::string_view name) {
  const char sep = name.find(':') != std::string_view::npos   ? ':'
                   : name.find('/') != std::string_view::npos ? '/'
                                                              : ':';
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = name.find(sep, at);
    // Empty segments stay empty, so "a::b" keeps both of its separators.
    out += pattern_segment(name.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    out.push_back(sep);
    at = end + 1;
  }
  return out;
}

// One command per key in the same order, so that reply i of the pipeline belongs to key i.
std::vector<Cmd> type_commands(const std::vector<std::string>& keys) {
  std::vector<Cmd> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back({"TYPE", k});
  return out;
}

Json redis_key_patterns(const std::vector<std::pair<std::string, PatternStat>>& patterns) {
  Json out = Json::array();
  for (const auto& [pattern, stat] : patterns) {
    Json o = Json::object();
    o["pattern"] = pattern;
    o["count"] = stat.count;
    o["types"] = Json(std::vector<std::string>(stat.types.begin(), stat.types.end()));
    o["example"] = stat.example;
    out.push_back(std::move(o));
  }
  return out;
}

// Groups a sample of key names by pattern instead of walking the whole database. The sample, its
// types and the DBSIZE total are read first; the grouping needs no connection and runs after the
// lease is given back.
Task<EngineResult<Json>> redis_keyspace(std::shared_ptr<RedisEngine> engine, std::string db) {
  auto number = parse_redis_db(db, engine->db);
  if (!number) co_return std::unexpected(std::move(number.error()));
  auto lease = co_await engine->pool->get();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto sel = co_await lease->conn().select_db(static_cast<std::int32_t>(*number));
  if (!sel) co_return std::unexpected(std::move(sel.error()));

  std::vector<std::string> keys;
  std::string cursor = "0";
  for (int scans = 1;; ++scans) {
    Cmd scan{"SCAN", cursor, "COUNT", "500"};
    auto reply = co_await lease->conn().roundtrip(std::move(scan));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->kind == K::Error) {
      std::move(*lease).give_back();
      co_return engine_fail(*EngineError::from_redis_reply(*reply));
    }
    cursor = scan_cursor(*reply);
    if (is_array(*reply) && reply->elements.size() >= 2) {
      for (auto& k : resp_bytes_list(reply->elements[1])) keys.push_back(std::move(k));
    }
    // The walk ends when the cursor returns to "0", after the 51st SCAN, or once 1000 keys are
    // held. The cap on scans bounds the time spent where steps return few keys.
    if (cursor == "0" || scans > 50 || keys.size() >= 1000) break;
  }
  // COUNT is only a hint to SCAN, so the last step can push the sample past 1000.
  if (keys.size() > 1000) keys.resize(1000);
  auto types = co_await lease->conn().pipeline(type_commands(keys));
  if (!types) co_return std::unexpected(std::move(types.error()));
  std::vector<std::string_view> dbsize{"DBSIZE"};
  auto total = co_await lease->conn().call(std::move(dbsize));
  if (!total) co_return std::unexpected(std::move(total.error()));
  std::move(*lease).give_back();

  std::map<std::string, PatternStat> stats;
  for (std::size_t i = 0; i < keys.size() && i < types->size(); ++i) {
    std::string name = utf8_lossy(keys[i]);
    auto [it, fresh] = stats.try_emplace(key_pattern(name));
    // The first sampled key of a pattern becomes its example; later ones only add to the count and
    // the types.
    if (fresh) it->second.example = name;
    ++it->second.count;
    it->second.types.insert(resp_as_text((*types)[i]).value_or(""));
  }
  std::vector<std::pair<std::string, PatternStat>> list(stats.begin(), stats.end());
  // The list comes out of a map in pattern order and the sort is stable, so equal counts stay
  // alphabetical: a=5, b=9, c=5 becomes b, a, c. The cut to 100 must follow, so that the most
  // frequent patterns are the ones kept.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  if (list.size() > 100) list.resize(100);
  Json out = Json::object();
  out["kind"] = "keyspace";
  out["db"] = *number;
  // `keys` is the server's count for the whole database, while `sample` is how many names the
  // pattern counts are drawn from.
  out["keys"] = resp_as_i64(*total).value_or(0);
  out["sample"] = keys.size();
  out["patterns"] = redis_key_patterns(list);
  co_return out;
}

namespace {

// A hash or set: whole and sorted up to 5,000 members, else scanned in
// steps until the page is covered.
Task<EngineResult<std::pair<std::int64_t, Json>>> read_members(RespConn& conn, std::string key,
                                                               bool hash, std::uint64_t offset,
                                                               std::uint64_t n) {
  Cmd len{hash ? "HLEN" : "SCARD", key};
  auto total_reply = co_await conn.roundtrip(std::move(len));
  if (!total_reply) co_return std::unexpected(std::move(total_reply.error()));
  const std::int64_t total = resp_as_i64(*total_reply).value_or(0);
  // Members to collect before the page is covered. Each scanned page starts again at cursor "0"
  // and passes over the first `offset` members, so deep pages cost more.
  const std::uint64_t need = offset + n;
  // HGETALL and HSCAN return fields and values in one flat list, so a hash member takes two items.
  // For offset 20000 and a page of 100, the scan goes on until it holds 40200 items.
  const std::size_t stride = hash ? 2 : 1;
  const bool whole = total <= kWholeSetLimit;
  std::vector<RespReply> items;
  if (whole) {
    Cmd all{hash ? "HGETALL" : "SMEMBERS", key};
    auto r = co_await conn.roundtrip(std::move(all));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (is_array(*r)) items = std::move(r->elements);
  } else {
    std::string cursor = "0";
    do {
      Cmd scan{hash ? "HSCAN" : "SSCAN", key, cursor, "COUNT", "1000"};
      auto r = co_await conn.roundtrip(std::move(scan));
      if (!r) co_return std::unexpected(std::move(r.error()));
      cursor = scan_cursor(*r);
      if (is_array(*r) && r->elements.size() >= 2 && is_array(r->elements[1])) {
        for (auto& e : r->elements[1].elements) items.push_back(std::move(e));
      }
    } while (cursor != "0" && items.size() / stride < need);
  }
  std::vector<Json> cells;
  if (hash) {
    for (std::size_t i = 0; i < items.size(); i += 2) {
      // A last field without a value is paired with null, so the read never goes past the list.
      cells.push_back(Json::array(
          {cell_of(items[i]), i + 1 < items.size() ? cell_of(items[i + 1]) : Json(nullptr)}));
    }
  } else {
    for (const auto& e : items) cells.push_back(cell_of(e));
  }
  // The server promises no order for these members, so sorting keeps pages consistent between
  // calls. A scanned result is only part of the key and stays in cursor order.
  if (whole) {
    std::vector<std::pair<std::string, Json>> keyed;
    keyed.reserve(cells.size());
    // The sort key is the JSON text of the member, or of the field for a hash, so "10" comes
    // before "9". std::move is only a cast here: the text is made before the pair takes the cell.
    for (auto& c : cells) keyed.emplace_back((hash ? c[0] : c).dump(), std::move(c));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    cells.clear();
    for (auto& k : keyed) cells.push_back(std::move(k.second));
  }
  Json page = Json::array();
  // An offset at or past the end gives an empty page.
  for (std::size_t i = offset; i < cells.size() && i < offset + n; ++i) page.push_back(cells[i]);
  co_return std::make_pair(total, std::move(page));
}

// Entries of a stream from position `offset`, read in bounded steps that
// each start after the last id seen.
Task<EngineResult<Json>> read_stream(RespConn& conn, std::string key, std::uint64_t offset,
                                     std::uint64_t n) {
  Json page = Json::array();
  std::uint64_t seen = 0;
  std::string start = "-";
  while (page.size() < n) {
    // Skipped entries are fetched too, as a stream has no read by position. For offset 1500 and n
    // 100 the steps ask for 1000 and then 600; of the second, 500 are skipped and 100 kept.
    const std::uint64_t want = std::min<std::uint64_t>(kStreamStep, offset + n - seen);
    Cmd xrange{"XRANGE", key, start, "+", "COUNT", std::to_string(want)};
    auto r = co_await conn.roundtrip(std::move(xrange));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!is_array(*r) || r->elements.empty()) break;
    const std::string before = start;
    for (const auto& entry : r->elements) {
      std::string id;
      if (is_array(entry) && !entry.elements.empty()) {
        id = resp_as_text(entry.elements[0]).value_or("");
      }
      // The "(" makes the next XRANGE start exclusive, so the last entry of this step is not read
      // twice. It moves on for skipped entries as well.
      if (!id.empty()) start = "(" + id;
      if (seen++ < offset) continue;
      if (page.size() >= n) break;
      Json fields = Json::object();
      if (is_array(entry) && entry.elements.size() >= 2 && is_array(entry.elements[1])) {
        const auto& f = entry.elements[1].elements;
        for (std::size_t i = 0; i < f.size(); i += 2) {
          fields[resp_as_text(f[i]).value_or("")] =
              i + 1 < f.size() ? cell_of(f[i + 1]) : Json(nullptr);
        }
      }
      Json o = Json::object();
      o["id"] = id;
      o["fields"] = std::move(fields);
      page.push_back(std::move(o));
    }
    // A short step means the stream has ended. An unchanged start means no entry had a readable
    // id, and without this check the same range would be asked for again and again.
    if (r->elements.size() < want || start == before) break;
  }
  co_return page;
}

}  // namespace

// Asks for the type first, then reads the value with the commands that suit it, all on one leased
// connection.
Task<EngineResult<Json>> redis_key_value(std::shared_ptr<RedisEngine> engine, std::string db,
                                         std::string key, std::uint64_t offset,
                                         std::uint64_t count) {
  auto number = parse_redis_db(db, engine->db);
  if (!number) co_return std::unexpected(std::move(number.error()));
  const std::uint64_t n = clamp_count(count);
  const std::uint64_t from = std::min(offset, kMaxOffset);
  auto lease = co_await engine->pool->get();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  RespConn& conn = lease->conn();
  auto sel = co_await conn.select_db(static_cast<std::int32_t>(*number));
  if (!sel) co_return std::unexpected(std::move(sel.error()));

  std::vector<Cmd> head{{"TYPE", key}, {"TTL", key}};
  if (engine->memory_usage) head.push_back({"MEMORY", "USAGE", key});
  auto first = co_await conn.pipeline(std::move(head));
  if (!first) co_return std::unexpected(std::move(first.error()));
  const std::string type = resp_as_text((*first)[0]).value_or("none");
  // -2 is what TTL answers for a key that does not exist, whereas -1 means a key with no expiry.
  const std::int64_t ttl = resp_as_i64((*first)[1]).value_or(-2);
  Json size = nullptr;
  if (engine->memory_usage) {
    // The third reply exists only when MEMORY USAGE was sent, so this index must stay under the
    // same condition as the push above.
    if (auto s = resp_as_i64((*first)[2]); s && *s >= 0) size = *s;
  }
  // These defaults are also the answer for a type that no branch below handles, such as "none" for
  // a missing key: total 0 and a null value.
  std::int64_t total = 0;
  Json value = nullptr;
  bool truncated = false;
  // LRANGE and ZRANGE include both ends, so offset 20 with 10 elements reads 20 to 29.
  const std::string start = std::to_string(from), stop = std::to_string(from + n - 1);

  if (type == "string" || type == "list" || type == "zset") {
    std::vector<Cmd> body;
    if (type == "string") {
      body = {{"STRLEN", key}, {"GETRANGE", key, "0", std::to_string(kStringView - 1)}};
    } else if (type == "list") {
      body = {{"LLEN", key}, {"LRANGE", key, start, stop}};
    } else {
      body = {{"ZCARD", key}, {"ZRANGE", key, start, stop, "WITHSCORES"}};
    }
    auto r = co_await conn.pipeline(std::move(body));
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Each of the three bodies puts the length first and the content second, which is what the two
    // indexes rely on.
    total = resp_as_i64((*r)[0]).value_or(0);
    const RespReply& content = (*r)[1];
    if (type == "string") {
      // The total of a string is its length in bytes. A value of exactly 1048576 bytes fits and is
      // not marked.
      truncated = total > static_cast<std::int64_t>(kStringView);
      value = cell_of(content);
    } else {
      value = Json::array();
      if (is_array(content)) {
        const auto& e = content.elements;
        if (type == "list") {
          for (const auto& x : e) value.push_back(cell_of(x));
        } else {
          // WITHSCORES is read as a flat list of member, score, member, score; a score that is
          // absent or not text stays null.
          for (std::size_t i = 0; i < e.size(); i += 2) {
            Json score = nullptr;
            if (i + 1 < e.size()) {
              if (auto t = resp_as_text(e[i + 1])) score = float_text_cell(*t);
            }
            value.push_back(Json::array({cell_of(e[i]), std::move(score)}));
          }
        }
      }
    }
  } else if (type == "stream") {
    Cmd xlen{"XLEN", key};
    auto len = co_await conn.roundtrip(std::move(xlen));
    if (!len) co_return std::unexpected(std::move(len.error()));
    total = resp_as_i64(*len).value_or(0);
    auto page = co_await read_stream(conn, key, from, n);
    if (!page) co_return std::unexpected(std::move(page.error()));
    value = std::move(*page);
  } else if (type == "hash" || type == "set") {
    auto r = co_await read_members(conn, key, type == "hash", from, n);
    if (!r) co_return std::unexpected(std::move(r.error()));
    total = r->first;
    value = std::move(r->second);
  }
  // All exchanges are complete here. `conn` refers into the lease and must not be used after this.
  std::move(*lease).give_back();

  Json out = Json::object();
  out["type"] = type;
  out["ttl"] = ttl;
  out["size"] = std::move(size);
  out["total"] = total;
  out["value"] = std::move(value);
  out["offset"] = offset;
  out["truncated"] = truncated;
  co_return out;
}

// Decides whether a segment looks like an identifier, and returns "*" or the segment itself. The
// result may view the caller's text, which must outlive it.
std::string_view key_pattern_segment(std::string_view s) {
  // Needed because `all_digits` starts out true, which would turn an empty segment into "*".
  if (s.empty()) return s;
  bool all_digits = true, hexish = true, wordish = true;
  std::size_t digits = 0;
  for (char c : s) {
    const bool d = c >= '0' && c <= '9';
    const bool hx = d || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digits += d;
    all_digits &= d;
    hexish &= hx || c == '-';
    wordish &= letter || d || c == '_' || c == '-';
  }
  if (all_digits) return "*";
  // Hex digits and dashes, at least 8 long. The digit requirement keeps words made of hex letters:
  // "feedface" stays, "feedfac3" becomes "*".
  if (s.size() > 7 && hexish && digits >= 1) return "*";
  // Longer mixed identifiers, from 16 characters with two digits or more: "order-2024-archive"
  // becomes "*", while "user1" stays. A byte outside ASCII letters, digits, '_' and '-' rules this
  // out.
  if (s.size() > 15 && wordish && digits >= 2) return "*";
  return s;
}

}  // namespace rz
