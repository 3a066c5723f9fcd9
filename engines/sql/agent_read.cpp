// The stricter reading of agents' and outside clients' SQL reads.
//
// Everything here leans to "write": a text the parser refuses, a tree too
// deep to walk, a name no list and no catalog row explains, all make the
// read wait for a person. A false write costs an approval; a false read
// would cost the promise that a read changes nothing.
#include "engines/sql/agent_read.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "engines/sql/agent_read_detail.h"
#include "engines/sql/literals.h"
#include "engines/sql/pg_builtins.h"
#include "engines/sql/pg_reading.h"
#include "engines/sql/pg_tree.h"

namespace rz::sql {

namespace detail {

void add_unique(std::vector<FunctionCall>& calls, FunctionCall call) {
  if (std::find(calls.begin(), calls.end(), call) == calls.end()) calls.push_back(std::move(call));
}

std::string text_of(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_of(const Json& row, const char* key) {
  if (!row.is_object()) return false;
  auto it = row.find(key);
  if (it == row.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return *it == "t" || *it == "true" || *it == "1";
  if (it->is_number()) return *it != 0;
  return false;
}

}  // namespace detail

namespace {

using detail::add_unique;
using detail::text_of;
using detail::true_of;

// The parser's tree, read once from its JSON text (and kept with the
// reading, pg_reading.h) and only walked.
using Tree = PgNode;

// ---- PostgreSQL ----

// Whether the built-ins' table gives `name` the verdict `v`.
bool pg_is(std::string_view name, PgBuiltinVerdict v) { return pg_builtin_verdict(name) == v; }

// The text of a name part, {"String": {"sval": …}}; none for another node.
std::optional<std::string_view> pg_string(const Tree& part) {
  const Tree* s = part.find("String");
  return s ? s->string_member("sval") : std::nullopt;
}

// The last two parts of a name list ([{"String": {"sval": …}}, …]).
std::optional<FunctionCall> pg_name(const Tree& list) {
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::string_view name, schema;
  for (const Tree& p : list.items()) {
    auto text = pg_string(p);
    if (!text) return std::nullopt;
    schema = name;
    name = *text;
  }
  FunctionCall call;
  call.name = name;
  if (list.size() >= 2) call.schema = schema;
  return call;
}

// Calls visit(key, value) for every member of every object under `root`,
// without recursion, until visit returns false; true when it never did.
template <typename Visit>
bool each_member(const Tree& root, Visit visit) {
  std::vector<const Tree*> stack{&root};
  while (!stack.empty()) {
    const Tree* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      for (const Tree& e : node->items()) stack.push_back(&e);
      continue;
    }
    if (!node->is_object()) continue;
    for (const Tree& m : node->items()) {
      if (!visit(m.key(), m)) return false;
      stack.push_back(&m);
    }
  }
  return true;
}

// The comparisons the server picks by type without the text naming them:
// CASE x WHEN, IN, USING and NATURAL joins, DISTINCT, GROUP BY, ORDER BY,
// set operations, BETWEEN, GREATEST and LEAST, row comparisons.
constexpr std::array<std::string_view, 6> kImplicitOperators = {"=", "<>", "<", ">", "<=", ">="};

// The nodes whose evaluation compares values by their type's operators.
// (Every member of the tree is asked, so the names are compared as views,
// which tell most of them apart by length alone.)
bool pg_compares(std::string_view key) {
  static constexpr std::array<std::string_view, 13> names = {
      "A_Expr",       "SortBy",         "SubLink",     "CaseExpr", "JoinExpr",
      "MinMaxExpr",   "distinctClause", "groupClause", "RowExpr",  "A_ArrayExpr",
      "CoalesceExpr", "WindowDef",      "GroupingSet"};
  return std::find(names.begin(), names.end(), key) != names.end();
}

struct PgWalk {
  std::optional<std::string> write;
  std::vector<FunctionCall> functions;
  std::vector<FunctionCall> operators;
  std::vector<FunctionCall> relations;
  std::vector<std::string> with_names;
  std::vector<std::string> attributes;
  std::vector<std::string> types;
  bool compares = false;
  bool text_search = false;
  bool conversion = false;
};

void add_name(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// A type name of the tree (TypeName's fields) as text for to_regtype, or
// none when it is not a plain name list.
std::optional<std::string> pg_type_text(const Tree& type) {
  const Tree* names = type.find("names");
  if (!names || !names->is_array() || names->empty()) return std::nullopt;
  std::string out;
  for (const Tree& p : names->items()) {
    auto text = pg_string(p);
    if (!text) return std::nullopt;
    if (!out.empty()) out += '.';
    out += quote_ident(*text, true);
  }
  const Tree* bounds = type.find("arrayBounds");
  if (bounds && bounds->is_array() && !bounds->empty()) out += "[]";
  return out;
}

void pg_add_relation(const Tree& v, PgWalk& w) {
  auto relname = v.string_member("relname");
  if (!relname) return;
  FunctionCall rel;
  rel.name = *relname;
  if (auto schema = v.string_member("schemaname")) rel.schema = *schema;
  if (pg_is(rel.name, PgBuiltinVerdict::ShowsFiles))
    w.write = "reads " + rel.name + ", the server's own files";
  add_unique(w.relations, std::move(rel));
}

void pg_add_operator(const Tree& list, PgWalk& w) {
  auto op = pg_name(list);
  if (!op) return;
  if (op->name == "@@") w.text_search = true;
  add_unique(w.operators, std::move(*op));
}

// The names of the list `member` of a node from its `from`-th part on, as
// names that may call a function of one argument.
void pg_add_field_names(const Tree& node, const char* member, std::size_t from, PgWalk& w) {
  const Tree* list = node.find(member);
  if (!list || !list->is_array()) return;
  for (std::size_t i = from; i < list->size(); ++i)
    if (auto text = pg_string((*list)[i])) add_name(w.attributes, std::string(*text));
}

// Every node under `root`, without recursion. `executes`: the tree runs
// (a query, EXPLAIN ANALYZE), so data-modifying statements, INTO and
// locking clauses anywhere in it write; a plain EXPLAIN only plans, and
// only what it reaches counts, since planning may evaluate it.
//
// Besides the calls the text names, the walk gathers what makes the
// server run code the text does not name: the operators written and the
// comparisons implied, the relations read (their views, row policies,
// column types), the types named in casts and column lists (their input
// functions and domain checks), and a.b, which calls b(a) when a is a row.
void pg_walk(const Tree& root, bool executes, PgWalk& w) {
  each_member(root, [&](std::string_view key, const Tree& v) {
    if (executes) {
      if (key == "InsertStmt" || key == "UpdateStmt" || key == "DeleteStmt" || key == "MergeStmt") {
        w.write = "data-modifying statement inside the query";
        return false;
      }
      if (key == "intoClause") {
        w.write = "SELECT … INTO writes";
        return false;
      }
      if (key == "lockingClause" && v.is_array() && !v.empty()) {
        w.write = "locking read (FOR UPDATE / FOR SHARE)";
        return false;
      }
    }
    if (pg_compares(key) || (key == "op" && v.is_string() && v.text() != "SETOP_NONE"))
      w.compares = true;
    if (key == "FuncCall" && v.is_object()) {
      const Tree* name = v.find("funcname");
      auto call = name ? pg_name(*name) : std::nullopt;
      if (!call) {
        w.write = "calls a function whose name could not be read";
        return false;
      }
      const auto verdict = pg_builtin_verdict(call->name);
      if (verdict == PgBuiltinVerdict::ChangesState) {
        w.write = "calls " + call->name + "()";
        return false;
      }
      if (verdict == PgBuiltinVerdict::RunsText) {
        w.write = "calls " + call->name + "(), which runs SQL the statement does not show";
        return false;
      }
      if (verdict == PgBuiltinVerdict::ShowsFiles) {
        w.write = "calls " + call->name + "(), which reads the server's own files";
        return false;
      }
      if (verdict == PgBuiltinVerdict::TextSearch) w.text_search = true;
      // name(x) is a cast to the type `name` when no function takes x.
      const Tree* args = v.find("args");
      if (args && args->is_array() && args->size() == 1) {
        std::string type =
            call->schema.empty() ? std::string() : quote_ident(call->schema, true) + ".";
        add_name(w.types, type + quote_ident(call->name, true));
      }
      if (call->name == "convert" || call->name == "convert_from" || call->name == "convert_to")
        w.conversion = true;
      add_unique(w.functions, std::move(*call));
    } else if ((key == "A_Expr" || key == "SortBy") && v.is_object()) {
      if (const Tree* name = v.find(key == "A_Expr" ? "name" : "useOp")) pg_add_operator(*name, w);
    } else if (key == "SubLink" && v.is_object()) {
      if (const Tree* name = v.find("operName")) pg_add_operator(*name, w);
    } else if (key == "CommonTableExpr" && v.is_object()) {
      if (auto name = v.string_member("ctename")) add_name(w.with_names, std::string(*name));
    } else if (key == "RangeVar" && v.is_object()) {
      pg_add_relation(v, w);
      if (w.write) return false;
    } else if (key == "relation" && v.find("relname")) {
      // The target of a write that is only planned: its RangeVar comes
      // without the node's name.
      pg_add_relation(v, w);
      if (w.write) return false;
    } else if ((key == "typeName" || key == "TypeName") && v.is_object()) {
      auto text = pg_type_text(v);
      if (!text) {
        w.write = "names a type that could not be read";
        return false;
      }
      add_name(w.types, std::move(*text));
    } else if (key == "RangeTableSample" && v.is_object()) {
      // The sampling method is a handler function of that name.
      const Tree* method = v.find("method");
      auto call = method ? pg_name(*method) : std::nullopt;
      if (!call) {
        w.write = "samples by a method whose name could not be read";
        return false;
      }
      add_unique(w.functions, std::move(*call));
    } else if (key == "ColumnRef" && v.is_object()) {
      // a.b: every part after the first may name a function of a.
      pg_add_field_names(v, "fields", 1, w);
    } else if (key == "A_Indirection" && v.is_object()) {
      // (x).b
      pg_add_field_names(v, "indirection", 0, w);
    }
    return true;
  });
}

// The one statement node of a parse, {"SelectStmt": {…}} and the like, or
// none (no parse, several statements, a tree we do not walk).
struct PgParsed {
  std::shared_ptr<const PgTree> tree;  // the whole result
  const Tree* stmt = nullptr;
  std::string type{};
  const Tree* fields = nullptr;
  std::size_t count = 0;
};

std::optional<PgParsed> pg_parse_one(std::string_view text) {
  const auto reading = pg_reading(text);
  if (!reading->parsed) return std::nullopt;
  std::optional<PgParsed> out;
  if (auto tree = reading->nodes()) out = PgParsed{std::move(tree)};
  if (!out) return std::nullopt;
  const Tree* stmts = out->tree->root().find("stmts");
  if (!stmts || !stmts->is_array()) return out;
  out->count = stmts->size();
  if (out->count != 1) return out;
  const Tree* stmt = (*stmts)[0].find("stmt");
  if (!stmt || !stmt->is_object() || stmt->size() != 1) return out;
  out->stmt = stmt;
  out->type = (*stmt)[0].key();
  // Fields left at their defaults are not written, so a node may come as
  // null or {}: both read as an empty object.
  out->fields = (*stmt)[0].is_object() ? &(*stmt)[0] : &PgNode::empty_object();
  return out;
}

// Whether a PostgreSQL text may hold a quoted name ("…" or U&"…"), the
// one way a name can differ from its spelling.
bool has_quoted_name(std::string_view text) { return text.find('"') != std::string_view::npos; }

std::string first_word_upper(Dialect d, std::string_view text) {
  auto toks = tokenize(d, text);
  if (toks) {
    for (const Token& t : *toks)
      if (t.kind == TokenKind::Word) return to_ascii_upper(t.text);
  }
  return "the statement";
}

// Whether an EXPLAIN's options ask for ANALYZE (a bare option, or one set
// to anything but false, off or 0).
bool pg_explain_analyzes(const Tree& fields) {
  const Tree* opts = fields.find("options");
  if (!opts || !opts->is_array()) return false;
  for (const Tree& o : opts->items()) {
    const Tree* d = o.find("DefElem");
    if (!d || !d->is_object() || d->string_member("defname").value_or("") != "analyze") continue;
    const Tree* arg = d->find("arg");
    if (!arg) return true;
    const std::string text = to_ascii_lower(arg->dump());
    if (text.find("false") == std::string::npos && text.find("\"off\"") == std::string::npos &&
        text.find("\"0\"") == std::string::npos && text.find(":0") == std::string::npos)
      return true;
  }
  return false;
}

AgentReading pg_read_for_agent(std::string_view text) {
  AgentReading out;
  auto parsed = pg_parse_one(text);
  if (!parsed) {
    out.write = "could not read the statement; treated as a write";
    return out;
  }
  if (parsed->count != 1 || !parsed->stmt) {
    out.write = parsed->count > 1 ? "several statements in one text"
                                  : "could not read the statement; treated as a write";
    return out;
  }
  const std::string& type = parsed->type;
  const Tree& fields = *parsed->fields;
  PgWalk w;
  if (type == "SelectStmt") {
    pg_walk(fields, true, w);
    if (!w.write) detail::pg_gather_sites(fields, text, out);
  } else if (type == "ExplainStmt") {
    const bool analyze = pg_explain_analyzes(fields);
    const Tree* query = fields.find("query");
    if (!query) {
      out.write = "could not read the statement; treated as a write";
      return out;
    }
    if (analyze && !(query->is_object() && query->contains("SelectStmt"))) {
      out.write = "EXPLAIN ANALYZE executes the statement";
      return out;
    }
    // A prepared statement's text is not in the tree (and EXPLAIN of
    // EXECUTE runs its parameters' expressions), nor is a cursor's or a
    // created table's reading ours to judge here.
    const bool plain = query->is_object() && query->size() == 1 &&
                       (query->contains("SelectStmt") || query->contains("InsertStmt") ||
                        query->contains("UpdateStmt") || query->contains("DeleteStmt") ||
                        query->contains("MergeStmt"));
    if (!plain) {
      out.write = query->is_object() && query->contains("ExecuteStmt")
                      ? "EXPLAIN EXECUTE runs a prepared statement this reading cannot see"
                      : "EXPLAIN of this statement is not a plain read";
      return out;
    }
    // Planning an INSERT or UPDATE also plans the target's defaults and
    // generated columns.
    out.planned_write =
        query->is_object() && (query->contains("InsertStmt") || query->contains("UpdateStmt") ||
                               query->contains("MergeStmt"));
    pg_walk(*query, analyze, w);
    if (!w.write) detail::pg_gather_sites(*query, text, out);
  } else if (type == "VariableShowStmt") {
    // SHOW reads one setting.
  } else if (type == "TransactionStmt") {
    out.write = first_word_upper(Dialect::Postgres, text) + " changes the transaction";
    return out;
  } else if (pg_is(type, PgBuiltinVerdict::ChangesSession)) {
    out.write = first_word_upper(Dialect::Postgres, text) + " changes the session";
    return out;
  } else {
    out.write = first_word_upper(Dialect::Postgres, text) + " is not a plain read";
    return out;
  }
  out.write = std::move(w.write);
  if (out.write) return out;
  out.functions = std::move(w.functions);
  out.operators = std::move(w.operators);
  out.relations = std::move(w.relations);
  out.with_names = std::move(w.with_names);
  out.attributes = std::move(w.attributes);
  out.types = std::move(w.types);
  out.text_search = w.text_search;
  out.conversion = w.conversion;
  const bool reaches = !out.functions.empty() || !out.operators.empty() || !out.relations.empty() ||
                       !out.types.empty() || !out.attributes.empty();
  if (reaches || w.compares) {
    for (std::string_view op : kImplicitOperators) add_unique(out.operators, {{}, std::string(op)});
  }
  return out;
}

std::string pg_text_array(const std::vector<std::string>& items) {
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_literal(items[i]);
  }
  return out + "]::pg_catalog.text[]";
}

// "schema.name" of each qualified entry, the name of each other one.
void pg_split_names(const std::vector<FunctionCall>& calls, std::vector<std::string>& plain,
                    std::vector<std::string>& qualified) {
  for (const FunctionCall& c : calls) {
    if (c.schema.empty() || c.schema == "*")
      add_name(plain, c.name);
    else
      add_name(qualified, c.schema + "." + c.name);
  }
}

std::string pg_name_array(const std::vector<std::string>& items) {
  std::string out = pg_text_array(items);
  out.resize(out.size() - std::string_view("::pg_catalog.text[]").size());
  return out + "::pg_catalog.name[]";
}

// The template with each {NAME} replaced by its value, in one pass over
// the template, so that no value is ever read as a template.
std::string fill(std::string_view tmpl,
                 const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  std::size_t at = 0;
  while (at < tmpl.size()) {
    const std::size_t open = tmpl.find('{', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(at, open - at));
    const std::string_view key = tmpl.substr(open + 1, close - open - 1);
    auto it =
        std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == key; });
    if (it == values.end())
      out.append(tmpl.substr(open, close + 1 - open));
    else
      out.append(it->second);
    at = close + 1;
  }
  out.append(tmpl.substr(at));
  return out;
}

// The ids below 16384 are the objects made with the cluster: the code the
// server itself ships. Every object a database's users (or its
// extensions) made has a higher one, whatever schema it lies in. Of those,
// a function of the internal language counts as the server's only when it
// is a built-in's twin: the same symbol, argument and return types,
// strictness, set-returning flag and volatility as a built-in of
// pg_catalog (a symbol called with arguments it was not written for, or
// with a NULL it does not expect, can take the server down), and neither
// volatile nor one of the symbols that change state or read what a value
// names. The constructors the server makes for a range or multirange type
// are its own code too, but they build values of that type: the types of
// every function and operator result the read may reach go through the
// same type checks as a named type, so a range's subtype, its operator
// class and a domain's checks are judged wherever the value comes from.
//
// One round of the catalog, on the session the read will run on. Its rows
// (kind, name, detail, body):
//   f  a function of a called name, visible on the search path or in the
//      named schema (detail: its volatility, then "u" for user code; body:
//      the quoted schema of a name called without one)
//   u  code that is not the server's own which the read could reach: a
//      function by a.b, an operator or a cast the server could pick by
//      type, a type whose functions or checks are such code, or what the
//      views, row policies, indexes and constraints of the relations read
//      depend on (detail: which; body: the relation it came through)
//   r  a relation whose reading runs such code, or one of the database's
//      own that the read cannot lock until it ends ("unheld" and its kind:
//      a materialized view, a sequence, or a table or view its role may
//      not select, such as one under a view it may) (detail: why)
//   d  a definition the read runs: a view's query, a row policy's
//      expressions, a domain's check, read again for the built-ins it
//      calls (body). The server's deparser looks a view's rule up with
//      an operator it finds on the search path, so a view's query is
//      asked only while no schema comes before pg_catalog there (else
//      the body is empty, and the read waits)
//   g  what the database adds to text search, to encoding conversions and
//      to the default operator classes of the server's types, and "open"
//      when a role other than a superuser may make objects in a schema of
//      the search path but pg_catalog (detail)
//   n  a relation a name of the read resolves to: the name as asked, and
//      the quoted schema it is in (detail)
//   y  likewise a type named
//   o  an operator of a name the read uses, in a schema of the search path
//      other than pg_catalog, of argument types the read's values may have
//      (detail: the quoted schema)
//   l  a table or view the read reaches that its role may lock, by its
//      quoted qualified name: the read locks them before it runs, so that
//      no definition it was judged by changes until it ends
constexpr const char* kPgCatalogSql = R"SQL(WITH RECURSIVE
path AS (SELECT s.oid FROM ({PATH}) s
  UNION SELECT '11'::pg_catalog.oid
  UNION SELECT pg_catalog.pg_my_temp_schema()),
rels(oid) AS (
  SELECT c.oid FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) ANY (ARRAY(
    SELECT pg_catalog.to_regclass(x) FROM pg_catalog.unnest({REL}) x))
  UNION
  SELECT n.x FROM rels CROSS JOIN LATERAL (
    SELECT d.refobjid AS x FROM pg_catalog.pg_rewrite w JOIN pg_catalog.pg_depend d
      ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_rewrite'::pg_catalog.regclass::pg_catalog.oid AND d.objid OPERATOR(pg_catalog.=) w.oid
      AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid
      WHERE w.ev_class OPERATOR(pg_catalog.=) rels.oid AND w.ev_type OPERATOR(pg_catalog.=) '1'
    UNION ALL SELECT d.refobjid FROM pg_catalog.pg_policy p JOIN pg_catalog.pg_depend d
      ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_policy'::pg_catalog.regclass::pg_catalog.oid AND d.objid OPERATOR(pg_catalog.=) p.oid
      AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid
      WHERE p.polrelid OPERATOR(pg_catalog.=) rels.oid
    UNION ALL SELECT i.inhrelid FROM pg_catalog.pg_inherits i WHERE i.inhparent OPERATOR(pg_catalog.=) rels.oid) n),
