// The stricter reading of agents' and outside clients' reads on MySQL and
// MariaDB: the tokens under every reading mode, then the stored functions
// and views the text reaches, in whichever schema they live, judged from
// the server's catalog by their bodies and definitions, read the same way,
// as far as they lead.
//
// The catalog's rows, one query a round (catalog_sql):
//   d: {"schema": DATABASE(), "name": VERSION()}, the session's database
//      and which server it is
//   r: {"schema", "name", "access", "body"}, a stored function
//   p: {"schema", "name", "body"}, a stored function's parameter, its name
//      in "body"
//   v: {"schema", "name", "body"}, a view and its definition
//   t: {"schema", "name"}, a view's name alone, where the round did not
//      ask for the definitions: a statement that reads none of them is
//      judged without the views' catalog, which costs the server most of
//      a round that asks nothing else, and one that reads one has the
//      round asked again with them. A round that asks for nothing else
//      has no d row: each t row carries "db" and "version" instead, and
//      it asks only for the names its statement reads. When every name
//      is bare, that round only lists the views of DATABASE() (SHOW FULL
//      TABLES, the cheapest question a server answers about them, a view
//      in the first column of each row): none that may be one of the
//      names, and no name read is a view; else the next round asks for
//      the views' definitions.
// ("here" tells a row of DATABASE()'s own.) A round asks about the schemas
// its reading names, and the judge hands the names it finds in a schema no
// round has asked about yet to the next one.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "engines/sql/agent_read_detail.h"
#include "engines/sql/literals.h"
#include "engines/sql/mysql_builtins.h"
#include "engines/sql/tokenizer.h"

