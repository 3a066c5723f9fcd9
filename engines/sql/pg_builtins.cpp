#include "engines/sql/pg_builtins.h"

#include <algorithm>
#include <array>
#include <string>

namespace rz::sql {

namespace {

using V = PgBuiltinVerdict;

constexpr auto kBuiltins = std::to_array<PgBuiltin>({
    {"ClosePortalStmt", V::ChangesSession},
    {"ConstraintsSetStmt", V::ChangesSession},
    {"DeallocateStmt", V::ChangesSession},
    {"DeclareCursorStmt", V::ChangesSession},
    {"DiscardStmt", V::ChangesSession},
    {"ExecuteStmt", V::ChangesSession},
    {"FetchStmt", V::ChangesSession},
    {"ListenStmt", V::ChangesSession},
    {"LoadStmt", V::ChangesSession},
    {"PrepareStmt", V::ChangesSession},
    {"UnlistenStmt", V::ChangesSession},
    {"VariableSetStmt", V::ChangesSession},
    {"bernoulli", V::VolatileRead},
    {"clock_timestamp", V::VolatileRead},
    {"currval", V::VolatileRead},
    {"cursor_to_xml", V::RunsText},
    {"cursor_to_xmlschema", V::RunsText},
    {"gen_random_uuid", V::VolatileRead},
    {"generate_series", V::VolatileRead},
    {"get_current_ts_config", V::TextSearch},
    {"json_to_tsvector", V::TextSearch},
    {"jsonb_to_tsvector", V::TextSearch},
    {"lastval", V::VolatileRead},
    {"loread", V::ChangesState},
    {"lowrite", V::ChangesState},
    {"nextval", V::ChangesState},
    {"pg_available_extension_versions", V::VolatileRead},
    {"pg_available_extensions", V::VolatileRead},
    {"pg_backup_start", V::ChangesState},
    {"pg_backup_stop", V::ChangesState},
    {"pg_blocking_pids", V::VolatileRead},
    {"pg_cancel_backend", V::ChangesState},
    {"pg_config", V::VolatileRead},
    {"pg_create_restore_point", V::ChangesState},
    {"pg_current_logfile", V::ShowsFiles},
    {"pg_current_snapshot", V::VolatileRead},
    {"pg_current_wal_flush_lsn", V::VolatileRead},
    {"pg_current_wal_insert_lsn", V::VolatileRead},
    {"pg_current_wal_lsn", V::VolatileRead},
    {"pg_current_xact_id", V::ChangesState},
    {"pg_cursor", V::VolatileRead},
    {"pg_database_size", V::VolatileRead},
    {"pg_describe_object", V::VolatileRead},
    {"pg_drop_replication_slot", V::ChangesState},
    {"pg_event_trigger_ddl_commands", V::VolatileRead},
    {"pg_export_snapshot", V::ChangesState},
    {"pg_file_rename", V::ChangesState},
    {"pg_file_settings", V::ShowsFiles},
    {"pg_file_sync", V::ChangesState},
    {"pg_file_unlink", V::ChangesState},
    {"pg_file_write", V::ChangesState},
    {"pg_get_backend_memory_contexts", V::VolatileRead},
    {"pg_get_catalog_foreign_keys", V::VolatileRead},
    {"pg_get_keywords", V::VolatileRead},
    {"pg_get_object_address", V::VolatileRead},
    {"pg_get_replication_slots", V::VolatileRead},
    {"pg_get_shmem_allocations", V::VolatileRead},
    {"pg_get_wal_replay_pause_state", V::VolatileRead},
    {"pg_hba_file_rules", V::ShowsFiles},
    {"pg_ident_file_mappings", V::ShowsFiles},
    {"pg_identify_object", V::VolatileRead},
    {"pg_identify_object_as_address", V::VolatileRead},
    {"pg_import_system_collations", V::ChangesState},
    {"pg_indexes_size", V::VolatileRead},
    {"pg_input_error_info", V::RunsText},
    {"pg_input_is_valid", V::RunsText},
    {"pg_is_in_recovery", V::VolatileRead},
    {"pg_is_wal_replay_paused", V::VolatileRead},
    {"pg_jit_available", V::VolatileRead},
    {"pg_last_wal_receive_lsn", V::VolatileRead},
    {"pg_last_wal_replay_lsn", V::VolatileRead},
    {"pg_last_xact_replay_timestamp", V::VolatileRead},
    {"pg_lock_status", V::VolatileRead},
    {"pg_log_backend_memory_contexts", V::ChangesState},
    {"pg_logical_emit_message", V::ChangesState},
    {"pg_ls_dir", V::ShowsFiles},
    {"pg_notification_queue_usage", V::VolatileRead},
    {"pg_notify", V::ChangesState},
    {"pg_options_to_table", V::VolatileRead},
    {"pg_partition_ancestors", V::VolatileRead},
    {"pg_partition_root", V::VolatileRead},
    {"pg_partition_tree", V::VolatileRead},
    {"pg_prepared_statement", V::VolatileRead},
    {"pg_prepared_xact", V::VolatileRead},
    {"pg_promote", V::ChangesState},
    {"pg_read_binary_file", V::ShowsFiles},
    {"pg_read_file", V::ShowsFiles},
    {"pg_relation_size", V::VolatileRead},
    {"pg_reload_conf", V::ChangesState},
    {"pg_replication_slot_advance", V::ChangesState},
    {"pg_rotate_logfile", V::ChangesState},
    {"pg_safe_snapshot_blocking_pids", V::VolatileRead},
    {"pg_sequence_last_value", V::VolatileRead},
    {"pg_sequence_parameters", V::VolatileRead},
    {"pg_show_all_file_settings", V::ShowsFiles},
    {"pg_show_all_settings", V::VolatileRead},
    {"pg_sleep", V::VolatileRead},
    {"pg_sleep_for", V::VolatileRead},
    {"pg_sleep_until", V::VolatileRead},
    {"pg_start_backup", V::ChangesState},
    {"pg_stat_clear_snapshot", V::ChangesState},
    {"pg_stat_file", V::ShowsFiles},
    {"pg_stat_force_next_flush", V::ChangesState},
    {"pg_stop_backup", V::ChangesState},
    {"pg_switch_wal", V::ChangesState},
    {"pg_table_size", V::VolatileRead},
    {"pg_tablespace_size", V::VolatileRead},
    {"pg_terminate_backend", V::ChangesState},
    {"pg_timezone_abbrevs", V::VolatileRead},
    {"pg_timezone_names", V::VolatileRead},
    {"pg_total_relation_size", V::VolatileRead},
    {"pg_wal_replay_pause", V::ChangesState},
    {"pg_wal_replay_resume", V::ChangesState},
    {"phraseto_tsquery", V::TextSearch},
    {"plainto_tsquery", V::TextSearch},
    {"query_to_xml", V::RunsText},
    {"query_to_xml_and_xmlschema", V::RunsText},
    {"query_to_xmlschema", V::RunsText},
    {"random", V::VolatileRead},
    {"random_normal", V::VolatileRead},
    {"satisfies_hash_partition", V::RunsText},
    {"set_config", V::ChangesState},
    {"setseed", V::ChangesState},
    {"setval", V::ChangesState},
    {"system", V::VolatileRead},
    {"timeofday", V::VolatileRead},
    {"to_tsquery", V::TextSearch},
    {"to_tsvector", V::TextSearch},
    {"ts_debug", V::TextSearch},
    {"ts_headline", V::TextSearch},
    {"ts_lexize", V::TextSearch},
    {"ts_parse", V::TextSearch},
    {"ts_rewrite", V::RunsText},
    {"ts_stat", V::RunsText},
    {"ts_token_type", V::TextSearch},
    {"txid_current", V::ChangesState},
    {"txid_current_snapshot", V::VolatileRead},
    {"unnest", V::VolatileRead},
    {"websearch_to_tsquery", V::TextSearch},
});

constexpr auto kFamilies = std::to_array<PgBuiltin>({
    {"database_to_xml", V::RunsText},
    {"dblink", V::RunsText},
    {"lo_", V::ChangesState},
    {"pg_advisory_", V::ChangesState},
    {"pg_control_", V::VolatileRead},
    {"pg_copy_", V::ChangesState},
    {"pg_create_", V::ChangesState},
    {"pg_logical_slot_get_", V::ChangesState},
    {"pg_ls_", V::ShowsFiles},
    {"pg_replication_origin_", V::ChangesState},
    {"pg_stat_get_", V::VolatileRead},
    {"pg_stat_reset", V::ChangesState},
    {"pg_stat_statements_reset", V::ChangesState},
    {"pg_try_advisory_", V::ChangesState},
    {"schema_to_xml", V::RunsText},
    {"table_to_xml", V::RunsText},
});

// The server's own functions as a major version ships them: one line per
// function of an id below 16384, "schema.name(argument type ids) digest",
// the digest over what decides what a call of it runs. The ids the server
// gives while it makes a cluster differ between clusters of one version
// (the collations it finds come first), so a line names its function by
// what stays. scripts/pg-shipped-builtins reads this text from here to
// write the table of a version (engines/sql/data/pg<major>_builtins.txt).
constexpr const char* kShippedLinesSql =
    R"SQL(SELECT pg_catalog.format('%s.%s(%s) %s', n.nspname, p.proname, p.proargtypes, pg_catalog.md5(pg_catalog.format(
  '%L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L %L',
  p.prolang, p.prokind, p.prosecdef, p.proleakproof, p.proisstrict, p.proretset, p.provolatile,
  p.pronargs, p.prorettype, p.proallargtypes, p.proargmodes, p.prosupport::pg_catalog.oid, p.proconfig,
  p.prosrc, p.probin, p.prosqlbody, a.aggkind, a.aggnumdirectargs, a.aggtransfn::pg_catalog.oid,
  a.aggfinalfn::pg_catalog.oid, a.aggcombinefn::pg_catalog.oid, a.aggserialfn::pg_catalog.oid,
  a.aggdeserialfn::pg_catalog.oid, a.aggmtransfn::pg_catalog.oid, a.aggminvtransfn::pg_catalog.oid,
  a.aggmfinalfn::pg_catalog.oid, a.aggfinalextra, a.aggmfinalextra, a.aggfinalmodify, a.aggsortop,
  a.aggtranstype, a.agginitval, a.aggminitval))) AS line
FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace
LEFT JOIN pg_catalog.pg_aggregate a ON a.aggfnoid::pg_catalog.oid OPERATOR(pg_catalog.=) p.oid
WHERE p.oid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid)SQL";

// What the tables of the versions come to: their count of lines and the
// md5 of their lines, sorted bytewise and joined by newlines.
constexpr auto kShipped = std::to_array<PgShipped>({
    {15, 3244, "a714d6929fe2537ea6cd4566edc18cd9"},
});

constexpr bool sorted_once(std::span<const PgBuiltin> rows) {
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (!(rows[i - 1].name < rows[i].name)) return false;
  return true;
}
static_assert(sorted_once(kBuiltins), "the built-ins are sorted by name, each once");
static_assert(sorted_once(kFamilies), "the families are sorted by prefix, each once");

}  // namespace

std::span<const PgBuiltin> pg_builtins() { return kBuiltins; }

std::optional<PgShipped> pg_shipped(int major) {
  for (const PgShipped& v : kShipped)
    if (v.major == major) return v;
  return std::nullopt;
}

const char* pg_shipped_lines_sql() { return kShippedLinesSql; }

const std::string& pg_shipped_sql() {
  static const std::string sql =
      std::string(
          "SELECT 'b'::pg_catalog.text AS kind, "
          "pg_catalog.current_setting('server_version_num') AS name, "
          "pg_catalog.concat(pg_catalog.count(*)) AS detail, "
          "pg_catalog.md5(pg_catalog.string_agg(x.line, E'\\n' ORDER BY x.line COLLATE "
          "pg_catalog.\"C\")) AS body FROM (") +
      kShippedLinesSql + ") x";
  return sql;
}
std::span<const PgBuiltin> pg_builtin_families() { return kFamilies; }

std::optional<PgBuiltinVerdict> pg_builtin_verdict(std::string_view name) {
  auto it = std::lower_bound(kBuiltins.begin(), kBuiltins.end(), name,
                             [](const PgBuiltin& row, std::string_view n) { return row.name < n; });
  if (it != kBuiltins.end() && it->name == name) return it->verdict;
  for (const PgBuiltin& f : kFamilies)
    if (name.starts_with(f.name)) return f.verdict;
  return std::nullopt;
}

}  // namespace rz::sql
