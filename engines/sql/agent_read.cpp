// The stricter reading of agents' and outside clients' SQL reads.
//
// Everything here leans to "write": a text the parser refuses, a tree too
// deep to walk, a name no list and no catalog row explains, all make the
// read wait for a person. A false write costs an approval; a false read
// would cost the promise that a read changes nothing.
#include "engines/sql/agent_read.h"

#include <pg_query.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.h"
#include "engines/sql/agent_read_detail.h"
#include "engines/sql/literals.h"

namespace rz::sql {

namespace detail {

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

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
using detail::starts_with_any;
using detail::text_of;
using detail::true_of;

constexpr std::size_t kMaxTreeDepth = 10000;
// The parser's tree is only walked, never written back: the plain JSON
// type, whose objects look members up by tree rather than in order.
using Tree = nlohmann::json;

// ---- PostgreSQL ----

// Built-ins whose call changes something a read-only transaction does not
// stop (or that the session keeps): large objects, notifications,
// advisory locks, sequences, backend signals, statistics, configuration,
// replication, backups.
bool pg_write_function(std::string_view n) {
  static const std::unordered_set<std::string_view> names = {"set_config",
                                                             "nextval",
                                                             "setval",
                                                             "setseed",
                                                             "pg_terminate_backend",
                                                             "pg_cancel_backend",
                                                             "pg_reload_conf",
                                                             "pg_rotate_logfile",
                                                             "pg_switch_wal",
                                                             "pg_create_restore_point",
                                                             "pg_promote",
                                                             "pg_wal_replay_pause",
                                                             "pg_wal_replay_resume",
                                                             "pg_backup_start",
                                                             "pg_backup_stop",
                                                             "pg_start_backup",
                                                             "pg_stop_backup",
                                                             "pg_log_backend_memory_contexts",
                                                             "pg_export_snapshot",
                                                             "pg_notify",
                                                             "pg_stat_clear_snapshot",
                                                             "pg_file_write",
                                                             "pg_file_rename",
                                                             "pg_file_unlink",
                                                             "pg_file_sync",
                                                             "pg_logical_emit_message",
                                                             "pg_drop_replication_slot",
                                                             "pg_replication_slot_advance",
                                                             "lowrite",
                                                             "loread",
                                                             "pg_import_system_collations",
                                                             "pg_stat_force_next_flush"};
  return names.contains(n) ||
         starts_with_any(n, {"lo_", "pg_advisory_", "pg_try_advisory_", "pg_stat_reset",
                             "pg_replication_origin_", "pg_create_", "pg_copy_",
                             "pg_logical_slot_get_", "pg_stat_statements_reset"});
}

// Functions that run SQL handed to them as text: what they run is not in
// the statement's tree at all.
bool pg_runs_text(std::string_view n) {
  static const std::unordered_set<std::string_view> names = {
      "query_to_xml",  "query_to_xmlschema",  "query_to_xml_and_xmlschema",
      "cursor_to_xml", "cursor_to_xmlschema", "ts_stat",
      "ts_rewrite"};
  return names.contains(n) || n.starts_with("dblink");
}

// Built-ins the catalog marks volatile that only read (or read the clock
// or the random generator).
bool pg_volatile_read(std::string_view n) {
  static const std::unordered_set<std::string_view> names = {"random",
                                                             "random_normal",
                                                             "clock_timestamp",
                                                             "timeofday",
                                                             "gen_random_uuid",
                                                             "pg_sleep",
                                                             "pg_sleep_for",
                                                             "pg_sleep_until",
                                                             "pg_relation_size",
                                                             "pg_total_relation_size",
                                                             "pg_table_size",
                                                             "pg_indexes_size",
                                                             "pg_database_size",
                                                             "pg_tablespace_size",
                                                             "pg_current_wal_lsn",
                                                             "pg_current_wal_insert_lsn",
                                                             "pg_current_wal_flush_lsn",
                                                             "pg_is_in_recovery",
                                                             "pg_last_wal_receive_lsn",
                                                             "pg_last_wal_replay_lsn",
                                                             "pg_last_xact_replay_timestamp",
                                                             "pg_is_wal_replay_paused",
                                                             "pg_get_wal_replay_pause_state",
                                                             "pg_blocking_pids",
                                                             "pg_safe_snapshot_blocking_pids",
                                                             "pg_lock_status",
                                                             "pg_notification_queue_usage",
                                                             "pg_jit_available",
                                                             "currval",
                                                             "lastval",
                                                             "pg_sequence_last_value",
                                                             "pg_sequence_parameters",
                                                             "pg_current_snapshot",
                                                             "txid_current_snapshot",
                                                             "pg_cursor",
                                                             "pg_prepared_statement",
                                                             "pg_prepared_xact",
                                                             "pg_timezone_names",
                                                             "pg_timezone_abbrevs",
                                                             "pg_available_extensions",
                                                             "pg_available_extension_versions",
                                                             "pg_show_all_settings",
                                                             "pg_show_all_file_settings",
                                                             "pg_get_backend_memory_contexts",
                                                             "pg_get_shmem_allocations",
                                                             "pg_hba_file_rules",
                                                             "pg_ident_file_mappings",
                                                             "pg_event_trigger_ddl_commands",
                                                             "pg_stat_file",
                                                             "pg_get_replication_slots",
                                                             "pg_config",
                                                             "pg_get_keywords",
                                                             "pg_options_to_table",
                                                             "pg_get_catalog_foreign_keys",
                                                             "pg_ls_waldir",
                                                             "pg_ls_logdir",
                                                             "pg_ls_tmpdir",
                                                             "pg_ls_archive_statusdir",
                                                             "pg_ls_logicalsnapdir",
                                                             "pg_ls_logicalmapdir",
                                                             "pg_ls_replslotdir",
                                                             "pg_partition_tree",
                                                             "pg_partition_ancestors",
                                                             "pg_partition_root",
                                                             "pg_get_object_address",
                                                             "pg_identify_object",
                                                             "pg_identify_object_as_address",
                                                             "pg_describe_object",
                                                             "unnest",
                                                             "generate_series"};
  return names.contains(n) || n.starts_with("pg_stat_get_") || n.starts_with("pg_control_");
}

// The statements that change the session or the transaction, by node.
bool pg_session_node(std::string_view type) {
  static const std::unordered_set<std::string_view> names = {
      "VariableSetStmt", "DiscardStmt",       "ListenStmt",      "UnlistenStmt",
      "LoadStmt",        "DeclareCursorStmt", "ClosePortalStmt", "FetchStmt",
      "PrepareStmt",     "DeallocateStmt",    "ExecuteStmt",     "ConstraintsSetStmt"};
  return names.contains(type);
}

// The last two parts of a name list ([{"String": {"sval": …}}, …]).
std::optional<FunctionCall> pg_name(const Tree& list) {
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const Tree& p : list) {
    const Tree* s = nullptr;
    if (p.is_object()) {
      auto it = p.find("String");
      if (it != p.end() && it->is_object()) {
        auto v = it->find("sval");
        if (v != it->end() && v->is_string()) s = &*v;
      }
    }
    if (!s) return std::nullopt;
    parts.push_back(s->get<std::string>());
  }
  FunctionCall call;
  call.name = parts.back();
  if (parts.size() >= 2) call.schema = parts[parts.size() - 2];
  return call;
}

struct PgWalk {
  std::optional<std::string> write;
  std::vector<FunctionCall> functions;
  std::vector<std::string> operators;
  std::vector<FunctionCall> relations;
};

// Calls visit(key, value) for every member of every object under `root`,
// without recursion, until visit returns false; true when it never did.
template <typename Visit>
bool each_member(const Tree& root, Visit visit) {
  std::vector<const Tree*> stack{&root};
  while (!stack.empty()) {
    const Tree* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      for (const Tree& e : *node) stack.push_back(&e);
      continue;
    }
    if (!node->is_object()) continue;
    for (auto it = node->begin(); it != node->end(); ++it) {
      if (!visit(it.key(), it.value())) return false;
      stack.push_back(&it.value());
    }
  }
  return true;
}

