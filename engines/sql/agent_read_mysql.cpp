// The stricter reading of agents' and outside clients' reads on MySQL and
// MariaDB: the tokens under every reading mode, the calls and the views
// they name judged from the server's catalog.
#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "engines/sql/agent_read_detail.h"
#include "engines/sql/literals.h"
#include "engines/sql/tokenizer.h"

namespace rz::sql::detail {
namespace {

// The most names of one MySQL statement that the catalog is asked about.
constexpr std::size_t kMaxNames = 2000;

// Built-ins that change state a read-only transaction does not guard:
// named locks, sequences, waits on replication.
bool mysql_write_function(std::string_view n) {
  static const std::unordered_set<std::string_view> names = {"get_lock",
                                                             "release_lock",
                                                             "release_all_locks",
                                                             "nextval",
                                                             "setval",
                                                             "master_pos_wait",
                                                             "master_gtid_wait",
                                                             "source_pos_wait",
                                                             "wait_for_executed_gtid_set",
                                                             "wait_until_sql_thread_after_gtids",
                                                             "sys_exec",
                                                             "sys_eval"};
  return names.contains(n);
}

// Keywords and type names that a parenthesis can follow without a call.
bool mysql_not_a_call(std::string_view n) {
  static const std::unordered_set<std::string_view> names = {
      "in",        "exists",    "values",     "value",         "using",     "on",
      "as",        "over",      "from",       "join",          "where",     "and",
      "or",        "not",       "xor",        "select",        "with",      "recursive",
      "union",     "all",       "any",        "some",          "distinct",  "by",
      "having",    "when",      "then",       "else",          "case",      "is",
      "like",      "rlike",     "regexp",     "between",       "interval",  "row",
      "table",     "lateral",   "index",      "key",           "partition", "window",
      "limit",     "offset",    "except",     "intersect",     "escape",    "for",
      "of",        "columns",   "path",       "nested",        "against",   "match",
      "use",       "force",     "ignore",     "straight_join", "sounds",    "binary",
      "char",      "unsigned",  "signed",     "decimal",       "dec",       "numeric",
      "float",     "double",    "precision",  "real",          "int",       "integer",
      "bigint",    "smallint",  "tinyint",    "mediumint",     "varchar",   "varbinary",
      "bit",       "time",      "datetime",   "timestamp",     "year",      "nchar",
      "national",  "explain",   "describe",   "desc",          "show",      "group",
      "order",     "returning", "elseif",     "return",        "return",    "cross",
      "inner",     "left",      "right",      "outer",         "natural",   "separator",
      "format",    "asc",       "into",       "null",          "mode",      "share",
      "lock",      "duplicate", "ordinality", "exists",        "default",   "collate",
      "analyze",   "extended",  "partitions", "div",           "rows",      "range",
      "preceding", "following", "current",    "unbounded",     "groups",    "filter",
      "within"};
  return names.contains(n);
}

// Built-in functions of MySQL and MariaDB that only compute or read.
bool mysql_read_function(std::string_view n) {
  static const std::unordered_set<std::string_view> names = {"abs",
                                                             "acos",
                                                             "adddate",
                                                             "addtime",
                                                             "aes_decrypt",
                                                             "aes_encrypt",
                                                             "any_value",
                                                             "ascii",
                                                             "asin",
                                                             "atan",
                                                             "atan2",
                                                             "avg",
                                                             "benchmark",
                                                             "bin",
                                                             "bin_to_uuid",
                                                             "bit_and",
                                                             "bit_count",
                                                             "bit_length",
                                                             "bit_or",
                                                             "bit_xor",
                                                             "cast",
                                                             "ceil",
                                                             "ceiling",
                                                             "char",
                                                             "char_length",
                                                             "character_length",
                                                             "charset",
                                                             "chr",
                                                             "coalesce",
                                                             "coercibility",
                                                             "collation",
                                                             "column_json",
                                                             "column_get",
                                                             "column_list",
                                                             "column_exists",
                                                             "column_check",
                                                             "column_create",
                                                             "column_add",
                                                             "column_delete",
                                                             "compress",
                                                             "concat",
                                                             "concat_ws",
                                                             "connection_id",
                                                             "conv",
                                                             "convert",
                                                             "convert_tz",
                                                             "cos",
                                                             "cot",
                                                             "count",
                                                             "crc32",
                                                             "crc32c",
                                                             "cume_dist",
                                                             "curdate",
                                                             "current_date",
                                                             "current_time",
                                                             "current_timestamp",
                                                             "current_user",
                                                             "current_role",
                                                             "curtime",
                                                             "database",
                                                             "date",
                                                             "date_add",
                                                             "date_format",
                                                             "date_sub",
                                                             "datediff",
                                                             "day",
                                                             "dayname",
                                                             "dayofmonth",
                                                             "dayofweek",
                                                             "dayofyear",
                                                             "decode",
                                                             "decode_oracle",
                                                             "degrees",
                                                             "dense_rank",
                                                             "des_decrypt",
                                                             "des_encrypt",
                                                             "elt",
                                                             "encode",
                                                             "encrypt",
                                                             "exp",
                                                             "export_set",
                                                             "extract",
                                                             "extractvalue",
                                                             "field",
                                                             "find_in_set",
                                                             "first_value",
                                                             "floor",
                                                             "format",
                                                             "format_bytes",
                                                             "format_pico_time",
                                                             "found_rows",
                                                             "from_base64",
                                                             "from_days",
                                                             "from_unixtime",
                                                             "geomcollection",
                                                             "geometrycollection",
                                                             "get_format",
                                                             "greatest",
                                                             "group_concat",
                                                             "grouping",
                                                             "hex",
                                                             "hour",
                                                             "if",
                                                             "ifnull",
                                                             "inet_aton",
                                                             "inet_ntoa",
                                                             "inet6_aton",
                                                             "inet6_ntoa",
                                                             "insert",
                                                             "instr",
                                                             "interval",
                                                             "is_free_lock",
                                                             "is_ipv4",
                                                             "is_ipv4_compat",
                                                             "is_ipv4_mapped",
                                                             "is_ipv6",
                                                             "is_used_lock",
                                                             "is_uuid",
                                                             "isnull",
                                                             "json_array",
                                                             "json_arrayagg",
                                                             "json_array_append",
                                                             "json_array_insert",
                                                             "json_array_intersect",
                                                             "json_compact",
                                                             "json_contains",
                                                             "json_contains_path",
                                                             "json_depth",
                                                             "json_detailed",
                                                             "json_equals",
                                                             "json_exists",
                                                             "json_extract",
                                                             "json_insert",
                                                             "json_keys",
                                                             "json_length",
                                                             "json_loose",
                                                             "json_merge",
                                                             "json_merge_patch",
                                                             "json_merge_preserve",
                                                             "json_normalize",
                                                             "json_object",
                                                             "json_objectagg",
                                                             "json_object_filter_keys",
                                                             "json_object_to_array",
                                                             "json_overlaps",
                                                             "json_pretty",
                                                             "json_query",
                                                             "json_quote",
                                                             "json_remove",
                                                             "json_replace",
                                                             "json_schema_valid",
                                                             "json_search",
                                                             "json_set",
                                                             "json_storage_free",
                                                             "json_storage_size",
                                                             "json_table",
                                                             "json_type",
                                                             "json_unquote",
                                                             "json_valid",
                                                             "json_value",
                                                             "kdf",
                                                             "lag",
                                                             "last_day",
                                                             "last_insert_id",
                                                             "last_value",
                                                             "lastval",
                                                             "lcase",
                                                             "lead",
                                                             "least",
                                                             "left",
                                                             "length",
                                                             "length",
                                                             "linestring",
                                                             "ln",
                                                             "load_file",
                                                             "localtime",
                                                             "localtimestamp",
                                                             "locate",
                                                             "log",
                                                             "log10",
                                                             "log2",
                                                             "lower",
                                                             "lpad",
                                                             "ltrim",
                                                             "make_set",
                                                             "makedate",
                                                             "maketime",
                                                             "max",
                                                             "md5",
                                                             "median",
                                                             "microsecond",
                                                             "mid",
                                                             "min",
                                                             "minute",
                                                             "mod",
                                                             "month",
                                                             "monthname",
                                                             "multilinestring",
                                                             "multipoint",
                                                             "multipolygon",
                                                             "name_const",
                                                             "natural_sort_key",
                                                             "now",
                                                             "nth_value",
                                                             "ntile",
                                                             "nullif",
                                                             "nvl",
                                                             "nvl2",
                                                             "oct",
                                                             "octet_length",
                                                             "old_password",
                                                             "ord",
                                                             "password",
                                                             "percent_rank",
                                                             "percentile_cont",
                                                             "percentile_disc",
                                                             "period_add",
                                                             "period_diff",
                                                             "pi",
                                                             "point",
                                                             "polygon",
                                                             "position",
                                                             "pow",
                                                             "power",
                                                             "quarter",
                                                             "quote",
                                                             "radians",
                                                             "rand",
                                                             "random_bytes",
                                                             "rank",
                                                             "regexp_instr",
                                                             "regexp_like",
                                                             "regexp_replace",
                                                             "regexp_substr",
                                                             "repeat",
                                                             "replace",
                                                             "reverse",
                                                             "right",
                                                             "round",
                                                             "row_count",
                                                             "row_number",
                                                             "rpad",
                                                             "rtrim",
                                                             "schema",
                                                             "sec_to_time",
                                                             "second",
                                                             "session_user",
                                                             "sformat",
                                                             "sha",
                                                             "sha1",
                                                             "sha2",
                                                             "sign",
                                                             "sin",
                                                             "sleep",
                                                             "soundex",
                                                             "space",
                                                             "sqrt",
                                                             "std",
                                                             "stddev",
                                                             "stddev_pop",
                                                             "stddev_samp",
                                                             "str_to_date",
                                                             "strcmp",
                                                             "subdate",
                                                             "substr",
                                                             "substring",
                                                             "substring_index",
                                                             "subtime",
                                                             "sum",
                                                             "sys_guid",
                                                             "sysdate",
                                                             "system_user",
                                                             "tan",
                                                             "time",
                                                             "time_format",
                                                             "time_to_sec",
                                                             "timediff",
                                                             "timestamp",
                                                             "timestampadd",
                                                             "timestampdiff",
                                                             "to_base64",
                                                             "to_char",
                                                             "to_days",
                                                             "to_seconds",
                                                             "trim",
                                                             "trim_oracle",
                                                             "truncate",
                                                             "ucase",
                                                             "uncompress",
                                                             "uncompressed_length",
                                                             "unhex",
                                                             "unix_timestamp",
                                                             "updatexml",
                                                             "upper",
                                                             "user",
                                                             "utc_date",
                                                             "utc_time",
                                                             "utc_timestamp",
                                                             "uuid",
                                                             "uuid_short",
                                                             "uuid_to_bin",
                                                             "values",
                                                             "var_pop",
                                                             "var_samp",
                                                             "variance",
                                                             "version",
                                                             "week",
                                                             "weekday",
                                                             "weekofyear",
                                                             "weight_string",
                                                             "year",
                                                             "yearweek",
                                                             "vec_distance",
                                                             "vec_fromtext",
                                                             "vec_totext",
                                                             "gtid_subset",
                                                             "gtid_subtract",
                                                             "ifnull",
                                                             "lcase",
                                                             "char",
                                                             "row",
                                                             "exists",
                                                             "json_arrayagg",
                                                             "statement_digest",
                                                             "statement_digest_text",
                                                             "icu_version",
                                                             "roles_graphml",
                                                             "ps_current_thread_id",
                                                             "ps_thread_id",
                                                             "regexp",
                                                             "boundary",
                                                             "area",
                                                             "astext",
                                                             "aswkt",
                                                             "asbinary",
                                                             "aswkb",
                                                             "geomfromtext",
                                                             "geomfromwkb",
                                                             "pointfromtext",
                                                             "linefromtext",
                                                             "polyfromtext",
                                                             "mbrcontains",
                                                             "mbrwithin",
                                                             "mbrintersects",
                                                             "mbroverlaps",
                                                             "mbrequals",
                                                             "mbrdisjoint",
                                                             "mbrtouches",
                                                             "x",
                                                             "y",
                                                             "glength",
                                                             "numpoints",
                                                             "srid",
                                                             "envelope",
                                                             "centroid",
                                                             "geometrytype",
                                                             "dimension",
                                                             "isempty",
                                                             "issimple",
                                                             "isclosed",
                                                             "isring",
                                                             "pointn",
                                                             "startpoint",
                                                             "endpoint",
                                                             "exteriorring",
                                                             "interiorringn",
                                                             "numinteriorrings",
                                                             "geometryn",
                                                             "numgeometries",
                                                             "buffer",
                                                             "convexhull",
                                                             "intersection",
                                                             "union",
                                                             "difference",
                                                             "symdifference",
                                                             "distance",
                                                             "contains",
                                                             "crosses",
                                                             "disjoint",
                                                             "equals",
                                                             "intersects",
                                                             "overlaps",
                                                             "touches",
                                                             "within",
                                                             "json_key_value",
                                                             "to_number",
                                                             "add_months",
                                                             "months_between",
                                                             "ltrim_oracle",
                                                             "rtrim_oracle",
                                                             "lpad_oracle",
                                                             "rpad_oracle",
                                                             "replace_oracle",
                                                             "substr_oracle",
                                                             "concat_operator_oracle"};
  return names.contains(n) || n.starts_with("st_");
}

// Words that make a stored function's body change something.
bool mysql_body_write_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "SET",      "INSERT",  "UPDATE",   "DELETE",  "REPLACE",   "CALL",     "PREPARE",
      "EXECUTE",  "CREATE",  "DROP",     "ALTER",   "GRANT",     "REVOKE",   "LOAD",
      "TRUNCATE", "RENAME",  "DO",       "HANDLER", "LOCK",      "UNLOCK",   "FLUSH",
      "KILL",     "RESET",   "PURGE",    "INSTALL", "UNINSTALL", "OUTFILE",  "DUMPFILE",
      "SHUTDOWN", "CHANGE",  "START",    "STOP",    "COMMIT",    "ROLLBACK", "SAVEPOINT",
      "XA",       "ANALYZE", "OPTIMIZE", "REPAIR",  "CACHE",     "BINLOG",   "MERGE"};
  return words.contains(w);
}