deps(rel, refclassid, refobjid) AS (
  SELECT w.ev_class, d.refclassid, d.refobjid FROM pg_catalog.pg_rewrite w
    JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_rewrite'::pg_catalog.regclass::pg_catalog.oid
    AND d.objid OPERATOR(pg_catalog.=) w.oid WHERE w.ev_class OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels)) AND w.ev_type OPERATOR(pg_catalog.=) '1'
  UNION ALL SELECT p.polrelid, d.refclassid, d.refobjid FROM pg_catalog.pg_policy p
    JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_policy'::pg_catalog.regclass::pg_catalog.oid
    AND d.objid OPERATOR(pg_catalog.=) p.oid WHERE p.polrelid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels))
  UNION ALL SELECT d.objid, d.refclassid, d.refobjid FROM pg_catalog.pg_depend d
    WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid
    AND d.objid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels))
  UNION ALL SELECT i.indrelid, d.refclassid, d.refobjid FROM pg_catalog.pg_index i
    JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass::pg_catalog.oid
    AND d.objid OPERATOR(pg_catalog.=) i.indexrelid WHERE i.indrelid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels))
  UNION ALL SELECT k.conrelid, d.refclassid, d.refobjid FROM pg_catalog.pg_constraint k
    JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_constraint'::pg_catalog.regclass::pg_catalog.oid
    AND d.objid OPERATOR(pg_catalog.=) k.oid WHERE k.conrelid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels)) AND k.contype OPERATOR(pg_catalog.=) 'c'
  {ATTRDEF}),
