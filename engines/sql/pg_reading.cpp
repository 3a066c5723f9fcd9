#include "engines/sql/pg_reading.h"

#include <pg_query.h>

#include <cstdint>
#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "engines/sql/kept_by_text.h"
#include "engines/sql/read_counts.h"

namespace rz::sql {
namespace {

// A run's statements are asked for a handful of times within
// milliseconds; a few dozen places cover several runs at once. Long texts
// (a pasted script's statement, a generated IN list) are read again: their
// trees would hold the memory of many short ones.
constexpr std::size_t kPlaces = 32;
constexpr std::size_t kMaxKeptText = 16 * 1024;
constexpr std::size_t kMaxKeptTree = 512 * 1024;
// A tree's nodes take several times its text; those of larger trees are
// read again at every ask rather than kept.
constexpr std::size_t kMaxKeptNodes = 64 * 1024;

using KeptReadings = KeptByText<std::shared_ptr<const PgReading>, kPlaces>;

KeptReadings& kept() {
  static KeptReadings k;
  return k;
}

std::optional<std::size_t> only_statement_in(const PgReading& reading) {
  if (!reading.parsed || !reading.walkable) return std::nullopt;
  const JsonView root(reading.tree, 0);
  const JsonView stmts = root.member("stmts");
  if (!root.is_object() || !stmts.is_array() || stmts.size() != 1) return std::nullopt;
  JsonView stmt;
  stmts.each([&](std::string_view, JsonView s) {
    stmt = s.member("stmt");
    return false;
  });
  if (!stmt.valid()) return std::nullopt;
  return stmt.offset();
}

std::shared_ptr<const PgReading> read_now(std::string_view text) {
  counted::once(counted::parse);
  auto out = std::make_shared<PgReading>();
  const std::string owned(text);
  PgQueryParseResult r = pg_query_parse(owned.c_str());
  if (r.error) {
    if (r.error->message) out->error = r.error->message;
  } else if (r.parse_tree) {
    out->parsed = true;
    out->tree = r.parse_tree;
    // A tree that a strict JSON reader would refuse: nesting too deep, or
    // bytes that are no UTF-8, as the parser passes a name's bytes through.
    out->walkable = !json_nesting_exceeds(out->tree, kPgMaxTreeDepth) && is_valid_utf8(out->tree);
    out->only_statement = only_statement_in(*out);
  }
  pg_query_free_parse_result(r);
  return out;
}

}  // namespace

std::shared_ptr<const PgReading> pg_reading(std::string_view text) {
  if (text.size() > kMaxKeptText) return read_now(text);
  if (auto kept_reading = kept().find(text)) return *kept_reading;
  // Parsed outside the table's lock: two threads asking for one new text
  // at once both parse it, and the later keeps its own.
  auto reading = read_now(text);
  if (reading->tree.size() <= kMaxKeptTree) kept().keep(text, reading);
  return reading;
}

std::shared_ptr<const PgTree> PgReading::nodes() const {
  auto read = [this]() -> std::shared_ptr<const PgTree> {
    if (!parsed) return nullptr;
    auto tree = PgTree::parse(this->tree, kPgMaxTreeDepth);
    if (!tree) return nullptr;
    return std::make_shared<const PgTree>(std::move(*tree));
  };
  if (tree.size() > kMaxKeptNodes) return read();
  std::call_once(nodes_once_, [&] { nodes_ = read(); });
  return nodes_;
}

std::optional<JsonView> pg_only_statement(const PgReading& reading) {
  if (!reading.only_statement) return std::nullopt;
  return JsonView(reading.tree, *reading.only_statement);
}

}  // namespace rz::sql