namespace rz::sql::detail {
namespace {

// The most names of one MySQL statement that the catalog is asked about.
constexpr std::size_t kMaxNames = 2000;
// How deep views and stored functions may lead from the statement.
constexpr int kMaxDepth = 8;

// One token as the checks below see it: words in upper case, quoted names
// decoded, one character per punctuation, comments and blanks dropped.
struct MyTok {
  TokenKind kind;
  std::string text;  // Word: upper case; QuotedIdent: decoded; else as written
  std::string name;  // Word: as written; QuotedIdent: decoded; else empty
};

// The tokens of a text under one mode, or none when it cannot be read. An
// executable comment (/*! … */, /*M! … */) sets `*executable`.
std::optional<std::vector<MyTok>> mysql_tokens(std::string_view text, TokenizeOptions o,
                                               bool* executable = nullptr) {
  auto toks = tokenize(Dialect::MySql, text, o);
  if (!toks) return std::nullopt;
  std::vector<MyTok> out;
  for (const Token& t : *toks) {
    switch (t.kind) {
      case TokenKind::Whitespace:
      case TokenKind::LineComment:
        break;
      case TokenKind::BlockComment:
        if (executable &&
            (t.text.starts_with("/*!") || t.text.starts_with("/*M!") || t.text.starts_with("/*+")))
          *executable = true;
        break;
      case TokenKind::Word:
        out.push_back({t.kind, to_ascii_upper(t.text), std::string(t.text)});
        break;
      case TokenKind::QuotedIdent: {
        std::string decoded = unquote_token(t.text);
        out.push_back({t.kind, decoded, decoded});
        break;
      }
      default:
        out.push_back({t.kind, std::string(t.text), {}});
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
bool word_at(const std::vector<MyTok>& t, std::size_t i, std::string_view w) {
  return i < t.size() && is_word(t[i], w);
}
bool punct_at(const std::vector<MyTok>& t, std::size_t i, char c) {
  return i < t.size() && is_punct(t[i], c);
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

// The position of the "(" that the ")" at `close` closes, or t.size().
std::size_t opening(const std::vector<MyTok>& t, std::size_t close) {
  int depth = 0;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (is_punct(t[i], ')')) ++depth;
    if (is_punct(t[i], '(') && --depth == 0) return i;
  }
  return t.size();
}

// A name as the catalog's rows are matched to it: ASCII letters in lower
// case and every other character alike, so that no way the server folds a
// name's case can make us miss the object it reads.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80)
      out.push_back(ascii_lower(ch));
    else if (c >= 0xC0)
      out.push_back('\x80');  // a character's first byte; the rest are dropped
  }
  return out;
}

struct MyCalls {
  std::optional<std::string> write;
  std::vector<FunctionCall> functions;  // stored, unknown, or built-ins a stored one may shadow
};

// The calls among the tokens: a name, or a qualified name, right before
// "(". Keywords, type names, a CTE's or a derived table's column list are
// not calls; in a stored function's body (`body`), nor are its reserved
// words and a cursor's arguments.
MyCalls mysql_calls(const std::vector<MyTok>& t, bool body) {
  MyCalls out;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!is_name(t[i]) || !is_punct(t[i + 1], '(')) continue;
    // The name's parts: a.b(…), `a`.`b`(…); the schema as written, as the
    // server looks it up.
    std::string name = to_ascii_lower(t[i].name);
    std::string schema;
    std::size_t head = i;
    if (i >= 2 && is_punct(t[i - 1], '.') && is_name(t[i - 2])) {
      schema = t[i - 2].name;
      head = i - 2;
    }
    const bool bare_word = schema.empty() && t[i].kind == TokenKind::Word;
    const MySqlBuiltin* known = find_mysql_builtin(name);
    const MySqlWord word = known ? known->word : MySqlWord::Name;
    if (bare_word && word == MySqlWord::Keyword) continue;
    if (bare_word && body && word == MySqlWord::BodyKeyword) continue;
    // A name after AS, or a list followed by AS (, names columns.
    if (head > 0 && is_word(t[head - 1], "AS")) continue;
    const std::size_t close = closing(t, i + 1);
    if (close + 2 < t.size() && is_word(t[close + 1], "AS") && is_punct(t[close + 2], '('))
      continue;
    if (bare_word && head > 0 &&
        (is_word(t[head - 1], "WITH") || is_word(t[head - 1], "RECURSIVE")))
      continue;
    // No function takes a query for its argument: LATERAL (SELECT …),
    // EXPLAIN EXTENDED (SELECT …).
    if (bare_word && (word_at(t, i + 2, "SELECT") || word_at(t, i + 2, "WITH"))) continue;
    // JSON_TABLE's column list follows its path; AGAINST follows MATCH (…).
    if (bare_word && name == "columns" && head > 0 && t[head - 1].kind == TokenKind::String)
      continue;
    if (bare_word && name == "against" && head > 0 && is_punct(t[head - 1], ')')) {
      const std::size_t open = opening(t, head - 1);
      if (open > 0 && open < t.size() && is_word(t[open - 1], "MATCH")) continue;
    }
    // REPEAT … ; UNTIL (…) ends a loop; OPEN c (…) opens a cursor.
    if (bare_word && body && name == "until" && head > 0 && is_punct(t[head - 1], ';')) continue;
    if (body && schema.empty() && head > 0 && is_word(t[head - 1], "OPEN")) continue;
    const MySqlCallVerdict verdict = known ? known->call : MySqlCallVerdict::None;
    if (verdict == MySqlCallVerdict::ChangesState) {
      out.write = "calls " + name + "()";
      return out;
    }
    if (verdict == MySqlCallVerdict::ReadsServerFile) {
      out.write = "calls " + name + "(), which reads a file on the server";
      return out;
    }
    // A quoted name is looked up as a stored function before some built-ins
    // of the same name, so only a bare one is taken for the built-in; and
    // a built-in that not every server ships is asked about too.
    if (bare_word && verdict == MySqlCallVerdict::Reads) {
      if (name == "json_table") {
        bool columns = false;
        for (std::size_t k = i + 2; k < close; ++k) columns = columns || is_word(t[k], "COLUMNS");
        if (columns) continue;
      } else if (known->ships == MySqlShips::Both) {
        continue;
      }
    }
    add_unique(out.functions, {schema, name});
  }
  return out;
}

// Words after a table's name that begin the next clause or join: no alias.
bool clause_word(const MyTok& k) {
  static const std::unordered_set<std::string_view> words = {
      "WHERE",  "JOIN",  "INNER",     "LEFT",   "RIGHT",     "CROSS",  "NATURAL", "STRAIGHT_JOIN",
      "ON",     "USING", "GROUP",     "ORDER",  "LIMIT",     "HAVING", "WINDOW",  "UNION",
      "FOR",    "LOCK",  "INTO",      "EXCEPT", "INTERSECT", "FORCE",  "USE",     "IGNORE",
      "OFFSET", "FETCH", "PARTITION", "FULL",   "OUTER",     "AND",    "OR",      "IS",
      "NOT",    "IN",    "FROM",      "SELECT", "WITH",      "AS",     "BETWEEN", "LIKE",
      "DESC",   "ASC",   "ROWS",      "ROW",    "RETURNING"};
  return k.kind == TokenKind::Word && words.contains(k.text);
}

// Every name of the tokens as a relation a view may be: bare ones in the
// reader's own schema, and a.b as b in schema a too; and the name after
// each, past an AS, as an alias it may have.
std::optional<std::string> add_relations(const std::vector<MyTok>& t, AgentReading& out) {
  // The names a WITH defines: name AS (…), name (columns) AS (…).
  std::unordered_set<std::string> defined;
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    if (!is_name(t[i])) continue;
    std::size_t j = i + 1;
    if (is_punct(t[j], '(')) j = closing(t, j) + 1;
    if (word_at(t, j, "AS") && punct_at(t, j + 1, '(')) defined.insert(to_ascii_lower(t[i].name));
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!is_name(t[i])) continue;
    const std::string name = to_ascii_lower(t[i].name);
    add_unique(out.relations, {{}, name});
    if (i >= 2 && is_punct(t[i - 1], '.') && is_name(t[i - 2]))
      add_unique(out.relations, {t[i - 2].name, name});
    if (i > 0 && (is_word(t[i - 1], "FROM") || is_word(t[i - 1], "JOIN") ||
                  is_word(t[i - 1], "STRAIGHT_JOIN") || is_word(t[i - 1], "TABLE"))) {
      if (punct_at(t, i + 1, '.') && i + 2 < t.size() && is_name(t[i + 2]))
        add_unique(out.read_names, {t[i].name, to_ascii_lower(t[i + 2].name)});
      else if (!(t[i].kind == TokenKind::Word && t[i].text == "DUAL") && !punct_at(t, i + 1, '(') &&
               !defined.contains(name))
        add_unique(out.read_names, {{}, name});
    }
    std::size_t j = i + 1;
    if (word_at(t, j, "AS")) ++j;
    if (j < t.size() && is_name(t[j]) && !clause_word(t[j]) && !punct_at(t, j + 1, '.') &&
        !punct_at(t, j + 1, '('))
      add_unique(out.aliases, {name, t[j].name});
    if (out.relations.size() > kMaxNames || out.aliases.size() > kMaxNames)
      return "names too many objects to judge";
  }
  return std::nullopt;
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
    // The Oracle mode's seq.nextval.
    if (k.text == "NEXTVAL" && i > 0 && is_punct(t[i - 1], '.')) {
      out.write = "NEXTVAL advances a sequence";
      return out;
    }
  }
  MyCalls calls = mysql_calls(t, false);
  out.write = std::move(calls.write);
  if (out.write) return out;
  out.functions = std::move(calls.functions);
  // Every name may be a view; the catalog tells which.
  out.write = add_relations(t, out);
  return out;
}