named(oid) AS (
  SELECT x FROM (SELECT pg_catalog.to_regtype(x)::pg_catalog.oid AS x FROM pg_catalog.unnest({TY}) x) s
    WHERE x IS NOT NULL
  UNION
  SELECT n.x FROM named CROSS JOIN LATERAL (
    SELECT t.typbasetype AS x FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) named.oid
    UNION ALL SELECT t.typelem FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) named.oid) n
  WHERE n.x OPERATOR(pg_catalog.<>) '0'::pg_catalog.oid),
called(oid) AS (
  SELECT p.oid FROM pg_catalog.pg_proc p
    WHERE p.proname OPERATOR(pg_catalog.=) ANY ({FN}) AND p.pronamespace OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM path))
  {FQC}
  {ATC}
  UNION SELECT refobjid FROM deps
    WHERE refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid AND refobjid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid),
results(oid) AS (
  SELECT o.oprresult FROM pg_catalog.pg_operator o
    WHERE o.oprname OPERATOR(pg_catalog.=) ANY ({OP}) AND o.oprnamespace OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM path))
    AND o.oprleft OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid AND o.oprright OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid
  {OQC}
  UNION SELECT o.oprresult FROM deps d JOIN pg_catalog.pg_operator o ON o.oid OPERATOR(pg_catalog.=) d.refobjid
    WHERE d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid),