// One token as the checks below see it: words in upper case, quoted names
// decoded, one character per punctuation, comments and blanks dropped.
struct MyTok {
  TokenKind kind;
  std::string text;  // Word: upper case; QuotedIdent: decoded; else as written
};

std::optional<std::vector<MyTok>> mysql_tokens(std::string_view text, TokenizeOptions o) {
  auto toks = tokenize(Dialect::MySql, text, o);
  if (!toks) return std::nullopt;
  std::vector<MyTok> out;
  for (const Token& t : *toks) {
    switch (t.kind) {
      case TokenKind::Whitespace:
      case TokenKind::LineComment:
      case TokenKind::BlockComment:
        break;
      case TokenKind::Word:
        out.push_back({t.kind, to_ascii_upper(t.text)});
        break;
      case TokenKind::QuotedIdent:
        out.push_back({t.kind, unquote_token(t.text)});
        break;
      default:
        out.push_back({t.kind, std::string(t.text)});
        break;
    }
  }
  return out;
}

bool is_name(const MyTok& t) {
  return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent;
}
bool is_punct(const MyTok& t, char c) {
  return t.kind == TokenKind::Punct && t.text.size() == 1 && t.text[0] == c;
}
bool is_word(const MyTok& t, std::string_view w) {
  return t.kind == TokenKind::Word && t.text == w;
}