// The four ways a session may read a text: ANSI_QUOTES and
// NO_BACKSLASH_ESCAPES, each on and off. Only a double quote reads
// otherwise under the first and only a backslash under the second, so a
// text without one is read under one setting of that mode: the other
// would read it alike.
std::vector<TokenizeOptions> reading_modes(std::string_view text) {
  const bool quotes = text.find('"') != std::string_view::npos;
  const bool backslashes = text.find('\\') != std::string_view::npos;
  std::vector<TokenizeOptions> out;
  for (bool ansi : {false, true}) {
    if (ansi && !quotes) continue;
    for (bool no_bs : {false, true}) {
      if (no_bs && !backslashes) continue;
      TokenizeOptions mode;
      mode.mysql_ansi_quotes = ansi;
      mode.mysql_no_backslash_escapes = no_bs;
      out.push_back(mode);
    }
  }
  return out;
}

void merge_into(AgentReading& out, AgentReading& one) {
  for (FunctionCall& c : one.functions) add_unique(out.functions, std::move(c));
  for (FunctionCall& r : one.relations) add_unique(out.relations, std::move(r));
  for (FunctionCall& a : one.aliases) add_unique(out.aliases, std::move(a));
  for (FunctionCall& n : one.read_names) add_unique(out.read_names, std::move(n));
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
  for (const TokenizeOptions& mode : reading_modes(text)) {
    AgentReading one = mysql_read_in_mode(text, mode);
    if (one.write) return one;
    merge_into(out, one);
  }
  return out;
}

// ---- stored functions' bodies ----

// The variables a body declares, block by block, above the function's
// parameters: only a name declared where it is used is a local variable;
// any other name a SET assigns is the server's.
class Locals {
 public:
  explicit Locals(const std::vector<std::string>& params) {
    blocks_.emplace_back();
    for (const std::string& p : params) blocks_.back().insert(fold(p));
  }
  void open() { blocks_.emplace_back(); }
  void close() {
    if (blocks_.size() > 1) blocks_.pop_back();
  }
  void declare(std::string_view name) { blocks_.back().insert(fold(name)); }
  bool has(std::string_view name) const {
    const std::string key = fold(name);
    return std::any_of(blocks_.begin(), blocks_.end(),
                       [&](const auto& block) { return block.contains(key); });
  }

 private:
  std::vector<std::unordered_set<std::string>> blocks_;
};

// Whether the token at i starts a statement of a body: after ";", the
// start, a label's ":" or a word that opens a list of statements.
bool starts_statement(const std::vector<MyTok>& t, std::size_t i) {
  if (i == 0) return true;
  const MyTok& p = t[i - 1];
  if (is_punct(p, ';') || is_punct(p, ':')) return true;
  for (std::string_view w : {"BEGIN", "THEN", "ELSE", "DO", "LOOP", "REPEAT", "ATOMIC"})
    if (is_word(p, w)) return true;
  return false;
}

// Whether the SET at i is a SIGNAL's or RESIGNAL's list of condition
// items: one of those words since the statement began.
bool signal_items(const std::vector<MyTok>& t, std::size_t i) {
  for (std::size_t k = i; k-- > 0;) {
    if (is_punct(t[k], ';')) return false;
    if (is_word(t[k], "SIGNAL") || is_word(t[k], "RESIGNAL")) return true;
    if (is_word(t[k], "BEGIN") || is_word(t[k], "THEN") || is_word(t[k], "ELSE") ||
        is_word(t[k], "DO") || is_word(t[k], "LOOP") || is_word(t[k], "REPEAT"))
      return false;
  }
  return false;
}

// A local variable at j (a ROW variable's field too: r.a): the position
// after it, or none.
std::optional<std::size_t> local_at(const std::vector<MyTok>& t, std::size_t j,
                                    const Locals& locals) {
  if (j >= t.size() || !is_name(t[j]) || !locals.has(t[j].name)) return std::nullopt;
  if (punct_at(t, j + 1, '.') && j + 2 < t.size() && is_name(t[j + 2])) return j + 3;
  return j + 1;
}

// Why the target of an assignment or an INTO at j is not a local variable.
std::string not_local(const std::vector<MyTok>& t, std::size_t j) {
  if (punct_at(t, j, '@'))
    return punct_at(t, j + 1, '@') ? "sets a server variable" : "sets a user variable";
  if (j < t.size() && t[j].kind == TokenKind::Word) {
    static const std::unordered_set<std::string_view> scopes = {"GLOBAL", "SESSION", "LOCAL",
                                                                "PERSIST", "PERSIST_ONLY"};
    static const std::unordered_set<std::string_view> forms = {
        "NAMES",   "CHARACTER",   "CHARSET",   "PASSWORD", "ROLE",
        "DEFAULT", "TRANSACTION", "STATEMENT", "OUTFILE",  "DUMPFILE"};
    if (scopes.contains(t[j].text)) return "sets a server variable";
    if (forms.contains(t[j].text)) return "holds " + t[j].text;
  }
  return "sets a server variable";
}