t0(a) AS (SELECT ARRAY(SELECT DISTINCT x FROM (
    SELECT pg_catalog.unnest(p.prorettype
        OPERATOR(pg_catalog.||) COALESCE(p.proallargtypes, ARRAY(SELECT pg_catalog.unnest(p.proargtypes)))) AS x
      FROM pg_catalog.pg_proc p WHERE p.oid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM called))
    UNION ALL SELECT oid FROM results
    UNION ALL SELECT a.atttypid FROM pg_catalog.pg_attribute a
      WHERE a.attrelid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels)) AND a.attnum OPERATOR(pg_catalog.>) '0'::pg_catalog.int2 AND NOT a.attisdropped
    UNION ALL SELECT c.reltype FROM pg_catalog.pg_class c
      WHERE c.oid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels))
    UNION ALL SELECT oid FROM named
    UNION ALL SELECT refobjid FROM deps WHERE refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid) s
  WHERE x OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid)),
{LEVELS}
types(oid) AS (SELECT DISTINCT pg_catalog.unnest({ALL})),
aliases(a) AS (SELECT ARRAY(SELECT p.oid FROM pg_catalog.pg_proc p
  WHERE p.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND p.prolang OPERATOR(pg_catalog.=) '12'::pg_catalog.oid AND p.prokind OPERATOR(pg_catalog.=) 'f' AND p.provolatile OPERATOR(pg_catalog.<>) 'v'
  AND p.prosrc OPERATOR(pg_catalog.<>) ALL (ARRAY['pg_current_xact_id', 'tsquery_rewrite', 'satisfies_hash_partition'])
  AND p.prosrc OPERATOR(pg_catalog.!~~) '%to\_xml%' AND (EXISTS (
    SELECT 1 FROM pg_catalog.pg_proc b WHERE b.oid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid AND b.prolang OPERATOR(pg_catalog.=) '12'::pg_catalog.oid
    AND b.pronamespace OPERATOR(pg_catalog.=) 'pg_catalog'::pg_catalog.regnamespace AND b.prosrc OPERATOR(pg_catalog.=) p.prosrc
    AND b.proargtypes OPERATOR(pg_catalog.=) p.proargtypes AND b.prorettype OPERATOR(pg_catalog.=) p.prorettype
    AND b.proisstrict OPERATOR(pg_catalog.=) p.proisstrict AND b.proretset OPERATOR(pg_catalog.=) p.proretset
    AND b.provolatile OPERATOR(pg_catalog.=) p.provolatile AND b.prokind OPERATOR(pg_catalog.=) 'f')
  OR (p.prosrc OPERATOR(pg_catalog.=) ANY (ARRAY['range_constructor2', 'range_constructor3', 'multirange_constructor0',
      'multirange_constructor1', 'multirange_constructor2'])
    AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d
      WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid AND d.objid OPERATOR(pg_catalog.=) p.oid
      AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid
      AND d.refobjid OPERATOR(pg_catalog.=) p.prorettype AND d.deptype OPERATOR(pg_catalog.=) 'i'))))),
alien(opclasses, ams) AS (SELECT
  ARRAY(SELECT c.oid FROM pg_catalog.pg_opclass c, aliases WHERE c.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND (
    EXISTS (SELECT 1 FROM pg_catalog.pg_amproc f WHERE f.amprocfamily OPERATOR(pg_catalog.=) c.opcfamily
      AND f.amproc::pg_catalog.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND f.amproc::pg_catalog.oid OPERATOR(pg_catalog.<>) ALL (aliases.a))
    OR EXISTS (SELECT 1 FROM pg_catalog.pg_amop m JOIN pg_catalog.pg_operator o
      ON o.oid OPERATOR(pg_catalog.=) m.amopopr WHERE m.amopfamily OPERATOR(pg_catalog.=) c.opcfamily
      AND EXISTS (SELECT 1 FROM pg_catalog.unnest(ARRAY[o.oprcode::pg_catalog.oid, o.oprrest::pg_catalog.oid,
        o.oprjoin::pg_catalog.oid]) f(f) WHERE f.f OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND f.f OPERATOR(pg_catalog.<>) ALL (aliases.a))))),
  ARRAY(SELECT m.oid FROM pg_catalog.pg_am m, aliases WHERE m.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
    AND m.amhandler::pg_catalog.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND m.amhandler::pg_catalog.oid OPERATOR(pg_catalog.<>) ALL (aliases.a))),
known AS (SELECT ARRAY(SELECT oid FROM types) AS types, ARRAY(SELECT oid FROM path) AS path,
  ARRAY(SELECT oid FROM named) AS named, aliases.a AS aliases, alien.opclasses, alien.ams
  FROM aliases, alien)
SELECT 'f' AS kind, p.proname::pg_catalog.text AS name,
    p.provolatile::pg_catalog.text OPERATOR(pg_catalog.||) CASE WHEN (p.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND p.oid OPERATOR(pg_catalog.<>) ALL (known.aliases)) THEN 'u' ELSE '' END AS detail,
    (SELECT pg_catalog.quote_ident(n.nspname) FROM pg_catalog.pg_namespace n
      WHERE n.oid OPERATOR(pg_catalog.=) p.pronamespace) AS body
  FROM pg_catalog.pg_proc p, known
  WHERE p.proname OPERATOR(pg_catalog.=) ANY ({FN}) AND p.pronamespace OPERATOR(pg_catalog.=) ANY (known.path)
{FQB}
{ATB}
UNION ALL SELECT 'u', o.oprname::pg_catalog.text, 'operator', NULL FROM pg_catalog.pg_operator o, known
  WHERE o.oprname OPERATOR(pg_catalog.=) ANY ({OP}) AND EXISTS (SELECT 1 FROM pg_catalog.unnest(ARRAY[o.oprcode::pg_catalog.oid, o.oprrest::pg_catalog.oid, o.oprjoin::pg_catalog.oid]) f(f) WHERE f.f OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND f.f OPERATOR(pg_catalog.<>) ALL (known.aliases))
  AND o.oprnamespace OPERATOR(pg_catalog.=) ANY (known.path)
  AND (o.oprleft OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid OR o.oprleft OPERATOR(pg_catalog.=) ANY (known.types))
  AND (o.oprright OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid OR o.oprright OPERATOR(pg_catalog.=) ANY (known.types))
{OQB}
UNION ALL SELECT 'u', pg_catalog.format_type(c.castsource, NULL) OPERATOR(pg_catalog.||) ' to '
    OPERATOR(pg_catalog.||) pg_catalog.format_type(c.casttarget, NULL), 'cast', NULL
  FROM pg_catalog.pg_cast c, known WHERE (c.castfunc::pg_catalog.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND c.castfunc::pg_catalog.oid OPERATOR(pg_catalog.<>) ALL (known.aliases))
  AND (c.castsource OPERATOR(pg_catalog.=) ANY (known.types)
    OR (c.casttarget OPERATOR(pg_catalog.=) ANY (known.types) AND (c.castsource OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid OR c.castsource OPERATOR(pg_catalog.=) ANY (known.types)))
    OR (c.castsource OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid AND c.casttarget OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid
      AND (c.castcontext OPERATOR(pg_catalog.<>) 'e' OR c.casttarget OPERATOR(pg_catalog.=) ANY (known.named))))
UNION ALL SELECT 'u', pg_catalog.format_type(t.oid, NULL), 'type', NULL
  FROM pg_catalog.pg_type t, known WHERE t.oid OPERATOR(pg_catalog.=) ANY (known.types)
  AND (EXISTS (SELECT 1 FROM pg_catalog.unnest(ARRAY[t.typinput::pg_catalog.oid, t.typoutput::pg_catalog.oid,
      t.typreceive::pg_catalog.oid, t.typsend::pg_catalog.oid, t.typmodin::pg_catalog.oid, t.typmodout::pg_catalog.oid, t.typanalyze::pg_catalog.oid,
      t.typsubscript::pg_catalog.oid]) f(f) WHERE (f.f OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND f.f OPERATOR(pg_catalog.<>) ALL (known.aliases)))
    OR EXISTS (SELECT 1 FROM pg_catalog.pg_range g WHERE g.rngtypid OPERATOR(pg_catalog.=) t.oid
      AND ((g.rngcanonical::pg_catalog.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND g.rngcanonical::pg_catalog.oid OPERATOR(pg_catalog.<>) ALL (known.aliases)) OR (g.rngsubdiff::pg_catalog.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND g.rngsubdiff::pg_catalog.oid OPERATOR(pg_catalog.<>) ALL (known.aliases))
        OR g.rngsubopc OPERATOR(pg_catalog.=) ANY (known.opclasses)))
    OR EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_depend d
      ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_constraint'::pg_catalog.regclass::pg_catalog.oid AND d.objid OPERATOR(pg_catalog.=) k.oid
      WHERE k.contypid OPERATOR(pg_catalog.=) t.oid AND d.refobjid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
      AND ((d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
          AND d.refobjid OPERATOR(pg_catalog.<>) ALL (known.aliases))
        OR (d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid AND EXISTS (
          SELECT 1 FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.=) d.refobjid
          AND EXISTS (SELECT 1 FROM pg_catalog.unnest(ARRAY[o.oprcode::pg_catalog.oid, o.oprrest::pg_catalog.oid, o.oprjoin::pg_catalog.oid]) f(f) WHERE f.f OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND f.f OPERATOR(pg_catalog.<>) ALL (known.aliases))))))
    OR EXISTS (SELECT 1 FROM pg_catalog.pg_opclass x WHERE x.opcintype OPERATOR(pg_catalog.=) t.oid
      AND x.opcdefault AND x.oid OPERATOR(pg_catalog.=) ANY (known.opclasses)))