// Every node under `root`, without recursion. `executes`: the tree runs
// (a query, EXPLAIN ANALYZE), so data-modifying statements, INTO and
// locking clauses anywhere in it write; a plain EXPLAIN only plans, and
// only its calls count, since planning may evaluate them.
void pg_walk(const Tree& root, bool executes, PgWalk& w) {
  each_member(root, [&](const std::string& key, const Tree& v) {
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
    if (key == "FuncCall" && v.is_object()) {
      auto name = v.find("funcname");
      auto call = name == v.end() ? std::nullopt : pg_name(*name);
      if (!call) {
        w.write = "calls a function whose name could not be read";
        return false;
      }
      if (pg_write_function(call->name)) {
        w.write = "calls " + call->name + "()";
        return false;
      }
      if (pg_runs_text(call->name)) {
        w.write = "calls " + call->name + "(), which runs SQL given as text";
        return false;
      }
      add_unique(w.functions, std::move(*call));
    } else if ((key == "A_Expr" || key == "SortBy") && v.is_object()) {
      auto name = v.find(key == "A_Expr" ? "name" : "useOp");
      if (name != v.end()) {
        if (auto op = pg_name(*name)) {
          if (std::find(w.operators.begin(), w.operators.end(), op->name) == w.operators.end())
            w.operators.push_back(op->name);
        }
      }
    } else if (key == "RangeVar" && v.is_object() && v.contains("relname") &&
               v["relname"].is_string()) {
      FunctionCall rel;
      rel.name = v["relname"].get<std::string>();
      if (v.contains("schemaname") && v["schemaname"].is_string())
        rel.schema = v["schemaname"].get<std::string>();
      add_unique(w.relations, std::move(rel));
    }
    return true;
  });
}