// The assignments of the SET statement at i: every target a local
// variable, each ":=" among them noted in `assigning`. The reason when
// one is not.
std::optional<std::string> set_statement(const std::vector<MyTok>& t, std::size_t i,
                                         const Locals& locals,
                                         std::unordered_set<std::size_t>& assigning) {
  std::size_t j = i + 1;
  while (true) {
    auto after = local_at(t, j, locals);
    if (!after) return not_local(t, j);
    j = *after;
    if (punct_at(t, j, '=')) {
      j += 1;
    } else if (punct_at(t, j, ':') && punct_at(t, j + 1, '=')) {
      assigning.insert(j);
      j += 2;
    } else {
      return "holds SET";
    }
    // The value, to the next assignment or the statement's end.
    int depth = 0;
    for (; j < t.size(); ++j) {
      if (is_punct(t[j], '(')) ++depth;
      if (is_punct(t[j], ')') && --depth < 0) return std::nullopt;
      if (depth == 0 && (is_punct(t[j], ',') || is_punct(t[j], ';'))) break;
    }
    if (j >= t.size() || is_punct(t[j], ';')) return std::nullopt;
    ++j;  // past ","
  }
}

// The targets of the INTO at i: local variables only.
std::optional<std::string> into_targets(const std::vector<MyTok>& t, std::size_t i,
                                        const Locals& locals) {
  std::size_t j = i + 1;
  while (true) {
    auto after = local_at(t, j, locals);
    if (!after) {
      std::string why = not_local(t, j);
      return why == "sets a server variable" ? std::string("holds INTO") : why;
    }
    j = *after;
    if (!punct_at(t, j, ',')) return std::nullopt;
    ++j;
  }
}

// The reading of a stored function's body under one mode: why it may
// change something ("holds KILL", "whose body could not be read"), or the
// calls and names it reads.
AgentReading read_body_in_mode(std::string_view body, TokenizeOptions mode,
                               const std::vector<std::string>& params) {
  AgentReading out;
  bool executable = false;
  auto toks = mysql_tokens(body, mode, &executable);
  if (!toks) {
    out.write = "whose body could not be read";
    return out;
  }
  if (executable) {
    out.write = "holds an executable comment";
    return out;
  }
  const std::vector<MyTok>& t = *toks;
  Locals locals(params);
  std::vector<bool> blocks;  // open BEGINs (true) and CASEs (false)
  int loops = 0;             // WHILE and FOR headers that wait for their DO
  std::unordered_set<std::size_t> assigning;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const MyTok& k = t[i];
    if (is_punct(k, ':') && punct_at(t, i + 1, '=') && !assigning.contains(i)) {
      out.write = "assigns a user variable";
      return out;
    }
    if (k.kind != TokenKind::Word) continue;
    if (k.text == "NEXTVAL" && i > 0 && is_punct(t[i - 1], '.')) {
      out.write = "advances a sequence";
      return out;
    }
    // A qualified name's part is a name, whatever its spelling.
    if ((i > 0 && is_punct(t[i - 1], '.')) || punct_at(t, i + 1, '.')) continue;
    const std::string& w = k.text;
    const bool after_end = i > 0 && is_word(t[i - 1], "END");
    if (w == "BEGIN") {
      blocks.push_back(true);
      locals.open();
    } else if (w == "CASE" && !after_end) {
      blocks.push_back(false);
    } else if (w == "END") {
      const bool closes_other = word_at(t, i + 1, "IF") || word_at(t, i + 1, "LOOP") ||
                                word_at(t, i + 1, "WHILE") || word_at(t, i + 1, "REPEAT") ||
                                word_at(t, i + 1, "FOR");
      if (word_at(t, i + 1, "CASE")) {
        if (!blocks.empty() && !blocks.back()) blocks.pop_back();
      } else if (!closes_other && !blocks.empty()) {
        if (blocks.back()) locals.close();
        blocks.pop_back();
      }
    } else if (w == "DECLARE") {
      for (std::size_t j = i + 1; j < t.size() && is_name(t[j]); j += 2) {
        if (word_at(t, j + 1, "HANDLER")) break;  // CONTINUE / EXIT / UNDO HANDLER
        locals.declare(t[j].name);
        if (!punct_at(t, j + 1, ',')) break;
      }
    } else if (w == "WHILE" && !after_end) {
      ++loops;
    } else if (w == "FOR" && !after_end && starts_statement(t, i)) {
      ++loops;
    } else if (w == "DO") {
      if (loops == 0) {
        out.write = "holds DO";
        return out;
      }
      --loops;
    } else if (w == "SET") {
      const bool clause =
          (i > 0 && (is_word(t[i - 1], "CHARACTER") || is_word(t[i - 1], "CHAR"))) ||
          punct_at(t, i + 1, '(') || signal_items(t, i);
      if (!clause) {
        if (auto why = set_statement(t, i, locals, assigning)) {
          out.write = std::move(why);
          return out;
        }
      }
    } else if (w == "INTO") {
      if (auto why = into_targets(t, i, locals)) {
        out.write = std::move(why);
        return out;
      }
    } else if (w == "HANDLER") {
      if (!(i > 0 && (is_word(t[i - 1], "CONTINUE") || is_word(t[i - 1], "EXIT") ||
                      is_word(t[i - 1], "UNDO")))) {
        out.write = "holds HANDLER";
        return out;
      }
    } else if ((w == "INSERT" || w == "REPLACE" || w == "TRUNCATE") && punct_at(t, i + 1, '(')) {
      // The string and number functions of those names.
    } else if (w == "SHARE" && i > 0 && is_word(t[i - 1], "FOR")) {
      out.write = "holds a locking read";
      return out;
    } else if (w == "NEXT" && word_at(t, i + 1, "VALUE") && word_at(t, i + 2, "FOR")) {
      out.write = "advances a sequence";
      return out;
    } else if (const MySqlBuiltin* known = find_mysql_builtin(w); known && known->changes_in_body) {
      out.write = "holds " + w;
      return out;
    }
  }
  if (out.write) return out;
  MyCalls calls = mysql_calls(t, true);
  if (calls.write) {
    out.write = std::move(calls.write);
    return out;
  }
  out.functions = std::move(calls.functions);
  out.write = add_relations(t, out);
  return out;
}