UNION ALL SELECT 'u', CASE WHEN d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
      THEN (SELECT p.proname::pg_catalog.text FROM pg_catalog.pg_proc p WHERE p.oid OPERATOR(pg_catalog.=) d.refobjid)
      ELSE (SELECT o.oprname::pg_catalog.text FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.=) d.refobjid) END,
    CASE WHEN d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
      THEN 'function' ELSE 'operator' END,
    (SELECT c.relname::pg_catalog.text FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) d.rel)
  FROM deps d, known WHERE d.refobjid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
  AND ((d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
      AND d.refobjid OPERATOR(pg_catalog.<>) ALL (known.aliases))
    OR (d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid AND EXISTS (
      SELECT 1 FROM pg_catalog.pg_operator o WHERE o.oid OPERATOR(pg_catalog.=) d.refobjid
      AND EXISTS (SELECT 1 FROM pg_catalog.unnest(ARRAY[o.oprcode::pg_catalog.oid, o.oprrest::pg_catalog.oid, o.oprjoin::pg_catalog.oid]) f(f) WHERE f.f OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND f.f OPERATOR(pg_catalog.<>) ALL (known.aliases)))))
UNION ALL SELECT 'r', c.relname::pg_catalog.text, CASE WHEN c.relkind OPERATOR(pg_catalog.=) 'f' THEN 'foreign'
      WHEN c.relam OPERATOR(pg_catalog.=) ANY (known.ams) THEN 'access method' ELSE 'operator class' END, NULL
  FROM pg_catalog.pg_class c, known WHERE c.oid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels))
  AND (c.relkind OPERATOR(pg_catalog.=) 'f' OR c.relam OPERATOR(pg_catalog.=) ANY (known.ams) OR EXISTS (SELECT 1 FROM pg_catalog.pg_index i
    JOIN pg_catalog.pg_class x ON x.oid OPERATOR(pg_catalog.=) i.indexrelid WHERE i.indrelid OPERATOR(pg_catalog.=) c.oid
    AND (x.relam OPERATOR(pg_catalog.=) ANY (known.ams) OR ARRAY(SELECT pg_catalog.unnest(i.indclass)) OPERATOR(pg_catalog.&&) known.opclasses))
    OR EXISTS (SELECT 1 FROM pg_catalog.pg_partitioned_table k WHERE k.partrelid OPERATOR(pg_catalog.=) c.oid
      AND ARRAY(SELECT pg_catalog.unnest(k.partclass)) OPERATOR(pg_catalog.&&) known.opclasses))
UNION ALL SELECT 'n', x, pg_catalog.quote_ident(n.nspname), NULL
  FROM pg_catalog.unnest({REL}) x JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) pg_catalog.to_regclass(x)
  JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
UNION ALL SELECT 'y', x, pg_catalog.quote_ident(n.nspname), NULL
  FROM pg_catalog.unnest({TY}) x JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) pg_catalog.to_regtype(x)
  JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) t.typnamespace
UNION ALL SELECT DISTINCT 'o', o.oprname::pg_catalog.text, pg_catalog.quote_ident(n.nspname), NULL::pg_catalog.text
  FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) o.oprnamespace, known
  WHERE o.oprname OPERATOR(pg_catalog.=) ANY ({OP}) AND o.oprnamespace OPERATOR(pg_catalog.=) ANY (known.path)
  AND o.oprnamespace OPERATOR(pg_catalog.<>) '11'::pg_catalog.oid
  AND (o.oprleft OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid OR o.oprleft OPERATOR(pg_catalog.=) ANY (known.types))
  AND (o.oprright OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid OR o.oprright OPERATOR(pg_catalog.=) ANY (known.types))
UNION ALL SELECT 'g', NULL, 'open', NULL WHERE EXISTS (
  SELECT 1 FROM pg_catalog.pg_namespace n, pg_catalog.pg_roles r, known
  WHERE n.oid OPERATOR(pg_catalog.=) ANY (known.path) AND n.oid OPERATOR(pg_catalog.<>) '11'::pg_catalog.oid
  AND n.oid OPERATOR(pg_catalog.<>) pg_catalog.pg_my_temp_schema() AND r.rolcanlogin AND NOT r.rolsuper
  AND pg_catalog.has_schema_privilege(r.oid, n.oid, 'CREATE'))
UNION ALL SELECT 'r', c.relname::pg_catalog.text, 'unheld ' OPERATOR(pg_catalog.||) c.relkind::pg_catalog.text, NULL
  FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels))
  AND c.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
  AND (c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['m', 'S']::pg_catalog."char"[])
    OR (c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['r', 'p', 'v']::pg_catalog."char"[])
      AND NOT pg_catalog.has_table_privilege(c.oid, 'SELECT')))
UNION ALL SELECT 'd', c.relname::pg_catalog.text, NULL, CASE WHEN NOT EXISTS (
    SELECT 1 FROM ({PATH}) p, ({PATH}) q WHERE q.oid OPERATOR(pg_catalog.=) '11'::pg_catalog.oid
    AND p.o OPERATOR(pg_catalog.<) q.o AND p.oid OPERATOR(pg_catalog.<>) pg_catalog.pg_my_temp_schema())
    THEN pg_catalog.pg_get_viewdef(c.oid) END
  FROM pg_catalog.pg_class c WHERE c.oid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels)) AND c.relkind OPERATOR(pg_catalog.=) 'v'
UNION ALL SELECT 'd', c.relname::pg_catalog.text, NULL, 'SELECT ' OPERATOR(pg_catalog.||) pg_catalog.concat_ws(', ',
    pg_catalog.pg_get_expr(p.polqual, p.polrelid), pg_catalog.pg_get_expr(p.polwithcheck, p.polrelid))
  FROM pg_catalog.pg_policy p JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) p.polrelid
  WHERE p.polrelid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels))
UNION ALL SELECT 'd', pg_catalog.format_type(k.contypid, NULL), NULL,
    'SELECT ' OPERATOR(pg_catalog.||) pg_catalog.pg_get_expr(k.conbin, '0'::pg_catalog.oid)
  FROM pg_catalog.pg_constraint k, known WHERE k.contypid OPERATOR(pg_catalog.=) ANY (known.types) AND k.contype OPERATOR(pg_catalog.=) 'c'
UNION ALL SELECT 'u', NULL, 'deep', NULL FROM {DEEP}, known
  WHERE NOT {DEEP}.a OPERATOR(pg_catalog.<@) known.types
UNION ALL SELECT 'l', pg_catalog.quote_ident(n.nspname) OPERATOR(pg_catalog.||) '.'
    OPERATOR(pg_catalog.||) pg_catalog.quote_ident(c.relname), NULL, NULL
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
  WHERE c.oid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels))
  AND c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['r', 'p', 'v']::pg_catalog."char"[])
  AND pg_catalog.has_table_privilege(c.oid, 'SELECT')
UNION ALL SELECT 'g', NULL, 'ts', NULL
  WHERE EXISTS (SELECT 1 FROM pg_catalog.pg_ts_parser WHERE oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid)
  OR EXISTS (SELECT 1 FROM pg_catalog.pg_ts_template WHERE oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid)