// The position of the ")" that closes the "(" at `open`, or the end.
std::size_t closing(const std::vector<MyTok>& t, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (is_punct(t[i], '(')) ++depth;
    if (is_punct(t[i], ')') && --depth == 0) return i;
  }
  return t.size();
}

struct MyCalls {
  std::optional<std::string> write;
  std::vector<FunctionCall> functions;  // stored or unknown
};

// The calls among the tokens: a name, or a qualified name, right before
// "(". Keywords, type names, a CTE's or a derived table's column list are
// not calls.
MyCalls mysql_calls(const std::vector<MyTok>& t) {
  MyCalls out;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!is_name(t[i]) || !is_punct(t[i + 1], '(')) continue;
    // The name's parts: a.b(…), `a`.`b`(…).
    std::string name = to_ascii_lower(t[i].text);
    std::string schema;
    std::size_t head = i;
    if (i >= 2 && is_punct(t[i - 1], '.') && is_name(t[i - 2])) {
      schema = t[i - 2].kind == TokenKind::Word ? to_ascii_lower(t[i - 2].text) : t[i - 2].text;
      head = i - 2;
    }
    if (schema.empty() && t[i].kind == TokenKind::Word && mysql_not_a_call(name)) continue;
    // A name after AS, or a list followed by AS (, names columns.
    if (head > 0 && is_word(t[head - 1], "AS")) continue;
    const std::size_t close = closing(t, i + 1);
    if (close + 2 < t.size() && is_word(t[close + 1], "AS") && is_punct(t[close + 2], '('))
      continue;
    if (schema.empty() && t[i].kind == TokenKind::Word && head > 0 &&
        (is_word(t[head - 1], "WITH") || is_word(t[head - 1], "RECURSIVE")))
      continue;
    if (mysql_write_function(name)) {
      out.write = "calls " + name + "()";
      return out;
    }
    // A quoted name is looked up as a stored function before some built-ins
    // of the same name, so only a bare one is taken for the built-in.
    if (schema.empty() && t[i].kind == TokenKind::Word && mysql_read_function(name)) continue;
    add_unique(out.functions, {schema, name});
  }
  return out;
}