AgentReading read_body(std::string_view body, const std::vector<std::string>& params) {
  AgentReading out;
  for (const TokenizeOptions& mode : reading_modes(body)) {
    AgentReading one = read_body_in_mode(body, mode, params);
    if (one.write) return one;
    merge_into(out, one);
  }
  return out;
}

// ---- the catalog ----

std::string mysql_text(std::string_view s) {
  return "CONVERT(" + mysql_hex_literal(s) + " USING utf8mb4)";
}

// The schemas a round asks about besides DATABASE(): each as the reading
// writes it, and in lower case for a server that folds names so.
std::vector<std::string> asked_schemas(const AgentReading& r) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& s) {
    if (s.empty()) return;
    for (const std::string& v : {s, to_ascii_lower(s)})
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  for (const FunctionCall& c : r.functions) add(c.schema);
  for (const FunctionCall& c : r.relations) add(c.schema);
  return out;
}

// Whether a round asks for the stored functions and their parameters,
// which cost the server most of the query (it reads every routine's
// definition): only when the reading calls a function, or a round
// without them found a call in a view's definition.
bool asks_routines(const AgentReading& r) { return r.routines || !r.functions.empty(); }

// Whether a round asks only which of the relations it reads are views:
// it calls no function and needs no view's definition.
bool names_only(const AgentReading& r) { return !asks_routines(r) && !r.views; }