UNION ALL SELECT 'g', NULL, CASE WHEN condefault THEN 'convdefault' ELSE 'conv' END, NULL
  FROM pg_catalog.pg_conversion WHERE oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
UNION ALL SELECT 'g', pg_catalog.format_type(x.opcintype, NULL), 'opclass', NULL
  FROM pg_catalog.pg_opclass x, known WHERE x.oid OPERATOR(pg_catalog.=) ANY (known.opclasses) AND x.opcdefault
  AND x.opcintype OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid)SQL";

// The branches asked only when the read has such names: qualified calls,
// a.b names, qualified operators.
constexpr const char* kPgQualifiedCallsSql = R"SQL(UNION ALL SELECT 'f', p.proname::pg_catalog.text,
    p.provolatile::pg_catalog.text OPERATOR(pg_catalog.||) CASE WHEN (p.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND p.oid OPERATOR(pg_catalog.<>) ALL (known.aliases)) THEN 'u' ELSE '' END, NULL
  FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace, known
  WHERE p.proname OPERATOR(pg_catalog.=) ANY ({FQN}) AND (n.nspname::pg_catalog.text OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) p.proname::pg_catalog.text) OPERATOR(pg_catalog.=) ANY ({FQ}))SQL";
constexpr const char* kPgAttributeCallsSql =
    R"SQL(UNION ALL SELECT 'u', p.proname::pg_catalog.text, 'function', NULL FROM pg_catalog.pg_proc p, known
  WHERE p.proname OPERATOR(pg_catalog.=) ANY ({AT}) AND (p.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND p.oid OPERATOR(pg_catalog.<>) ALL (known.aliases)) AND p.pronamespace OPERATOR(pg_catalog.=) ANY (known.path)
  AND p.pronargs OPERATOR(pg_catalog.>=) '1'::pg_catalog.int2 AND (p.pronargs OPERATOR(pg_catalog.-) p.pronargdefaults) OPERATOR(pg_catalog.<=) '1'::pg_catalog.int2)SQL";
constexpr const char* kPgQualifiedOperatorsSql =
    R"SQL(UNION ALL SELECT 'u', o.oprname::pg_catalog.text, 'operator', NULL FROM pg_catalog.pg_operator o
  JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) o.oprnamespace, known
  WHERE o.oprname OPERATOR(pg_catalog.=) ANY ({OQN}) AND (n.nspname::pg_catalog.text OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) o.oprname::pg_catalog.text) OPERATOR(pg_catalog.=) ANY ({OQ})
  AND EXISTS (SELECT 1 FROM pg_catalog.unnest(ARRAY[o.oprcode::pg_catalog.oid, o.oprrest::pg_catalog.oid, o.oprjoin::pg_catalog.oid]) f(f) WHERE f.f OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid AND f.f OPERATOR(pg_catalog.<>) ALL (known.aliases)))SQL";

// The same names as the functions and operators whose types the read's
// values may take (see `called` and `results`).
constexpr const char* kPgQualifiedCalledSql = R"SQL(UNION SELECT p.oid FROM pg_catalog.pg_proc p
    JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace
    WHERE p.proname OPERATOR(pg_catalog.=) ANY ({FQN}) AND (n.nspname::pg_catalog.text OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) p.proname::pg_catalog.text) OPERATOR(pg_catalog.=) ANY ({FQ}))SQL";
constexpr const char* kPgAttributeCalledSql = R"SQL(UNION SELECT p.oid FROM pg_catalog.pg_proc p
    WHERE p.proname OPERATOR(pg_catalog.=) ANY ({AT}) AND p.pronamespace OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM path))
    AND p.pronargs OPERATOR(pg_catalog.>=) '1'::pg_catalog.int2 AND (p.pronargs OPERATOR(pg_catalog.-) p.pronargdefaults) OPERATOR(pg_catalog.<=) '1'::pg_catalog.int2)SQL";
constexpr const char* kPgQualifiedResultsSql =
    R"SQL(UNION SELECT o.oprresult FROM pg_catalog.pg_operator o
    JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) o.oprnamespace
    WHERE o.oprname OPERATOR(pg_catalog.=) ANY ({OQN}) AND (n.nspname::pg_catalog.text OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) o.oprname::pg_catalog.text) OPERATOR(pg_catalog.=) ANY ({OQ}))SQL";

constexpr int kPgTypeLevels = 3;
constexpr const char* kPgTypeLevelSql = R"SQL(t{N}(a) AS (SELECT ARRAY(SELECT DISTINCT n.x
  FROM pg_catalog.pg_type t CROSS JOIN LATERAL (
    SELECT t.typelem AS x UNION ALL SELECT t.typbasetype UNION ALL SELECT t.typarray
    UNION ALL SELECT a.atttypid FROM pg_catalog.pg_attribute a
      WHERE t.typrelid OPERATOR(pg_catalog.<>) '0'::pg_catalog.oid AND a.attrelid OPERATOR(pg_catalog.=) t.typrelid AND a.attnum OPERATOR(pg_catalog.>) '0'::pg_catalog.int2 AND NOT a.attisdropped
    UNION ALL SELECT g.rngsubtype FROM pg_catalog.pg_range g
      WHERE t.typtype OPERATOR(pg_catalog.=) 'r' AND g.rngtypid OPERATOR(pg_catalog.=) t.oid
    UNION ALL SELECT g.rngtypid FROM pg_catalog.pg_range g
      WHERE t.typtype OPERATOR(pg_catalog.=) 'm' AND g.rngmultitypid OPERATOR(pg_catalog.=) t.oid
    UNION ALL SELECT pg_catalog.unnest(p.prorettype OPERATOR(pg_catalog.||) ARRAY(SELECT pg_catalog.unnest(p.proargtypes)))
      FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_depend d
      ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_constraint'::pg_catalog.regclass::pg_catalog.oid AND d.objid OPERATOR(pg_catalog.=) k.oid
      AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid
      JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) d.refobjid WHERE k.contypid OPERATOR(pg_catalog.=) t.oid) n
  WHERE t.oid OPERATOR(pg_catalog.=) ANY ((SELECT a FROM {PREV})::pg_catalog.oid[]) AND n.x OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid)),
)SQL";

constexpr const char* kPgAttrdefSql = R"SQL(UNION ALL SELECT a.adrelid, d.refclassid, d.refobjid
    FROM pg_catalog.pg_attrdef a JOIN pg_catalog.pg_depend d
    ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_attrdef'::pg_catalog.regclass::pg_catalog.oid AND d.objid OPERATOR(pg_catalog.=) a.oid
    WHERE a.adrelid OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT oid FROM rels)))SQL";

// A later round: what the server's own functions of the names found in
// definitions do. The definitions' calls were bound when they were made;
// those that are code of the database's own are their dependencies, judged
// in the round that read them.
constexpr const char* kPgBuiltinsSql = R"SQL(SELECT 'f' AS kind, p.proname::pg_catalog.text AS name,
    p.provolatile::pg_catalog.text AS detail, NULL::pg_catalog.text AS body
  FROM pg_catalog.pg_proc p WHERE p.oid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid AND p.proname OPERATOR(pg_catalog.=) ANY ({FN}))SQL";

// Each item of the setting: a quoted name with its quotes doubled, or a
// name without quotes, which the server folds to lower case (only ASCII
// letters in the multi-byte encodings; a single-byte one also folds the
// others, so both foldings are looked up).
constexpr const char* kPgSearchPathSql = R"SQL(SELECT DISTINCT n.oid, s.o FROM (SELECT m.o,
    CASE WHEN pg_catalog.left(m.t[1], 1) OPERATOR(pg_catalog.=) '"'::pg_catalog.text
      THEN pg_catalog.replace(pg_catalog.substr(m.t[1], 2,
        pg_catalog.length(m.t[1]) OPERATOR(pg_catalog.-) 2), '""', '"') END AS q,
    pg_catalog.translate(m.t[1], 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') AS a,
    pg_catalog.lower(m.t[1]) AS l
    FROM pg_catalog.regexp_matches(pg_catalog.current_setting('search_path'),
      '"(?:[^"]|"")*"|[^",[:space:]]+', 'g') WITH ORDINALITY AS m(t, o)) s,
  LATERAL (SELECT x.t FROM (VALUES (s.q), (CASE WHEN s.q IS NULL THEN s.a END),
    (CASE WHEN s.q IS NULL THEN s.l END)) x(t) WHERE x.t IS NOT NULL) v
  JOIN pg_catalog.pg_namespace n ON (v.t OPERATOR(pg_catalog.=) '$user'::pg_catalog.text
      AND n.nspname OPERATOR(pg_catalog.=) CURRENT_USER)
    OR (v.t OPERATOR(pg_catalog.=) 'pg_temp'::pg_catalog.text
      AND n.oid OPERATOR(pg_catalog.=) pg_catalog.pg_my_temp_schema())
    OR n.nspname OPERATOR(pg_catalog.=) pg_catalog.name(v.t))SQL";

