// Table reference, WHERE clause and literal makers of the table view.
#include "engines/filters.h"

#include <fmt/format.h>

#include "base/text.h"
#include "engines/cells.h"

namespace rz {

EngineResult<sql::Dialect> table_data_dialect(EngineKind kind) {
  if (kind == EngineKind::MySql) return sql::Dialect::MySql;
  if (kind == EngineKind::Postgres) return sql::Dialect::Postgres;
  return engine_fail(EngineError::unsupported("table data is for MySQL / PostgreSQL"));
}

EngineResult<std::string> quote_ident_for(EngineKind kind, std::string_view name) {
  auto d = table_data_dialect(kind);
  if (!d) return std::unexpected(d.error());
  return sql::quote_ident(*d, name);
}

EngineResult<std::string> filter_literal(EngineKind kind, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return engine_fail(EngineError::query("a filter value can't contain a NUL character"));
  }
  auto d = table_data_dialect(kind);
  if (!d) return std::unexpected(d.error());
  return sql_literal(*d, value);
}

EngineResult<std::string> table_ref(const TableRequest& r) {
  auto d = table_data_dialect(r.kind);
  if (!d) return std::unexpected(d.error());
  if (*d == sql::Dialect::Postgres && present(r.schema)) {
    std::string_view table = r.table;
    const std::string prefix = *r.schema + ".";
    if (table.starts_with(prefix)) table.remove_prefix(prefix.size());
    return sql::quote_ident(*d, *r.schema) + "." + sql::quote_ident(*d, table);
  }
  return sql::quote_ident(*d, r.table);
}

EngineResult<std::string> filter_where(const TableRequest& r) {
  auto d = table_data_dialect(r.kind);
  if (!d) return std::unexpected(d.error());
  const bool pg = *d == sql::Dialect::Postgres;
  auto literal = [&](std::string_view v) { return filter_literal(r.kind, v); };

  std::vector<std::string> conds;
  for (const auto& f : r.filters) {
    if (trim_space(f.column).empty()) continue;
    const std::string c = sql::quote_ident(*d, f.column);
    const std::string lhs = pg ? "CAST(" + c + " AS text)" : c;

    static constexpr std::pair<std::string_view, std::string_view> kCompare[] = {
        {"=", "="}, {"!=", "<>"}, {"<", "<"}, {">", ">"}, {"<=", "<="}, {">=", ">="}};
    bool done = false;
    for (auto [word, sql_op] : kCompare) {
      if (f.op == word) {
        auto v = literal(f.value);
        if (!v) return std::unexpected(v.error());
        conds.push_back(fmt::format("{} {} {}", c, sql_op, *v));
        done = true;
        break;
      }
    }
    if (done) continue;

    if (f.op == "like" || f.op == "not_like") {
      auto v = literal(f.value);
      if (!v) return std::unexpected(v.error());
      conds.push_back(fmt::format("{} {} {}", lhs, f.op == "like" ? "LIKE" : "NOT LIKE", *v));
    } else if (f.op == "in" || f.op == "not_in") {
      auto list = split_value_list(f.value, literal);
      if (!list) return std::unexpected(list.error());
      if (list->empty()) continue;
      const std::string joined = fmt::format("{}", fmt::join(*list, ", "));
      if (f.op == "in")
        conds.push_back(fmt::format("{} IN ({})", c, joined));
      else
        conds.push_back(fmt::format("({0} NOT IN ({1}) OR {0} IS NULL)", c, joined));
    } else if (f.op == "null") {
      conds.push_back(c + " IS NULL");
    } else if (f.op == "not_null") {
      conds.push_back(c + " IS NOT NULL");
    } else if (f.op == "between") {
      auto v = literal(f.value);
      if (!v) return std::unexpected(v.error());
      auto w = literal(f.value2);
      if (!w) return std::unexpected(w.error());
      conds.push_back(fmt::format("{} BETWEEN {} AND {}", c, *v, *w));
    } else {
      // The operator is named as sent, cut to a length an answer can carry.
      constexpr std::size_t kNamed = 40;
      std::string named(char_prefix(f.op, kNamed));
      if (named.size() < f.op.size()) named += "…";
      return engine_fail(EngineError::query("unknown filter operator " + named));
    }
  }
  if (conds.empty()) return std::string();
  return fmt::format("\nWHERE {}", fmt::join(conds, "\n  AND "));
}

EngineResult<std::vector<std::string>> split_value_list(std::string_view text,
                                                        const LiteralMaker& literal) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    auto piece = trim_space(text.substr(0, comma));
    if (!piece.empty()) {
      auto lit = literal(piece);
      if (!lit) return std::unexpected(std::move(lit.error()));
      out.push_back(std::move(*lit));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace rz