// The one statement node of a parse, {"SelectStmt": {…}} and the like, or
// none (no parse, several statements, a tree we do not walk).
struct PgParsed {
  Tree tree;  // the whole result
  const Tree* stmt = nullptr;
  std::string type;
  const Tree* fields = nullptr;
  std::size_t count = 0;
};

std::optional<PgParsed> pg_parse_one(std::string_view text) {
  const std::string owned(text);
  PgQueryParseResult r = pg_query_parse(owned.c_str());
  std::optional<PgParsed> out;
  if (!r.error && r.parse_tree && !json_nesting_exceeds(r.parse_tree, kMaxTreeDepth) &&
      is_valid_utf8(r.parse_tree)) {
    PgParsed p;
    p.tree = Tree::parse(r.parse_tree, nullptr, false);
    if (!p.tree.is_discarded()) out = std::move(p);
  }
  pg_query_free_parse_result(r);
  if (!out) return std::nullopt;
  auto stmts = out->tree.find("stmts");
  if (stmts == out->tree.end() || !stmts->is_array()) return out;
  out->count = stmts->size();
  if (out->count != 1) return out;
  auto stmt = (*stmts)[0].find("stmt");
  if (stmt == (*stmts)[0].end() || !stmt->is_object() || stmt->size() != 1) return out;
  // Fields left at their defaults are not written, so a node may come as
  // null or {}: both read as an empty object.
  if (!stmt->begin().value().is_object()) stmt->begin().value() = Tree::object();
  out->stmt = &*stmt;
  out->type = stmt->begin().key();
  out->fields = &stmt->begin().value();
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
  auto opts = fields.find("options");
  if (opts == fields.end() || !opts->is_array()) return false;
  for (const Tree& o : *opts) {
    if (!o.is_object() || !o.contains("DefElem")) continue;
    const Tree& d = o["DefElem"];
    if (!d.is_object() || d.value("defname", "") != "analyze") continue;
    auto arg = d.find("arg");
    if (arg == d.end()) return true;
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
  } else if (type == "ExplainStmt") {
    const bool analyze = pg_explain_analyzes(fields);
    auto query = fields.find("query");
    if (query == fields.end()) {
      out.write = "could not read the statement; treated as a write";
      return out;
    }
    if (analyze && !(query->is_object() && query->contains("SelectStmt"))) {
      out.write = "EXPLAIN ANALYZE executes the statement";
      return out;
    }
    pg_walk(*query, analyze, w);
  } else if (type == "VariableShowStmt") {
    // SHOW reads one setting.
  } else if (type == "TransactionStmt") {
    out.write = first_word_upper(Dialect::Postgres, text) + " changes the transaction";
    return out;
  } else if (pg_session_node(type)) {
    out.write = first_word_upper(Dialect::Postgres, text) + " changes the session";
    return out;
  } else {
    out.write = first_word_upper(Dialect::Postgres, text) + " is not a plain read";
    return out;
  }
  out.write = std::move(w.write);
  if (!out.write) {
    out.functions = std::move(w.functions);
    out.operators = std::move(w.operators);
    out.relations = std::move(w.relations);
  }
  return out;
}

