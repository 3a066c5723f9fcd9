// The automatic row limit and the write-count rewrite.
//
// PostgreSQL parts are printed by the parser's own deparser: the statement
// is parsed into its protocol-buffer tree, the wanted subtrees are copied
// byte for byte into a small statement of their own (SELECT FROM <items>,
// SELECT WHERE <condition>, …), and that statement is deparsed and its
// fixed opening taken off. Working on the tree, never on cut-out text, is
// what keeps a part's end exact: a condition such as a IS DISTINCT FROM b
// holds a FROM that no keyword search would place right. Only the few
// field numbers below are needed; they are those of the parser's published
// tree format (pg_query.proto), which the tests pin down through outputs.
//
// Every count query is checked before it is handed out (`count_is_safe`),
// since the write estimate runs it without approval.
#include "engines/sql/rewrite.h"

#include <pg_query.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "engines/sql/classify.h"
#include "engines/sql/json_view.h"
#include "engines/sql/kept_by_text.h"
#include "engines/sql/mysql_clauses.h"
#include "engines/sql/pg_reading.h"
#include "engines/sql/split.h"

namespace rz::sql {
namespace {

constexpr std::string_view kCountFrom = "SELECT COUNT(*) FROM ";

// ---- statement text ----

bool is_code(const Token& t) {
  return t.kind != TokenKind::Whitespace && t.kind != TokenKind::LineComment &&
         t.kind != TokenKind::BlockComment;
}

// The statement up to the end of its last code token: trailing semicolons,
// white space and comments are cut, so whatever is appended after a line
// feed is code of the same statement. None when the text doesn't tokenize,
// holds nothing, holds a semicolon before its end, or (MySQL) holds an
// executable comment.
std::optional<std::string_view> statement_text(Dialect d, std::string_view text) {
  auto toks = tokenize(d, text);
  if (!toks) return std::nullopt;
  std::size_t end = 0;
  bool code = false;
  bool semicolon = false;
  for (const Token& t : *toks) {
    if (d == Dialect::MySql && t.kind == TokenKind::BlockComment &&
        (t.text.starts_with("/*!") || t.text.starts_with("/*M!")))
      return std::nullopt;
    if (!is_code(t)) continue;
    if (t.kind == TokenKind::Punct && t.text == ";") {
      semicolon = true;
      continue;
    }
    if (semicolon) return std::nullopt;
    code = true;
    end = static_cast<std::size_t>(t.text.data() - text.data()) + t.text.size();
  }
  if (!code) return std::nullopt;
  return text.substr(0, end);
}

bool one_statement(Dialect d, std::string_view text) {
  return split_statements(d, text).size() == 1;
}

// The write's LIMIT as a cap: decimal digits with an optional leading plus
// sign that fit 64 bits; a sign alone, a minus, a parameter or an
// expression give none.
std::optional<std::uint64_t> read_cap(std::string_view limit) {
  if (limit.starts_with('+')) {
    limit.remove_prefix(1);
    while (!limit.empty() && limit.front() == ' ') limit.remove_prefix(1);
  }
  if (limit.empty() ||
      !std::all_of(limit.begin(), limit.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(limit.data(), limit.data() + limit.size(), v);
  if (r.ec != std::errc() || r.ptr != limit.data() + limit.size()) return std::nullopt;
  return v;
}

// ---- PostgreSQL: the parser's trees ----

// The one statement node of a parsed text ({"SelectStmt": {…}} and the
// like), or none.
std::optional<Json> pg_single_statement(std::string_view text) {
  auto tree = pg_parse_tree(text);
  if (!tree) return std::nullopt;
  const Json& stmts = tree->value("stmts", Json::array());
  if (!stmts.is_array() || stmts.size() != 1 || !stmts[0].is_object()) return std::nullopt;
  Json stmt = stmts[0].value("stmt", Json());
  if (!stmt.is_object() || stmt.size() != 1) return std::nullopt;
  return stmt;
}

// Whether any part of a tree modifies data, locks rows or writes a table.
// A tree nested deeper than the walk goes counts as writing.
bool pg_writes_anywhere(const Json& node, int depth = 0) {
  if (depth > 4000) return true;
  if (node.is_array()) {
    return std::any_of(node.begin(), node.end(),
                       [&](const Json& item) { return pg_writes_anywhere(item, depth + 1); });
  }
  if (!node.is_object()) return false;
  for (const auto& [key, value] : node.items()) {
    if (key == "InsertStmt" || key == "UpdateStmt" || key == "DeleteStmt" || key == "MergeStmt" ||
        key == "intoClause")
      return true;
    if (key == "lockingClause" && !(value.is_array() && value.empty())) return true;
    if (pg_writes_anywhere(value, depth + 1)) return true;
  }
  return false;
}

// Protocol-buffer wire format, as far as reading and building a few
// messages of the tree takes it.
namespace pb {

struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::uint64_t value = 0;  // varint fields
  std::string_view bytes;   // length-delimited fields
};

bool read_varint(std::string_view s, std::size_t& i, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

class Message {
 public:
  static std::optional<Message> read(std::string_view s) {
    Message m;
    std::size_t i = 0;
    while (i < s.size()) {
      std::uint64_t tag = 0;
      if (!read_varint(s, i, tag)) return std::nullopt;
      Field f;
      f.number = static_cast<std::uint32_t>(tag >> 3);
      f.wire = static_cast<std::uint32_t>(tag & 7);
      std::uint64_t len = 0;
      switch (f.wire) {
        case 0:
          if (!read_varint(s, i, f.value)) return std::nullopt;
          break;
        case 1:
          if (s.size() - i < 8) return std::nullopt;
          i += 8;
          break;
        case 2:
          if (!read_varint(s, i, len) || len > s.size() - i) return std::nullopt;
          f.bytes = s.substr(i, len);
          i += len;
          break;
        case 5:
          if (s.size() - i < 4) return std::nullopt;
          i += 4;
          break;
        default:
          return std::nullopt;
      }
      m.fields_.push_back(f);
    }
    return m;
  }

  const std::vector<Field>& fields() const { return fields_; }
  const Field* get(std::uint32_t number) const {
    for (const Field& f : fields_)
      if (f.number == number) return &f;
    return nullptr;
  }
  bool has(std::uint32_t number) const { return get(number) != nullptr; }
  std::optional<std::string_view> bytes(std::uint32_t number) const {
    const Field* f = get(number);
    if (!f || f->wire != 2) return std::nullopt;
    return f->bytes;
  }
  std::uint64_t value(std::uint32_t number, std::uint64_t otherwise) const {
    const Field* f = get(number);
    return f && f->wire == 0 ? f->value : otherwise;
  }
  std::vector<std::string_view> all(std::uint32_t number) const {
    std::vector<std::string_view> out;
    for (const Field& f : fields_)
      if (f.number == number && f.wire == 2) out.push_back(f.bytes);
    return out;
  }

 private:
  std::vector<Field> fields_;
};

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void put_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}
void put_value(std::string& out, std::uint32_t number, std::uint64_t v) {
  put_varint(out, static_cast<std::uint64_t>(number) << 3);
  put_varint(out, v);
}

}  // namespace pb

// Field numbers of the tree format.
namespace tree {
constexpr std::uint32_t kResultVersion = 1, kResultStmts = 2;  // ParseResult
constexpr std::uint32_t kRawStmt = 1;                          // RawStmt.stmt
// Node, one field per node type:
constexpr std::uint32_t kRangeVar = 2, kCurrentOfExpr = 42, kInsertStmt = 54, kDeleteStmt = 55,
                        kUpdateStmt = 56, kSelectStmt = 58, kDropStmt = 73, kTruncateStmt = 74;
namespace select {
constexpr std::uint32_t kFrom = 4, kWhere = 5, kValues = 10, kLimitOffset = 12, kLimitCount = 13,
                        kLimitOption = 14, kWith = 16, kOp = 17;
constexpr std::uint64_t kLimitOptionDefault = 1, kSetOpNone = 1;
}  // namespace select
namespace update {
constexpr std::uint32_t kRelation = 1, kWhere = 3, kFrom = 4, kWith = 6;
}
namespace remove {
constexpr std::uint32_t kRelation = 1, kUsing = 2, kWhere = 3, kWith = 5;
}
namespace insert {
constexpr std::uint32_t kSource = 3, kWith = 6;
}
namespace truncate {
constexpr std::uint32_t kRelations = 1;
}
namespace drop {
constexpr std::uint32_t kObjects = 1, kRemoveType = 2, kBehavior = 3;
constexpr std::uint64_t kObjectTable = 42, kRestrict = 1;
}  // namespace drop
}  // namespace tree

std::optional<std::string> pg_protobuf(std::string_view text) {
  const std::string owned(text);
  PgQueryProtobufParseResult r = pg_query_parse_protobuf(owned.c_str());
  std::optional<std::string> out;
  if (!r.error && r.parse_tree.data) out.emplace(r.parse_tree.data, r.parse_tree.len);
  pg_query_free_protobuf_parse_result(r);
  return out;
}

std::string node_of(std::uint32_t type, std::string_view fields) {
  std::string node;
  pb::put_bytes(node, type, fields);
  return node;
}

// Prints statement nodes in the parser's standard form.
class PgPrinter {
 public:
  explicit PgPrinter(std::uint64_t version) : version_(version) {}

  std::optional<std::string> statement(std::string_view node) const {
    std::string raw;
    pb::put_bytes(raw, tree::kRawStmt, node);
    std::string result;
    pb::put_value(result, tree::kResultVersion, version_);
    pb::put_bytes(result, tree::kResultStmts, raw);
    PgQueryProtobuf in{result.size(), result.data()};
    PgQueryDeparseResult r = pg_query_deparse_protobuf(in);
    std::optional<std::string> out;
    if (!r.error && r.query) out.emplace(r.query);
    pg_query_free_deparse_result(r);
    return out;
  }

  // "SELECT FROM a, b JOIN c ON …" → "a, b JOIN c ON …".
  std::optional<std::string> from_list(const std::vector<std::string_view>& items) const {
    std::string fields;
    for (std::string_view item : items) pb::put_bytes(fields, tree::select::kFrom, item);
    return opening_off(select(std::move(fields)), "SELECT FROM ");
  }

  // "SELECT WHERE <condition>" → the condition.
  std::optional<std::string> condition(std::string_view node) const {
    std::string fields;
    pb::put_bytes(fields, tree::select::kWhere, node);
    return opening_off(select(std::move(fields)), "SELECT WHERE ");
  }

  // "WITH … SELECT" → "WITH …".
  std::optional<std::string> with_clause(std::string_view with) const {
    std::string fields;
    pb::put_bytes(fields, tree::select::kWith, with);
    auto text = select(std::move(fields));
    constexpr std::string_view kTail = " SELECT";
    if (!text || !text->starts_with("WITH ") || !text->ends_with(kTail)) return std::nullopt;
    text->resize(text->size() - kTail.size());
    return text;
  }

 private:
  std::optional<std::string> select(std::string fields) const {
    pb::put_value(fields, tree::select::kLimitOption, tree::select::kLimitOptionDefault);
    pb::put_value(fields, tree::select::kOp, tree::select::kSetOpNone);
    return statement(node_of(tree::kSelectStmt, fields));
  }

  static std::optional<std::string> opening_off(std::optional<std::string> text,
                                                std::string_view opening) {
    if (!text || !text->starts_with(opening) || text->size() == opening.size()) return std::nullopt;
    return text->substr(opening.size());
  }

  std::uint64_t version_;
};

// ---- the safety of a count query ----

bool string_with_backslash(const Token& t) {
  return t.kind == TokenKind::String && t.text.find('\\') != std::string_view::npos;
}

// The count query is one statement, judged a read by the classifier, and
// nothing in it modifies data, locks rows or writes through INTO, even
// where the classifier's parser path doesn't look (subqueries).
bool count_is_safe(Dialect d, const std::string& sql) {
  if (!one_statement(d, sql)) return false;
  if (classify_statement(d, sql).write) return false;
  if (d == Dialect::Postgres) {
    auto stmt = pg_single_statement(sql);
    return stmt && stmt->contains("SelectStmt") && !pg_writes_anywhere(*stmt);
  }
  // MySQL: the parts were printed without comments, so a comment here would
  // be one the printing made. A backslash in a string reads differently
  // under NO_BACKSLASH_ESCAPES, which could move where a string ends.
  auto toks = tokenize(d, sql);
  if (!toks) return false;
  std::string previous;  // the word before, in upper case
  for (const Token& t : *toks) {
    if (t.kind == TokenKind::LineComment || t.kind == TokenKind::BlockComment) return false;
    if (string_with_backslash(t)) return false;
    if (t.kind != TokenKind::Word) continue;
    std::string w = to_ascii_upper(t.text);
    if (w == "INTO" || w == "LOCK" || (previous == "FOR" && (w == "UPDATE" || w == "SHARE")))
      return false;
    previous = std::move(w);
  }
  return parse_query(d, sql).has_value();
}

WriteEstimatePlan checked(Dialect d, std::string sql, std::optional<std::uint64_t> limit = {}) {
  if (!count_is_safe(d, sql)) return NoEstimate{};
  return CountQuery{std::move(sql), limit};
}

// ---- PostgreSQL ----

// Where the LIMIT goes after a PostgreSQL statement: the end of its text
// up to its last code token, or none when it takes no LIMIT. Works on the
// parser's reading of the statement that the classifier and the run take
// too (pg_reading.h), read in place. The text with the LIMIT appended is
// not parsed again: a query with no limit, offset, fetch, locking or INTO
// clause of its own, that is neither VALUES nor TABLE and ends at a code
// token, takes a LIMIT after it wherever the grammar lets it end.
std::optional<std::size_t> pg_limit_place(std::string_view text) {
  auto body = statement_text(Dialect::Postgres, text);
  if (!body) return std::nullopt;
  const auto reading = pg_reading(*body);
  const auto only = pg_only_statement(*reading);
  if (!only) return std::nullopt;
  const JsonView stmt = *only;
  if (!stmt.is_object() || stmt.size() != 1) return std::nullopt;
  const JsonView sel = stmt.member("SelectStmt");
  if (!sel.is_object()) return std::nullopt;
  bool refused = false;
  bool set_op = false;
  JsonView values, targets;
  sel.each([&](std::string_view k, JsonView v) {
    if (k == "limitCount" || k == "limitOffset" || k == "intoClause")
      refused = true;
    else if (k == "limitOption")
      refused = !v.is_string() || v.string() != "LIMIT_OPTION_DEFAULT";
    else if (k == "lockingClause")
      refused = !v.is_array() || v.size() != 0;
    else if (k == "op")
      set_op = !v.is_string() || v.string() != "SETOP_NONE";
    else if (k == "valuesLists")
      values = v;
    else if (k == "targetList")
      targets = v;
    return !refused;
  });
  if (refused) return std::nullopt;
  if (!set_op) {
    // The parser folds a parenthesised query into its contents, so the
    // parenthesis is seen in the text.
    auto toks = tokenize(Dialect::Postgres, *body);
    if (!toks) return std::nullopt;
    const auto first = std::find_if(toks->begin(), toks->end(), is_code);
    const bool parens = first != toks->end() && first->text == "(";
    if (!parens) {
      if (values.valid()) return std::nullopt;
      // TABLE t reads as SELECT * FROM t whose star stands nowhere in the text.
      if (targets.is_array() && targets.size() == 1) {
        JsonView target;
        targets.each([&](std::string_view, JsonView t) {
          target = t;
          return false;
        });
        if (target.member("ResTarget").member("location").scalar() == "-1") return std::nullopt;
      }
    }
  }
  auto q = parse_query(Dialect::Postgres, *body);
  if (!q || !q->body || q->body->kind == QueryBody::Kind::Modify || check_query(*q))
    return std::nullopt;
  // Whatever the number, the same digits stand after the same text.
  std::string out(*body);
  out += "\nLIMIT 1";
  if (!one_statement(Dialect::Postgres, out)) return std::nullopt;
  return body->size();
}

// The places found are kept by statement text, as the readings are: a run
// asks for its statement's place up to twice (the editor's limit, then the
// cap), and a statement is often run again. The place depends on the text
// alone, so a kept one is never stale. Only a bounded number of short
// texts is kept.
class KeptLimitPlaces {
 public:
  std::optional<std::size_t> place(std::string_view text) {
    if (text.size() > kMaxKeptText) return pg_limit_place(text);
    if (auto end = places_.find(text)) return *end;
    // Found outside the table's lock: two threads asking for one new text
    // at once both look, and the later keeps its own.
    const std::optional<std::size_t> end = pg_limit_place(text);
    places_.keep(text, end);
    return end;
  }

 private:
  static constexpr std::size_t kMaxKeptText = 16 * 1024;
  KeptByText<std::optional<std::size_t>, 32> places_;
};

std::optional<std::string> pg_limit(std::string_view text, std::uint64_t limit) {
  static KeptLimitPlaces kept;
  const std::optional<std::size_t> end = kept.place(text);
  if (!end) return std::nullopt;
  std::string out;
  out.reserve(*end + 27);
  out.append(text.substr(0, *end));
  out += "\nLIMIT ";
  out += std::to_string(limit);
  return out;
}

WriteEstimatePlan pg_count(std::string_view text) {
  auto buf = pg_protobuf(text);
  if (!buf) return NoEstimate{};
  auto result = pb::Message::read(*buf);
  if (!result) return NoEstimate{};
  const auto stmts = result->all(tree::kResultStmts);
  if (stmts.size() != 1) return NoEstimate{};
  auto raw = pb::Message::read(stmts[0]);
  if (!raw) return NoEstimate{};
  auto node = raw->bytes(tree::kRawStmt);
  if (!node) return NoEstimate{};
  auto wrapper = pb::Message::read(*node);
  if (!wrapper || wrapper->fields().size() != 1 || wrapper->fields()[0].wire != 2)
    return NoEstimate{};
  const pb::Field& kind = wrapper->fields()[0];
  auto stmt = pb::Message::read(kind.bytes);
  if (!stmt) return NoEstimate{};
  const PgPrinter print(result->value(tree::kResultVersion, 0));

  // "WITH … " before the count when the write has a WITH clause: its names
  // may be used in the tables, the condition or the source query.
  auto with_prefix = [&](std::uint32_t field) -> std::optional<std::string> {
    auto with = stmt->bytes(field);
    if (!with) return std::string();
    auto text = print.with_clause(*with);
    if (!text) return std::nullopt;
    return *text + " ";
  };
  // SELECT COUNT(*) FROM <relation>, <more> [WHERE <condition>].
  auto count_over = [&](std::uint32_t relation, std::uint32_t more, std::uint32_t where,
                        std::uint32_t with) -> WriteEstimatePlan {
    auto rel = stmt->bytes(relation);
    if (!rel) return NoEstimate{};
    const std::string rel_node = node_of(tree::kRangeVar, *rel);
    std::vector<std::string_view> items{rel_node};
    for (std::string_view item : stmt->all(more)) items.push_back(item);
    auto from = print.from_list(items);
    auto prefix = with_prefix(with);
    if (!from || !prefix) return NoEstimate{};
    std::string sql = *prefix + std::string(kCountFrom) + *from;
    if (auto cond = stmt->bytes(where)) {
      // WHERE CURRENT OF names a cursor's row, which a SELECT can't.
      auto cond_node = pb::Message::read(*cond);
      if (!cond_node || cond_node->has(tree::kCurrentOfExpr)) return NoEstimate{};
      auto text = print.condition(*cond);
      if (!text) return NoEstimate{};
      sql += " WHERE " + *text;
    }
    return checked(Dialect::Postgres, std::move(sql));
  };

  switch (kind.number) {
    case tree::kUpdateStmt:
      return count_over(tree::update::kRelation, tree::update::kFrom, tree::update::kWhere,
                        tree::update::kWith);
    case tree::kDeleteStmt:
      return count_over(tree::remove::kRelation, tree::remove::kUsing, tree::remove::kWhere,
                        tree::remove::kWith);
    case tree::kInsertStmt: {
      auto source = stmt->bytes(tree::insert::kSource);
      if (!source) return NoEstimate{};  // DEFAULT VALUES
      auto source_node = pb::Message::read(*source);
      if (!source_node) return NoEstimate{};
      if (auto sel_bytes = source_node->bytes(tree::kSelectStmt)) {
        auto sel = pb::Message::read(*sel_bytes);
        if (!sel) return NoEstimate{};
        const bool plain_values =
            sel->has(tree::select::kValues) && !sel->has(tree::select::kLimitCount) &&
            !sel->has(tree::select::kLimitOffset) && !sel->has(tree::select::kWith) &&
            sel->value(tree::select::kOp, tree::select::kSetOpNone) == tree::select::kSetOpNone;
        if (plain_values) return ExactRows{sel->all(tree::select::kValues).size()};
      }
      auto query = print.statement(*source);
      auto prefix = with_prefix(tree::insert::kWith);
      if (!query || !prefix) return NoEstimate{};
      return checked(Dialect::Postgres,
                     *prefix + std::string(kCountFrom) + "(" + *query + ") AS dbn_estimate");
    }
    case tree::kTruncateStmt: {
      const auto tables = stmt->all(tree::truncate::kRelations);
      if (tables.empty()) return NoEstimate{};
      auto from = print.from_list({tables.front()});
      if (!from) return NoEstimate{};
      return checked(Dialect::Postgres, std::string(kCountFrom) + *from);
    }
    case tree::kDropStmt: {
      const auto objects = stmt->all(tree::drop::kObjects);
      if (stmt->value(tree::drop::kRemoveType, 0) != tree::drop::kObjectTable ||
          objects.size() != 1)
        return NoEstimate{};
      std::string fields;
      pb::put_bytes(fields, tree::drop::kObjects, objects.front());
      pb::put_value(fields, tree::drop::kRemoveType, tree::drop::kObjectTable);
      pb::put_value(fields, tree::drop::kBehavior, tree::drop::kRestrict);
      auto text = print.statement(node_of(tree::kDropStmt, fields));
      constexpr std::string_view kOpening = "DROP TABLE ";
      if (!text || !text->starts_with(kOpening) || text->size() == kOpening.size())
        return NoEstimate{};
      return checked(Dialect::Postgres, std::string(kCountFrom) + text->substr(kOpening.size()));
    }
    default:
      return NoEstimate{};
  }
}

// ---- MySQL ----

std::optional<std::string> mysql_limit(std::string_view text, std::uint64_t limit) {
  auto body = statement_text(Dialect::MySql, text);
  if (!body || !one_statement(Dialect::MySql, *body)) return std::nullopt;
  auto tail = mysql::read_query_tail(*body);
  if (!tail || tail->any()) return std::nullopt;
  auto q = parse_query(Dialect::MySql, *body);
  if (!q || !q->body) return std::nullopt;
  switch (q->body->kind) {
    case QueryBody::Kind::Select:
    case QueryBody::Kind::Parens:
    case QueryBody::Kind::SetOp:
      break;
    default:
      return std::nullopt;
  }
  if (check_query(*q)) return std::nullopt;
  std::string out(*body);
  out += "\nLIMIT " + std::to_string(limit);
  if (!one_statement(Dialect::MySql, out)) return std::nullopt;
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

struct MySqlCount {
  WriteEstimatePlan operator()(const mysql::UpdateStatement& u) const {
    return count(u.with, u.tables, u.where, u.limit);
  }
  WriteEstimatePlan operator()(const mysql::DeleteStatement& del) const {
    return count(del.with, del.tables, del.where, del.limit);
  }
  WriteEstimatePlan operator()(const mysql::InsertStatement& ins) const {
    using Source = mysql::InsertStatement::Source;
    switch (ins.source) {
      case Source::SetList:
        return ExactRows{1};
      case Source::Values:
        return ExactRows{ins.rows};
      case Source::Query:
        return checked(Dialect::MySql,
                       std::string(kCountFrom) + "(" + ins.query + ") AS dbn_estimate");
      case Source::DefaultValues:
        break;
    }
    return NoEstimate{};
  }
  WriteEstimatePlan operator()(const mysql::TruncateStatement& t) const {
    if (t.tables.empty()) return NoEstimate{};
    return checked(Dialect::MySql, std::string(kCountFrom) + t.tables.front());
  }
  WriteEstimatePlan operator()(const mysql::DropTableStatement& drop) const {
    if (drop.tables.size() != 1) return NoEstimate{};
    return checked(Dialect::MySql, std::string(kCountFrom) + drop.tables.front());
  }

  static WriteEstimatePlan count(const std::optional<std::string>& with,
                                 const std::vector<std::string>& tables,
                                 const std::optional<std::string>& where,
                                 const std::optional<std::string>& limit) {
    std::string sql = with ? *with + " " : std::string();
    sql += std::string(kCountFrom) + joined(tables);
    if (where) sql += " WHERE " + *where;
    return checked(Dialect::MySql, std::move(sql), limit ? read_cap(*limit) : std::nullopt);
  }
};

}  // namespace

std::optional<std::string> limit_read_query(Dialect dialect, std::string_view statement,
                                            std::uint64_t limit) {
  return dialect == Dialect::Postgres ? pg_limit(statement, limit) : mysql_limit(statement, limit);
}

WriteEstimatePlan count_query_for_write(Dialect dialect, std::string_view statement) {
  if (dialect == Dialect::Postgres) return pg_count(statement);
  auto parsed = mysql::read_write_statement(statement);
  if (!parsed) return NoEstimate{};
  return std::visit(MySqlCount{}, *parsed);
}

}  // namespace rz::sql