// The names such a round looks up, in lower case as the reading keeps
// them (the server's own comparison of names may be exact); none (every
// view of the schemas) when a relation stands for its whole schema, or a
// name is not plain ASCII, whose case only the server can fold.
std::optional<std::vector<std::string>> asked_names(const AgentReading& r) {
  std::vector<std::string> out;
  for (const FunctionCall& c : r.relations) {
    if (c.name.empty()) return std::nullopt;
    for (char ch : c.name)
      if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
    const std::string name = to_ascii_lower(c.name);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

constexpr std::string_view kViewListing = "SHOW FULL TABLES WHERE Table_type = 'VIEW'";

// Whether a round of names alone only lists the views of DATABASE(): every
// name it reads is bare.
bool lists_views(const AgentReading& r) { return names_only(r) && asked_schemas(r).empty(); }

std::string catalog_sql(const AgentReading& r) {
  if (lists_views(r)) return std::string(kViewListing);
  std::string in = "DATABASE()";
  for (const std::string& s : asked_schemas(r)) in += ", " + mysql_text(s);
  if (names_only(r)) {
    // One plain query, without the database row of the union below: each
    // view found carries the database and the server's version, and a
    // round that finds none has nothing that needs them.
    std::string sql =
        "SELECT 't' AS kind, TABLE_SCHEMA AS `schema`, TABLE_NAME AS name, NULL AS access, NULL "
        "AS body, TABLE_SCHEMA = DATABASE() AS here, DATABASE() AS db, VERSION() AS version FROM "
        "information_schema.TABLES WHERE TABLE_TYPE = 'VIEW' AND TABLE_SCHEMA IN (" +
        in + ")";
    if (auto names = asked_names(r)) {
      sql += " AND LOWER(TABLE_NAME) IN (";
      for (std::size_t i = 0; i < names->size(); ++i)
        sql += (i ? ", " : "") + mysql_text((*names)[i]);
      sql += ")";
    }
    return sql;
  }
  std::string sql =
      "SELECT 'd' AS kind, DATABASE() AS `schema`, VERSION() AS name, NULL AS access, NULL AS "
      "body, 1 AS here ";
  if (asks_routines(r)) {
    sql +=
        "UNION ALL SELECT 'r', ROUTINE_SCHEMA, ROUTINE_NAME, SQL_DATA_ACCESS, "
        "ROUTINE_DEFINITION, ROUTINE_SCHEMA = DATABASE() FROM information_schema.ROUTINES "
        "WHERE ROUTINE_TYPE = 'FUNCTION' AND ROUTINE_SCHEMA IN (" +
        in +
        ") UNION ALL SELECT 'p', SPECIFIC_SCHEMA, SPECIFIC_NAME, NULL, PARAMETER_NAME, "
        "SPECIFIC_SCHEMA = DATABASE() FROM information_schema.PARAMETERS WHERE ROUTINE_TYPE = "
        "'FUNCTION' AND PARAMETER_NAME IS NOT NULL AND SPECIFIC_SCHEMA IN (" +
        in + ") ";
  }
  if (r.views)
    return sql +
           "UNION ALL SELECT 'v', TABLE_SCHEMA, TABLE_NAME, NULL, VIEW_DEFINITION, TABLE_SCHEMA = "
           "DATABASE() FROM information_schema.VIEWS WHERE TABLE_SCHEMA IN (" +
           in + ")";
  return sql +
         "UNION ALL SELECT 't', TABLE_SCHEMA, TABLE_NAME, NULL, NULL, TABLE_SCHEMA = DATABASE() "
         "FROM information_schema.TABLES WHERE TABLE_TYPE = 'VIEW' AND TABLE_SCHEMA IN (" +
         in + ")";
}

// One round's judgement: the rows of its catalog, the objects already
// judged, and what the next round must ask about.
class Judge {
 public:
  Judge(const AgentReading& reading, const std::vector<Json>& rows, AgentReading* follow_up)
      : follow_up_(follow_up),
        routines_(asks_routines(reading)),
        views_asked_(reading.views),
        names_only_(names_only(reading)),
        listing_(lists_views(reading)) {
    for (const std::string& s : asked_schemas(reading)) asked_.insert(s);
    if (listing_) {
      for (const Json& row : rows) {
        const Json* name = row.is_object() && !row.empty() ? &row.begin().value() : nullptr;
        std::string text = name && name->is_string() ? name->get<std::string>() : std::string();
        // A name that is not plain ASCII may fold onto one read, as only the
        // server knows.
        bool plain = !text.empty();
        for (char ch : text)
          if (static_cast<unsigned char>(ch) >= 0x80) plain = false;
        if (plain)
          listed_.insert(to_ascii_lower(text));
        else
          listed_unsure_ = true;
      }
      return;
    }
    for (const Json& row : rows) {
      const std::string kind = text_of(row, "kind");
      const std::string schema = text_of(row, "schema");
      const std::string name = text_of(row, "name");
      if (kind == "d") {
        server_row(row, "schema", name);
      } else if (kind == "r") {
        functions_[fold(schema) + '\0' + fold(name)].push_back(&row);
      } else if (kind == "v") {
        views_[fold(schema) + '\0' + fold(name)].push_back(&row);
      } else if (kind == "t") {
        view_names_.insert(fold(schema) + '\0' + fold(name));
        // A round of names alone: the view's row says what the database
        // row would.
        if (row.is_object() && row.contains("version"))
          server_row(row, "db", text_of(row, "version"));
      } else if (kind == "p") {
        params_[fold(schema) + '\0' + fold(name)].push_back(text_of(row, "body"));
      }
    }
  }

  // What a row tells of the server: its database (none when the member
  // `db_member` is not a text) and which server it is.
  void server_row(const Json& row, const char* db_member, const std::string& version) {
    seen_database_row_ = true;
    if (row.is_object() && row.contains(db_member) && row[db_member].is_string())
      database_ = text_of(row, db_member);
    const std::string v = to_ascii_lower(version);
    mariadb_ = v.find("mariadb") != std::string::npos;
    mysql_ = !mariadb_ && !v.empty();
  }

  // The statement's reading, its bare names in DATABASE().
  std::optional<std::string> statement(const AgentReading& reading) {
    if (listing_ && may_read_listed(reading)) {
      // Most likely a view the statement reads: the next round asks for
      // the views' definitions, as a round of names would have.
      if (!follow_up_) return "reads a name the server lists as a view, which was not looked up";
      *follow_up_ = reading;
      follow_up_->views = true;
      return std::nullopt;
    }
    // A round of names alone that found no view has nothing the database
    // row would tell: its bare names read no view.
    if (!seen_database_row_ && !(names_only_ && view_names_.empty()))
      return "the server's catalog did not answer as expected";
    auto why = judge(reading, database_.value_or(""), 0);
    if (!why && follow_up_ && (wants_routines_ || wants_views_)) {
      // The whole round again, with the stored functions or the views'
      // definitions.
      *follow_up_ = reading;
      follow_up_->routines = reading.routines || wants_routines_;
      follow_up_->views = reading.views || wants_views_;
      return std::nullopt;
    }
    if (why || !follow_up_ || (follow_up_->functions.empty() && follow_up_->relations.empty()))
      return why;
    // The next round asks about this one's schemas too: what it finds may
    // lead back to them; it reads views as this one did, since what it
    // asks about came out of their definitions.
    for (const std::string& s : asked_) add_unique(follow_up_->relations, {s, ""});
    follow_up_->views = views_asked_;
    return std::nullopt;
  }

 private:
  // Whether a view of the listing may be one of the names read.
  bool may_read_listed(const AgentReading& reading) const {
    if (listed_.empty() && !listed_unsure_) return false;
    auto names = asked_names(reading);
    if (listed_unsure_ || !names) return true;
    return std::any_of(names->begin(), names->end(),
                       [this](const std::string& n) { return listed_.contains(n); });
  }

  // Whether this round's rows hold every object of `schema` the server
  // would find: the schema was asked for as written, or is DATABASE().
  bool asked(const std::string& schema) const {
    return asked_.contains(schema) || (database_ && *database_ == schema);
  }

  std::string shown(const Json& row) const {
    const std::string schema = text_of(row, "schema");
    const std::string name = text_of(row, "name");
    return database_ && *database_ == schema ? name : schema + "." + name;
  }

  std::optional<std::string> judge(const AgentReading& r, const std::string& home, int depth) {
    for (const FunctionCall& rel : r.relations)
      if (auto why = relation(rel, home, depth)) return why;
    for (const FunctionCall& call : r.functions)
      if (auto why = function(call, home, depth)) return why;
    return std::nullopt;
  }

  void pending(std::vector<FunctionCall>& list, FunctionCall item) {
    if (follow_up_) add_unique(list, std::move(item));
  }

  std::optional<std::string> relation(const FunctionCall& rel, const std::string& home, int depth) {
    if (rel.name.empty()) return std::nullopt;  // a schema a later round asks about
    const std::string& schema = rel.schema.empty() ? home : rel.schema;
    if (schema.empty()) return std::nullopt;  // no database: no view of a bare name
    if (!asked(schema)) {
      if (!follow_up_) return "reads " + rel.name + " in " + schema + ", which was not looked up";
      pending(follow_up_->relations, {schema, rel.name});
      return std::nullopt;
    }
    const std::string key = fold(schema) + '\0' + fold(rel.name);
    auto it = views_.find(key);
    if (it == views_.end()) {
      if (!view_names_.contains(key)) return std::nullopt;
      // A view, in a round that did not ask for the definitions.
      if (!follow_up_) return "reads the view " + rel.name + ", which was not looked up";
      wants_views_ = true;
      return std::nullopt;
    }
    for (const Json* row : it->second)
      if (auto why = view(*row, depth)) return why;
    return std::nullopt;
  }

  std::optional<std::string> view(const Json& row, int depth) {
    const std::string schema = text_of(row, "schema");
    const std::string key = "v" + fold(schema) + '\0' + fold(text_of(row, "name"));
    if (!judged_.insert(key).second) return std::nullopt;
    const std::string name = shown(row);
    const std::string body = text_of(row, "body");
    if (body.empty())
      return "reads the view " + name + ", whose definition the server does not show";
    if (depth >= kMaxDepth)
      return "reads the view " + name + " through too many views and functions to judge";
    AgentReading inner = read_all_modes(body);
    if (inner.write) return "reads the view " + name + ": " + *inner.write;
    // A view's bare names are its own schema's.
    if (auto why = judge(inner, schema, depth + 1)) return "reads the view " + name + ": " + *why;
    return std::nullopt;
  }

  // Whether a bare call that no stored function explains is the server's
  // built-in: only of a name this server is known to ship.
  bool builtin_here(const std::string& name) const {
    const MySqlBuiltin* known = find_mysql_builtin(name);
    if (!known || known->call != MySqlCallVerdict::Reads) return false;
    switch (known->ships) {
      case MySqlShips::Both:
        return false;  // a bare call never reaches here; a quoted one is a stored function's
      case MySqlShips::FixedArity:
        return true;
      case MySqlShips::NotMariaDb:
        return mysql_;
      case MySqlShips::NotMySql:
        return mariadb_;
      case MySqlShips::Neither:
        return false;
    }
    return false;
  }

  std::optional<std::string> function(const FunctionCall& call, const std::string& home,
                                      int depth) {
    if (!routines_) {
      // A call in a view's definition, in a round that did not ask for
      // the stored functions.
      if (!follow_up_) return "calls " + call.name + "(), which was not looked up";
      wants_routines_ = true;
      return std::nullopt;
    }
    const std::string& schema = call.schema.empty() ? home : call.schema;
    if (!schema.empty() && !asked(schema)) {
      if (!follow_up_) return "calls " + call.name + "(), which was not looked up";
      pending(follow_up_->functions, {schema, call.name});
      return std::nullopt;
    }
    auto it =
        schema.empty() ? functions_.end() : functions_.find(fold(schema) + '\0' + fold(call.name));
    if (it == functions_.end()) {
      if (call.schema.empty() && builtin_here(call.name)) return std::nullopt;
      return "calls " + call.name + "(), which this program cannot judge";
    }
    for (const Json* row : it->second)
      if (auto why = stored_function(*row, depth)) return why;
    return std::nullopt;
  }

  std::optional<std::string> stored_function(const Json& row, int depth) {
    const std::string schema = text_of(row, "schema");
    const std::string key = "r" + fold(schema) + '\0' + fold(text_of(row, "name"));
    if (!judged_.insert(key).second) return std::nullopt;
    const std::string name = shown(row);
    if (!row.is_object() || !row.contains("body") || !row["body"].is_string())
      return "calls " + name + "(), whose body the server does not show";
    if (to_ascii_upper(text_of(row, "access")) == "MODIFIES SQL DATA")
      return "calls " + name + "(), which modifies SQL data";
    if (depth >= kMaxDepth)
      return "calls " + name + "() through too many views and functions to judge";
    static const std::vector<std::string> none;
    auto params = params_.find(fold(schema) + '\0' + fold(text_of(row, "name")));
    AgentReading inner =
        read_body(row["body"].get<std::string>(), params == params_.end() ? none : params->second);
    if (inner.write)
      return "calls " + name + "(), " + (inner.write->starts_with("whose ") ? "" : "which ") +
             *inner.write;
    // A body's bare names are its function's schema's.
    if (auto why = judge(inner, schema, depth + 1)) return "calls " + name + "(), which " + *why;
    // What it reads must be held with the statement's own relations, and
    // the routines' table with them: no lock of a table holds a function
    // the statement calls itself, while one on mysql.proc keeps every
    // routine as it was looked at.
    if (follow_up_) add_unique(follow_up_->reached, {"mysql", "proc"});
    if (follow_up_)
      for (const FunctionCall& rel : inner.relations)
        if (!rel.name.empty())
          add_unique(follow_up_->reached, {rel.schema.empty() ? schema : rel.schema, rel.name});
    return std::nullopt;
  }

  AgentReading* follow_up_;
  // The round's rows hold the stored functions of the schemas asked.
  bool routines_;
  // A call was found that only they can judge.
  bool wants_routines_ = false;
  // The round's rows hold the views' definitions, not only their names.
  bool views_asked_;
  // The round asks only which of the relations read are views.
  bool names_only_;
  // It only lists the views of DATABASE(), in lower case; a listed name
  // that is not plain ASCII makes every name read a possible view.
  bool listing_;
  std::unordered_set<std::string> listed_;
  bool listed_unsure_ = false;
  // A view was found that only its definition can judge.
  bool wants_views_ = false;
  std::unordered_set<std::string> asked_;
  bool seen_database_row_ = false;
  std::optional<std::string> database_;
  bool mariadb_ = false;
  bool mysql_ = false;
  std::unordered_map<std::string, std::vector<const Json*>> functions_;
  std::unordered_map<std::string, std::vector<const Json*>> views_;
  std::unordered_set<std::string> view_names_;
  std::unordered_map<std::string, std::vector<std::string>> params_;
  std::unordered_set<std::string> judged_;
};

}  // namespace

AgentReading mysql_read_for_agent(std::string_view text) { return read_all_modes(text); }

std::string mysql_catalog_query(const AgentReading& reading) { return catalog_sql(reading); }

bool mysql_view_listing(std::string_view query) { return query == kViewListing; }

std::optional<std::string> mysql_judge(const AgentReading& reading, const std::vector<Json>& rows,
                                       AgentReading* follow_up) {
  return Judge(reading, rows, follow_up).statement(reading);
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

namespace rz::sql {

std::optional<std::string> mysql_relations_query(const std::vector<FunctionCall>& names) {
  // The names by schema, "" for the session's database.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_schema;
  for (const FunctionCall& n : names) {
    if (n.name.empty() || n.schema == "*") continue;
    if (to_ascii_lower(n.schema) == "information_schema") continue;
    auto it = std::find_if(by_schema.begin(), by_schema.end(),
                           [&](const auto& e) { return e.first == n.schema; });
    if (it == by_schema.end()) it = by_schema.insert(by_schema.end(), {n.schema, {}});
    const std::string name = to_ascii_lower(n.name);
    if (std::find(it->second.begin(), it->second.end(), name) == it->second.end())
      it->second.push_back(name);
  }
  if (by_schema.empty()) return std::nullopt;
  // Each schema's names in any case; and each name of a table MariaDB
  // makes when it is named (seq_1_to_10, seq_1_to_9_step_2, of its
  // sequence engine), which it lists only for a plain equality.
  auto made_when_named = [](std::string_view n) {
    auto digits = [&n](std::size_t& i) {
      const std::size_t from = i;
      while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i;
      return i > from;
    };
    std::size_t i = 4;
    if (!n.starts_with("seq_") || !digits(i) || n.substr(i, 4) != "_to_") return false;
    i += 4;
    if (!digits(i)) return false;
    if (i == n.size()) return true;
    if (n.substr(i, 6) != "_step_") return false;
    i += 6;
    return digits(i) && i == n.size();
  };
  std::string out;
  for (const auto& [schema, list] : by_schema) {
    std::string names;
    for (std::size_t i = 0; i < list.size(); ++i)
      names += (i ? ", " : "") + detail::mysql_text(list[i]);
    const std::string in_schema =
        "SELECT TABLE_SCHEMA AS `schema`, TABLE_NAME AS name FROM information_schema.TABLES "
        "WHERE LOWER(TABLE_SCHEMA) <> 'information_schema' AND TABLE_SCHEMA = " +
        (schema.empty() ? std::string("DATABASE()") : detail::mysql_text(schema));
    if (!out.empty()) out += " UNION ";
    out += in_schema + " AND LOWER(TABLE_NAME) IN (" + names + ")";
    for (const std::string& n : list)
      if (made_when_named(n))
        out += " UNION " + in_schema + " AND TABLE_NAME = " + mysql_hex_literal(n);
  }
  return out;
}

std::string mysql_lock_statement(const std::vector<FunctionCall>& held,
                                 const std::vector<FunctionCall>& aliases, double wait_seconds) {
  // Every name a lock entry answers to, in lower case: the server refuses
  // a statement that names one twice.
  std::unordered_set<std::string> taken;
  for (const FunctionCall& h : held) taken.insert(to_ascii_lower(h.name));
  std::string out = "LOCK TABLES ";
  bool first = true;
  auto entry = [&](const FunctionCall& h, const std::string* alias) {
    out += first ? "" : ", ";
    first = false;
    out += quote_ident(Dialect::MySql, h.schema) + "." + quote_ident(Dialect::MySql, h.name);
    if (alias) out += " AS " + quote_ident(Dialect::MySql, *alias);
    out += " READ";
  };
  for (const FunctionCall& h : held) entry(h, nullptr);
  for (const FunctionCall& a : aliases) {
    if (taken.contains(to_ascii_lower(a.name))) continue;
    for (const FunctionCall& h : held) {
      if (to_ascii_lower(h.name) != a.schema) continue;
      taken.insert(to_ascii_lower(a.name));
      entry(h, &a.name);
      break;
    }
  }
  char wait[32];
  std::snprintf(wait, sizeof wait, " WAIT %.1f", wait_seconds);
  return out + wait;
}

}  // namespace rz::sql