std::string pg_text_array(const std::vector<std::string>& items) {
  std::string out = "ARRAY[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_literal(items[i]);
  }
  return out + "]::text[]";
}

std::string pg_catalog_query(const AgentReading& r) {
  std::vector<std::string> names;
  for (const FunctionCall& c : r.functions)
    if (std::find(names.begin(), names.end(), c.name) == names.end()) names.push_back(c.name);
  std::string sql;
  const char* visible = "n.nspname = ANY (pg_catalog.current_schemas(true)) AS visible";
  if (!names.empty()) {
    sql += std::string(
               "SELECT 'f' AS kind, p.proname::text AS name, n.nspname::text AS schema, "
               // An aggregate is marked immutable whatever its support
               // functions do: it is as volatile as the worst of them.
               "CASE WHEN p.prokind = 'a' AND EXISTS (SELECT 1 FROM pg_catalog.pg_aggregate a "
               "JOIN pg_catalog.pg_proc s ON s.oid IN (a.aggtransfn::oid, a.aggfinalfn::oid, "
               "a.aggcombinefn::oid, a.aggserialfn::oid, a.aggdeserialfn::oid, a.aggmtransfn::oid, "
               "a.aggminvtransfn::oid, a.aggmfinalfn::oid) WHERE a.aggfnoid = p.oid AND "
               "s.provolatile = 'v') THEN 'v' ELSE p.provolatile::text END AS volatility, ") +
           visible +
           ", NULL::text AS body FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid "
           "= p.pronamespace "
           "WHERE p.proname::text = ANY (" +
           pg_text_array(names) + ")";
  }
  if (!r.operators.empty()) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql +=
        std::string(
            "SELECT 'o' AS kind, o.oprname::text AS name, n.nspname::text AS schema, "
            "p.provolatile::text AS volatility, ") +
        visible +
        ", NULL::text AS body FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_proc p ON p.oid = "
        "o.oprcode "
        "JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace WHERE o.oprname::text = ANY (" +
        pg_text_array(r.operators) + ")";
  }
  if (!r.relations.empty()) {
    // The named relations and every relation their views read, then the
    // functions (also behind operators) that their rules and row policies
    // depend on.
    std::vector<std::string> names;
    for (const FunctionCall& rel : r.relations) {
      names.push_back(rel.schema.empty()
                          ? quote_ident(rel.name, true)
                          : quote_ident(rel.schema, true) + "." + quote_ident(rel.name, true));
    }
    // Built-in functions leave no dependency behind, so the definitions
    // themselves are read: each view's query and each row policy's
    // expressions.
    if (!sql.empty()) sql += " UNION ALL ";
    sql +=
        "SELECT 'd' AS kind, c.relname::text AS name, NULL::text AS schema, NULL::text AS "
        "volatility, true AS visible, pg_catalog.pg_get_viewdef(c.oid) AS body FROM rels JOIN "
        "pg_catalog.pg_class c ON c.oid = rels.oid WHERE c.relkind IN ('v', 'm') "
        "UNION ALL SELECT 'd', c.relname::text, NULL, NULL, true, 'SELECT ' || "
        "concat_ws(', ', pg_catalog.pg_get_expr(pol.polqual, pol.polrelid), "
        "pg_catalog.pg_get_expr(pol.polwithcheck, pol.polrelid)) FROM rels JOIN "
        "pg_catalog.pg_policy pol ON pol.polrelid = rels.oid JOIN pg_catalog.pg_class c ON c.oid = "
        "rels.oid";
    sql =
        "WITH RECURSIVE rels(oid) AS (SELECT c.oid FROM pg_catalog.pg_class c WHERE c.oid = "
        "ANY (ARRAY(SELECT pg_catalog.to_regclass(x) FROM pg_catalog.unnest(" +
        pg_text_array(names) +
        ") x)) UNION SELECT d.refobjid FROM rels JOIN pg_catalog.pg_rewrite r ON r.ev_class = "
        "rels.oid JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_rewrite'::regclass "
        "AND d.objid = r.oid AND d.refclassid = 'pg_catalog.pg_class'::regclass) " +
        sql;
  }
  return sql;
}