std::string pg_catalog_query(const AgentReading& r) {
  std::vector<std::string> fn_plain, fn_qualified, op_plain, op_qualified;
  pg_split_names(r.functions, fn_plain, fn_qualified);
  if (r.definitions) return fill(kPgBuiltinsSql, {{"FN", pg_name_array(fn_plain)}});
  pg_split_names(r.operators, op_plain, op_qualified);
  std::vector<std::string> rel_names, fq_names, oq_names;
  for (const FunctionCall& rel : r.relations) {
    rel_names.push_back(rel.schema.empty()
                            ? quote_ident(rel.name, true)
                            : quote_ident(rel.schema, true) + "." + quote_ident(rel.name, true));
  }
  for (const FunctionCall& c : r.functions)
    if (!c.schema.empty() && c.schema != "*") add_name(fq_names, c.name);
  for (const FunctionCall& c : r.operators)
    if (!c.schema.empty()) add_name(oq_names, c.name);
  // The types the read's values may have, level by level: what each is
  // made of (elements, arrays, bases, fields, ranges). Deeper than the
  // last level is more than the reading follows.
  std::string levels, all = "(SELECT a FROM t0)";
  for (int level = 1; level <= kPgTypeLevels; ++level) {
    levels += fill(kPgTypeLevelSql,
                   {{"N", std::to_string(level)}, {"PREV", "t" + std::to_string(level - 1)}});
    if (level < kPgTypeLevels)
      all += " OPERATOR(pg_catalog.||) (SELECT a FROM t" + std::to_string(level) + ")";
  }
  auto qualified_calls = [&](const char* branch) {
    return fn_qualified.empty() ? std::string()
                                : fill(branch, {{"FQN", pg_name_array(fq_names)},
                                                {"FQ", pg_text_array(fn_qualified)}});
  };
  auto attribute_calls = [&](const char* branch) {
    return r.attributes.empty() ? std::string()
                                : fill(branch, {{"AT", pg_name_array(r.attributes)}});
  };
  auto qualified_operators = [&](const char* branch) {
    return op_qualified.empty() ? std::string()
                                : fill(branch, {{"OQN", pg_name_array(oq_names)},
                                                {"OQ", pg_text_array(op_qualified)}});
  };
  std::string sql = fill(kPgCatalogSql, {{"PATH", kPgSearchPathSql},
                                         {"LEVELS", levels},
                                         {"ALL", all},
                                         {"DEEP", "t" + std::to_string(kPgTypeLevels)},
                                         {"ATTRDEF", r.planned_write ? kPgAttrdefSql : ""},
                                         {"REL", pg_text_array(rel_names)},
                                         {"TY", pg_text_array(r.types)},
                                         {"FN", pg_name_array(fn_plain)},
                                         {"FQB", qualified_calls(kPgQualifiedCallsSql)},
                                         {"FQC", qualified_calls(kPgQualifiedCalledSql)},
                                         {"ATB", attribute_calls(kPgAttributeCallsSql)},
                                         {"ATC", attribute_calls(kPgAttributeCalledSql)},
                                         {"OP", pg_name_array(op_plain)},
                                         {"OQB", qualified_operators(kPgQualifiedOperatorsSql)},
                                         {"OQC", qualified_operators(kPgQualifiedResultsSql)}});
  return sql;
}

std::optional<std::string> pg_judge(const AgentReading& r, const std::vector<Json>& rows,
                                    AgentReading* follow_up) {
  // Functions called by name: every function of the name the server
  // could pick must be its own, and one of its own that it marks
  // volatile must be one known to only read.
  for (const FunctionCall& call : r.functions) {
    bool found = false;
    for (const Json& row : rows) {
      if (text_of(row, "kind") != "f" || text_of(row, "name") != call.name) continue;
      found = true;
      const std::string detail = text_of(row, "detail");
      if (detail.find('u') != std::string::npos)
        return "calls " + call.name + "(), which is not the server's own code";
      if (!detail.starts_with("v") || pg_is(call.name, PgBuiltinVerdict::VolatileRead)) continue;
      return "calls " + call.name + "(), a volatile function that may change data";
    }
    if (!found && !r.definitions)
      return "calls " + call.name + "(), which the server's catalog does not show";
  }
  if (r.definitions) return std::nullopt;
  for (const Json& row : rows) {
    const std::string kind = text_of(row, "kind");
    const std::string name = text_of(row, "name");
    const std::string detail = text_of(row, "detail");
    if (kind == "u" && detail == "deep")
      return "reads values whose types nest deeper than this reading follows";
    if (kind == "u") {
      const std::string where = text_of(row, "body");
      std::string why = detail == "function"   ? "calls " + name + "()"
                        : detail == "operator" ? "may use the operator " + name
                        : detail == "cast"     ? "may cast " + name
                                               : "reads values of the type " + name;
      if (!where.empty()) why = "reads " + where + ", which " + why;
      return why + ", code that is not the server's own";
    }
    if (kind == "r") {
      if (detail == "foreign")
        return "reads the foreign table " + name + ", whose handler runs code of its own";
      if (detail == "unheld m")
        return "reads the materialized view " + name + ", which the read cannot lock until it ends";
      if (detail == "unheld S")
        return "reads the sequence " + name + ", which the read cannot lock until it ends";
      if (detail.starts_with("unheld"))
        return "reads " + name +
               ", which its role may not select, so the read cannot lock it "
               "until it ends";
      if (detail == "access method")
        return "reads " + name + ", stored by an access method that is not the server's own";
      return "reads " + name +
             ", whose indexes or partitions use operator classes that are not the server's own";
    }
    if (kind == "g") {
      if (detail == "ts" && r.text_search)
        return "uses text search, whose parsers or templates include code of this database's own";
      if (detail == "conv" && r.conversion)
        return "converts encodings, where this database has conversions of its own";
      if (detail == "convdefault")
        return "this database has a default encoding conversion of its own";
      if (detail == "opclass")
        return "this database has a default operator class of its own for " + name;
    }
  }
  const bool own_text_search = std::any_of(rows.begin(), rows.end(), [](const Json& g) {
    return text_of(g, "kind") == "g" && text_of(g, "detail") == "ts";
  });
  for (const Json& row : rows) {
    if (text_of(row, "kind") != "d") continue;
    const std::string name = text_of(row, "name");
    const std::string body = text_of(row, "body");
    if (body.empty()) return "reads " + name + ", whose definition the server does not show";
    AgentReading inner = pg_read_for_agent(body);
    if (inner.write) return "reads " + name + ": " + *inner.write;
    if (inner.text_search && own_text_search)
      return "reads " + name +
             ", which uses text search with parsers or templates of this database's own";
    if (!follow_up) {
      if (!inner.functions.empty()) return "reads " + name + ", whose calls were not judged";
      continue;
    }
    // A definition's calls were bound when it was made; the ones of the
    // database's own are its dependencies, judged above.
    follow_up->definitions = true;
    for (FunctionCall& c : inner.functions) {
      c.schema.clear();
      add_unique(follow_up->functions, std::move(c));
    }
  }
  return std::nullopt;
}

}  // namespace