// The stricter reading under one reading mode.
AgentReading mysql_read_in_mode(std::string_view text, TokenizeOptions mode) {
  AgentReading out;
  auto toks = mysql_tokens(text, mode);
  if (!toks) {
    out.write = "could not read the statement; treated as a write";
    return out;
  }
  const std::vector<MyTok>& t = *toks;
  std::string first;
  for (const MyTok& k : t)
    if (k.kind == TokenKind::Word) {
      first = k.text;
      break;
    }
  if (first.empty()) {
    out.write = "could not classify the statement; treated as a write";
    return out;
  }
  static const std::unordered_set<std::string_view> reads = {
      "SELECT", "WITH", "VALUES", "TABLE", "SHOW", "DESC", "DESCRIBE", "EXPLAIN", "HELP"};
  static const std::unordered_set<std::string_view> transaction = {
      "BEGIN",   "START", "COMMIT", "ROLLBACK", "SAVEPOINT",
      "RELEASE", "XA",    "LOCK",   "UNLOCK",   "END"};
  if (!reads.contains(first)) {
    if (transaction.contains(first))
      out.write = first + " changes the transaction";
    else if (first == "SET" || first == "RESET" || first == "USE" || first == "HANDLER" ||
             first == "PREPARE" || first == "EXECUTE" || first == "DEALLOCATE")
      out.write = first + " changes the session";
    else
      out.write = first + " is not a plain read";
    return out;
  }
  // A plan only: EXPLAIN and DESCRIBE of a statement do not run it (MySQL
  // 8's EXPLAIN ANALYZE does), but the calls still count, as the optimizer
  // may evaluate them.
  bool executes = true;
  if (first == "EXPLAIN" || first == "DESC" || first == "DESCRIBE") {
    executes =
        std::any_of(t.begin(), t.end(), [](const MyTok& k) { return is_word(k, "ANALYZE"); });
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    const MyTok& k = t[i];
    if (is_punct(k, ';')) {
      out.write = "several statements in one text";
      return out;
    }
    if (is_punct(k, ':') && i + 1 < t.size() && is_punct(t[i + 1], '=')) {
      out.write = "assigns a user variable";
      return out;
    }
    if (!executes || k.kind != TokenKind::Word) continue;
    if (k.text == "INTO") {
      out.write = "SELECT … INTO writes";
      return out;
    }
    if ((k.text == "UPDATE" || k.text == "DELETE" || k.text == "MERGE") ||
        ((k.text == "INSERT" || k.text == "REPLACE") &&
         !(i + 1 < t.size() && is_punct(t[i + 1], '(')))) {
      if (k.text == "UPDATE" && i > 0 && is_word(t[i - 1], "FOR")) {
        out.write = "locking read";
        return out;
      }
      out.write = "data-modifying statement inside the query";
      return out;
    }
    if ((k.text == "SHARE" && i > 0 && is_word(t[i - 1], "FOR")) ||
        (k.text == "SHARE" && i > 1 && is_word(t[i - 1], "IN") && is_word(t[i - 2], "LOCK"))) {
      out.write = "locking read";
      return out;
    }
    if (k.text == "NEXT" && i + 2 < t.size() && is_word(t[i + 1], "VALUE") &&
        is_word(t[i + 2], "FOR")) {
      out.write = "NEXT VALUE FOR advances a sequence";
      return out;
    }
  }
  MyCalls calls = mysql_calls(t);
  out.write = std::move(calls.write);
  if (out.write) return out;
  out.functions = std::move(calls.functions);
  // Every name may be a view; the catalog tells which.
  for (const MyTok& k : t) {
    if (!is_name(k)) continue;
    add_unique(out.relations, {{}, to_ascii_lower(k.text)});
    if (out.relations.size() > kMaxNames) {
      out.write = "names too many objects to judge";
      return out;
    }
  }
  return out;
}