std::optional<std::string> pg_judge(const AgentReading& r, const std::vector<Json>& rows,
                                    AgentReading* follow_up) {
  for (const FunctionCall& call : r.functions) {
    bool found = false;
    for (const Json& row : rows) {
      if (text_of(row, "kind") != "f" || text_of(row, "name") != call.name) continue;
      const std::string schema = text_of(row, "schema");
      // A call inside a view was bound when the view was made, perhaps
      // under another search path: every function of the name counts.
      if (call.schema != "*" &&
          (call.schema.empty() ? !true_of(row, "visible") : schema != call.schema))
        continue;
      found = true;
      if (text_of(row, "volatility") != "v") continue;
      if (schema == "pg_catalog" && pg_volatile_read(call.name)) continue;
      return "calls " + call.name + "(), a volatile function that may change data";
    }
    if (!found) return "calls " + call.name + "(), which the server's catalog does not show";
  }
  for (const Json& row : rows) {
    if (text_of(row, "kind") != "o" || text_of(row, "volatility") != "v") continue;
    return "uses the operator " + text_of(row, "name") + ", whose function may change data";
  }
  for (const Json& row : rows) {
    if (text_of(row, "kind") != "d") continue;
    const std::string name = text_of(row, "name");
    const std::string body = text_of(row, "body");
    if (body.empty()) return "reads " + name + ", whose definition the server does not show";
    AgentReading inner = pg_read_for_agent(body);
    if (inner.write) return "reads " + name + ": " + *inner.write;
    if (!follow_up) {
      if (!inner.functions.empty() || !inner.operators.empty())
        return "reads " + name + ", whose calls were not judged";
      continue;
    }
    for (FunctionCall& c : inner.functions) {
      if (c.schema.empty()) c.schema = "*";
      add_unique(follow_up->functions, std::move(c));
    }
    for (std::string& op : inner.operators)
      if (std::find(follow_up->operators.begin(), follow_up->operators.end(), op) ==
          follow_up->operators.end())
        follow_up->operators.push_back(std::move(op));
  }
  return std::nullopt;
}

}  // namespace

AgentReading read_for_agent(Dialect dialect, std::string_view statement) {
  return dialect == Dialect::Postgres ? pg_read_for_agent(statement)
                                      : detail::mysql_read_for_agent(statement);
}

std::optional<std::string> catalog_query(Dialect dialect, const AgentReading& reading) {
  if (reading.write ||
      (reading.functions.empty() && reading.operators.empty() && reading.relations.empty()))
    return std::nullopt;
  if (dialect == Dialect::Postgres) return pg_catalog_query(reading);
  return detail::mysql_catalog_query(reading);
}