void pg_gather_schemas(const std::vector<Json>& rows,
                       std::vector<std::pair<std::string, std::string>>& schemas) {
  const auto put = [&schemas](std::string key, std::string schema) {
    auto it = std::find_if(schemas.begin(), schemas.end(),
                           [&key](const auto& e) { return e.first == key; });
    if (it == schemas.end())
      schemas.emplace_back(std::move(key), std::move(schema));
    else if (it->second != schema)
      it->second.clear();  // found in more than one schema
  };
  for (const Json& row : rows) {
    const std::string kind = text_of(row, "kind");
    const std::string name = text_of(row, "name");
    const std::string detail = text_of(row, "detail");
    if (kind == "n" && !name.empty() && !detail.empty()) {
      std::pair<std::string, std::string> entry{name, detail};
      if (std::find(schemas.begin(), schemas.end(), entry) == schemas.end())
        schemas.push_back(std::move(entry));
    } else if (kind == "f" && !name.empty() && !text_of(row, "body").empty()) {
      // Only a round's own calls carry their schema.
      put("()" + name, text_of(row, "body"));
    } else if (kind == "y" && !name.empty() && !detail.empty()) {
      put("::" + name, detail);
    } else if (kind == "o" && !name.empty()) {
      put("op:" + name, detail);
    } else if (kind == "g" && detail == "open") {
      put("open", "");
    }
  }
}

AgentReading read_for_agent(Dialect dialect, std::string_view statement) {
  return dialect == Dialect::Postgres ? pg_read_for_agent(statement)
                                      : detail::mysql_read_for_agent(statement);
}

std::optional<std::string> catalog_query(Dialect dialect, const AgentReading& reading) {
  if (reading.write || !reading.asks_catalog()) return std::nullopt;
  if (dialect == Dialect::Postgres) return pg_catalog_query(reading);
  return detail::mysql_catalog_query(reading);
}

const char* pg_search_path_sql() { return kPgSearchPathSql; }

bool mysql_lists_views(std::string_view catalog_query) {
  return detail::mysql_view_listing(catalog_query);
}

std::optional<std::string> judge_catalog(Dialect dialect, const AgentReading& reading,
                                         const std::vector<Json>& rows, AgentReading* follow_up) {
  if (reading.write) return reading.write;
  return dialect == Dialect::Postgres ? pg_judge(reading, rows, follow_up)
                                      : detail::mysql_judge(reading, rows, follow_up);
}

std::optional<std::string> pg_judge_shipped(const std::vector<Json>& rows) {
  const Json* row = rows.size() == 1 ? &rows.front() : nullptr;
  const std::string version = row ? text_of(*row, "name") : std::string();
  int number = 0;
  for (char c : version) {
    if (c < '0' || c > '9' || number > 100000000) return "the server's version could not be read";
    number = number * 10 + (c - '0');
  }
  if (version.empty()) return "the server's version could not be read";
  const auto shipped = pg_shipped(number / 10000);
  if (!shipped)
    return "this server's version has no table of the functions it ships, so none counts as "
           "the server's own";
  if (text_of(*row, "detail") != std::to_string(shipped->count) ||
      text_of(*row, "body") != shipped->digest)
    return "this database's built-in functions are not as the server shipped them";
  return std::nullopt;
}

bool changes_reading_mode(Dialect dialect, std::string_view statement) {
  const std::string lower = to_ascii_lower(statement);
  if (dialect == Dialect::Postgres) {
    // Decoded from the tree where a quoted name could spell it otherwise;
    // a text without one, or that the parser refuses, is searched as
    // written, so a mention anywhere counts.
    if (auto parsed = has_quoted_name(statement) ? pg_parse_one(statement) : std::nullopt;
        parsed && parsed->stmt) {
      const std::string dump = to_ascii_lower(parsed->stmt->dump());
      if (parsed->type == "VariableSetStmt" &&
          parsed->fields->string_member("kind") == "VAR_RESET_ALL")
        return true;
      return dump.find("standard_conforming_strings") != std::string::npos ||
             dump.find("backslash_quote") != std::string::npos;
    }
    return lower.find("standard_conforming_strings") != std::string::npos ||
           lower.find("backslash_quote") != std::string::npos;
  }
  return detail::mysql_changes_reading_mode(statement);
}

namespace {

// The first function call under `root` for which `pick(call, node)` holds
// (node: the FuncCall's fields), walking without recursion.
template <typename Pick>
bool any_call(const Tree& root, Pick pick) {
  return !each_member(root, [&](std::string_view key, const Tree& v) {
    if (key != "FuncCall" || !v.is_object()) return true;
    const Tree* fn = v.find("funcname");
    auto call = fn ? pg_name(*fn) : std::nullopt;
    return !(call && pick(*call, v));
  });
}

// Whether transaction options ([{"DefElem": …}]) set the read-only mode to
// anything but on: READ WRITE, or a value we cannot read.
bool lifts_read_only(const Tree& options) {
  if (!options.is_array()) return false;
  for (const Tree& o : options.items()) {
    const Tree* d = o.find("DefElem");
    if (!d || !d->is_object()) continue;
    if (to_ascii_lower(d->string_member("defname").value_or("")).find("read_only") ==
        std::string::npos)
      continue;
    const Tree* arg = d->find("arg");
    const Tree* value = arg ? arg->find("A_Const") : nullptr;
    const Tree* ival = value ? value->find("ival") : nullptr;
    const bool on = ival && ival->is_object() && ival->int_member("ival", 0) == 1;
    if (!on) return true;
  }
  return false;
}

}  // namespace

bool pg_runs_sql_text(std::string_view statement) {
  auto parsed = has_quoted_name(statement) ? pg_parse_one(statement) : std::nullopt;
  if (!parsed) {
    // Every name the built-ins' table says runs text, found anywhere.
    const std::string lower = to_ascii_lower(statement);
    auto mentioned = [&lower](const PgBuiltin& b) {
      return b.verdict == PgBuiltinVerdict::RunsText && lower.find(b.name) != std::string::npos;
    };
    return std::any_of(pg_builtins().begin(), pg_builtins().end(), mentioned) ||
           std::any_of(pg_builtin_families().begin(), pg_builtin_families().end(), mentioned);
  }
  return any_call(parsed->tree->root(), [](const FunctionCall& call, const Tree&) {
    return pg_is(call.name, PgBuiltinVerdict::RunsText);
  });
}

std::optional<std::string> pg_guard_on_tree(std::string_view statement) {
  // Without a quoted name every name stands in the text as the server
  // reads it (folded to lower case), and the guard's word test sees it.
  if (!has_quoted_name(statement)) return std::nullopt;
  auto parsed = pg_parse_one(statement);
  if (!parsed || !parsed->stmt) return std::nullopt;
  const std::string& type = parsed->type;
  const Tree& f = *parsed->fields;
  constexpr const char* kChangesSetting =
      "this statement would change the read-only session setting";
  if (type == "VariableSetStmt") {
    const std::string name = to_ascii_lower(f.string_member("name").value_or(""));
    const std::string_view kind = f.string_member("kind").value_or("");
    if (kind == "VAR_RESET_ALL") return "RESET ALL would reset the read-only session setting";
    if (name.find("read_only") != std::string::npos) return kChangesSetting;
    if (name == "session_authorization")
      return "SET SESSION AUTHORIZATION is not allowed on a read-only run";
    if (const Tree* args = f.find("args"); args && lifts_read_only(*args)) return kChangesSetting;
  }
  if (const Tree* options = f.find("options");
      type == "TransactionStmt" && options && lifts_read_only(*options))
    return kChangesSetting;
  // DISCARD ALL is the mode's default, which the tree leaves out.
  if (type == "DiscardStmt" && f.string_member("target").value_or("DISCARD_ALL") == "DISCARD_ALL")
    return "DISCARD ALL would reset the read-only session setting";
  // A set_config call anywhere, by its decoded name: refused unless its
  // setting is a constant that names neither guard.
  const bool lifts = any_call(f, [](const FunctionCall& call, const Tree& fields) {
    if (to_ascii_lower(call.name) != "set_config") return false;
    std::string setting;
    const Tree* args = fields.find("args");
    if (args && args->is_array() && !args->empty()) {
      const Tree* value = (*args)[0].find("A_Const");
      if (const Tree* sval = value ? value->find("sval") : nullptr)
        setting = to_ascii_lower(sval->string_member("sval").value_or(""));
    }
    return setting.empty() || setting.find("read_only") != std::string::npos ||
           setting.find("session_authorization") != std::string::npos ||
           setting.find("standard_conforming_strings") != std::string::npos;
  });
  if (lifts) return "set_config on the read-only setting is not allowed";
  return std::nullopt;
}

}  // namespace rz::sql