AgentReading read_all_modes(std::string_view text) {
  AgentReading out;
  // Executable comments run on some servers and not on others, by
  // version: no read of an agent's needs one.
  if (text.find("/*!") != std::string_view::npos || text.find("/*M!") != std::string_view::npos ||
      text.find("/*+") != std::string_view::npos) {
    out.write = "executable comments are not run as a read";
    return out;
  }
  for (bool ansi : {false, true}) {
    for (bool no_bs : {false, true}) {
      TokenizeOptions mode;
      mode.mysql_ansi_quotes = ansi;
      mode.mysql_no_backslash_escapes = no_bs;
      AgentReading one = mysql_read_in_mode(text, mode);
      if (one.write) return one;
      for (FunctionCall& c : one.functions) add_unique(out.functions, std::move(c));
      for (FunctionCall& r : one.relations) add_unique(out.relations, std::move(r));
    }
  }
  return out;
}

std::string mysql_text(std::string_view s) {
  return "CONVERT(" + mysql_hex_literal(s) + " USING utf8mb4)";
}

std::string catalog_sql(const AgentReading& r) {
  std::vector<std::string> schemas;
  for (const FunctionCall& c : r.functions)
    if (!c.schema.empty() && std::find(schemas.begin(), schemas.end(), c.schema) == schemas.end())
      schemas.push_back(c.schema);
  std::string in = "DATABASE()";
  for (const std::string& s : schemas) in += ", " + mysql_text(s);
  std::string sql =
      "SELECT 'r' AS kind, ROUTINE_SCHEMA AS `schema`, ROUTINE_NAME AS name, "
      "SQL_DATA_ACCESS AS access, ROUTINE_DEFINITION AS body, ROUTINE_SCHEMA = DATABASE() AS here "
      "FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION' AND ROUTINE_SCHEMA IN (" +
      in + ")";
  if (!r.relations.empty()) {
    // Every view of these schemas: a view read through another view is
    // judged too.
    sql +=
        " UNION ALL SELECT 'v', TABLE_SCHEMA, TABLE_NAME, NULL, VIEW_DEFINITION, "
        "TABLE_SCHEMA = DATABASE() FROM information_schema.VIEWS WHERE TABLE_SCHEMA IN (" +
        in + ")";
  }
  return sql;
}