std::optional<std::string> judge_catalog(Dialect dialect, const AgentReading& reading,
                                         const std::vector<Json>& rows, AgentReading* follow_up) {
  if (reading.write) return reading.write;
  return dialect == Dialect::Postgres ? pg_judge(reading, rows, follow_up)
                                      : detail::mysql_judge(reading, rows, follow_up);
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
      if (parsed->type == "VariableSetStmt" && parsed->fields->value("kind", "") == "VAR_RESET_ALL")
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
  return !each_member(root, [&](const std::string& key, const Tree& v) {
    if (key != "FuncCall" || !v.is_object()) return true;
    auto fn = v.find("funcname");
    auto call = fn == v.end() ? std::nullopt : pg_name(*fn);
    return !(call && pick(*call, v));
  });
}

// Whether transaction options ([{"DefElem": …}]) set the read-only mode to
// anything but on: READ WRITE, or a value we cannot read.
bool lifts_read_only(const Tree& options) {
  if (!options.is_array()) return false;
  for (const Tree& o : options) {
    if (!o.is_object() || !o.contains("DefElem") || !o["DefElem"].is_object()) continue;
    const Tree& d = o["DefElem"];
    if (to_ascii_lower(d.value("defname", "")).find("read_only") == std::string::npos) continue;
    const Tree* arg = d.contains("arg") ? &d["arg"] : nullptr;
    const bool on = arg && arg->is_object() && arg->contains("A_Const") &&
                    (*arg)["A_Const"].is_object() && (*arg)["A_Const"].contains("ival") &&
                    (*arg)["A_Const"]["ival"].is_object() &&
                    (*arg)["A_Const"]["ival"].value("ival", 0) == 1;
    if (!on) return true;
  }
  return false;
}

}  // namespace

bool pg_runs_sql_text(std::string_view statement) {
  auto parsed = has_quoted_name(statement) ? pg_parse_one(statement) : std::nullopt;
  if (!parsed) {
    const std::string lower = to_ascii_lower(statement);
    for (std::string_view name :
         {"query_to_xml", "cursor_to_xml", "ts_stat", "ts_rewrite", "dblink"})
      if (lower.find(name) != std::string::npos) return true;
    return false;
  }
  return any_call(parsed->tree,
                  [](const FunctionCall& call, const Tree&) { return pg_runs_text(call.name); });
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
    const std::string name = to_ascii_lower(f.value("name", ""));
    const std::string kind = f.value("kind", "");
    if (kind == "VAR_RESET_ALL") return "RESET ALL would reset the read-only session setting";
    if (name.find("read_only") != std::string::npos) return kChangesSetting;
    if (name == "session_authorization")
      return "SET SESSION AUTHORIZATION is not allowed on a read-only run";
    if (f.contains("args") && lifts_read_only(f["args"])) return kChangesSetting;
  }
  if (type == "TransactionStmt" && f.contains("options") && lifts_read_only(f["options"]))
    return kChangesSetting;
  // DISCARD ALL is the mode's default, which the tree leaves out.
  if (type == "DiscardStmt" && f.value("target", "DISCARD_ALL") == "DISCARD_ALL")
    return "DISCARD ALL would reset the read-only session setting";
  // A set_config call anywhere, by its decoded name: refused unless its
  // setting is a constant that names neither guard.
  const bool lifts = any_call(f, [](const FunctionCall& call, const Tree& fields) {
    if (to_ascii_lower(call.name) != "set_config") return false;
    std::string setting;
    auto args = fields.find("args");
    if (args != fields.end() && args->is_array() && !args->empty()) {
      const Tree& a = (*args)[0];
      if (a.contains("A_Const") && a["A_Const"].contains("sval"))
        setting = to_ascii_lower(a["A_Const"]["sval"].value("sval", ""));
    }
    return setting.empty() || setting.find("read_only") != std::string::npos ||
           setting.find("session_authorization") != std::string::npos ||
           setting.find("standard_conforming_strings") != std::string::npos;
  });
  if (lifts) return "set_config on the read-only setting is not allowed";
  return std::nullopt;
}

}  // namespace rz::sql