// Why a stored function's body may change something, or none.
std::optional<std::string> mysql_body_writes(const std::string& name, const Json& row) {
  if (!row.is_object() || !row.contains("body") || !row["body"].is_string())
    return "calls " + name + "(), whose body the server does not show";
  if (to_ascii_upper(text_of(row, "access")) == "MODIFIES SQL DATA")
    return "calls " + name + "(), which modifies SQL data";
  const std::string body = row["body"].get<std::string>();
  auto toks = mysql_tokens(body, {});
  if (!toks) return "calls " + name + "(), whose body could not be read";
  for (const MyTok& k : *toks) {
    if (k.kind == TokenKind::Word && mysql_body_write_word(k.text))
      return "calls " + name + "(), which holds " + k.text;
  }
  MyCalls inner = mysql_calls(*toks);
  if (inner.write) return "calls " + name + "(), which " + *inner.write;
  if (!inner.functions.empty())
    return "calls " + name + "(), which calls " + inner.functions.front().name + "()";
  return std::nullopt;
}

std::optional<std::string> judge_in(const AgentReading& r, const std::vector<Json>& rows,
                                    int depth) {
  for (const FunctionCall& rel : r.relations) {
    for (const Json& row : rows) {
      if (text_of(row, "kind") != "v" || to_ascii_lower(text_of(row, "name")) != rel.name) continue;
      const std::string view = text_of(row, "name");
      if (!row.contains("body") || !row["body"].is_string() ||
          row["body"].get<std::string>().empty())
        return "reads the view " + view + ", whose definition the server does not show";
      if (depth >= 8) return "reads the view " + view + " through too many views to judge";
      AgentReading inner = read_all_modes(row["body"].get<std::string>());
      if (inner.write) return "reads the view " + view + ": " + *inner.write;
      // The view's own names were resolved in its schema.
      for (FunctionCall& c : inner.functions)
        if (c.schema.empty()) c.schema = text_of(row, "schema");
      if (auto why = judge_in(inner, rows, depth + 1))
        return "reads the view " + view + ": " + *why;
    }
  }
  for (const FunctionCall& call : r.functions) {
    const Json* match = nullptr;
    for (const Json& row : rows) {
      if (text_of(row, "kind") != "r" || to_ascii_lower(text_of(row, "name")) != call.name)
        continue;
      if (call.schema.empty() ? !true_of(row, "here") : text_of(row, "schema") != call.schema)
        continue;
      match = &row;
      break;
    }
    if (!match) return "calls " + call.name + "(), which this program cannot judge";
    if (auto why = mysql_body_writes(call.name, *match)) return why;
  }
  return std::nullopt;
}

}  // namespace

AgentReading mysql_read_for_agent(std::string_view text) { return read_all_modes(text); }

std::string mysql_catalog_query(const AgentReading& reading) { return catalog_sql(reading); }

std::optional<std::string> mysql_judge(const AgentReading& reading, const std::vector<Json>& rows,
                                       AgentReading* follow_up) {
  (void)follow_up;
  return judge_in(reading, rows, 0);
}

bool mysql_changes_reading_mode(std::string_view statement) {
  auto toks = mysql_tokens(statement, {});
  if (!toks || toks->empty()) return false;
  if (!is_word(toks->front(), "SET")) return false;
  for (const MyTok& k : *toks) {
    const std::string up = to_ascii_upper(k.text);
    if (up.find("SQL_MODE") != std::string::npos || up == "NAMES" || up == "CHARSET" ||
        up == "CHARACTER" || up.find("CHARACTER_SET") != std::string::npos ||
        up.find("COLLATION_CONNECTION") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace rz::sql::detail
