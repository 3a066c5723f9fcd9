// Read/write classification: the first-keyword table, the query readers
// (PostgreSQL's parser through libpg_query, a clause reader of our own for
// MySQL) and the word-level heuristics for what neither reads.
//
// Words are built from the tokenizer's tokens the way the statement
// tokenizer sees them: a bare word glued to dots and at-signs is one word
// (@@global.sql_mode, pg_catalog.setval), in upper case. Names in quotes
// and string contents are not words, but a quoted name is still checked
// against the write functions, since a server calls "dblink_exec"(…)
// just as it calls dblink_exec(…).
//
// MySQL runs the contents of /*! … */ and /*M! … */ comments as code, so
// those comments are opened up before anything else looks at the text.
//
// Most statements of a script are decided by their first word alone
// (INSERT, CREATE, ALTER … write; BEGIN, SHOW … read), and most queries
// name nothing that could make them write. Both are recognised before the
// statement is tokenized or parsed; every other text takes the full walk
// over its tokens, which is the reference for what the shortcuts decide.
#include "engines/sql/classify.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/json.h"
#include "base/text.h"
#include "engines/sql/json_view.h"
#include "engines/sql/mysql_builtins.h"
#include "engines/sql/pg_builtins.h"
#include "engines/sql/pg_locking_select.h"
#include "engines/sql/pg_reading.h"
#include "engines/sql/read_counts.h"
#include "engines/sql/split.h"

namespace rz::sql {
namespace {

constexpr std::string_view kNoWord = "could not classify the statement; treated as a write";

// Tokens of a text that never fail: what cannot be closed (a string, a
// quoted name, a comment running to the end) ends the token list, as the
// server would read it as one unfinished literal or comment.
std::vector<Token> tokens_of(Dialect d, std::string_view text) {
  auto toks = tokenize(d, text);
  if (toks) return std::move(*toks);
  auto head = tokenize(d, text.substr(0, toks.error().offset));
  return head ? std::move(*head) : std::vector<Token>{};
}

// Whether a MySQL text may hold an executable comment; without one,
// opening them would give the text back unchanged.
bool has_executable_comment(std::string_view text) {
  return text.find("/*!") != std::string_view::npos || text.find("/*M!") != std::string_view::npos;
}

// MySQL: replaces each executable comment's markers (/*!, an optional
// version number, */) by blanks so its contents read as plain code. Blanks
// keep every offset, so the text around stays as written.
std::string open_executable_comments(std::string_view text) {
  std::string out(text);
  // Contents may themselves open such a comment once the outer one is
  // gone; a few rounds settle every realistic text.
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (const Token& t : tokens_of(Dialect::MySql, out)) {
      if (t.kind != TokenKind::BlockComment) continue;
      std::size_t marker = 0;
      if (t.text.starts_with("/*!"))
        marker = 3;
      else if (t.text.starts_with("/*M!"))
        marker = 4;
      if (marker == 0) continue;
      while (marker < t.text.size() - 2 && is_ascii_digit(t.text[marker])) ++marker;
      const std::size_t at = static_cast<std::size_t>(t.text.data() - out.data());
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), marker, ' ');
      if (t.text.ends_with("*/") && t.text.size() >= marker + 2) {
        out[at + t.text.size() - 2] = ' ';
        out[at + t.text.size() - 1] = ' ';
      }
      changed = true;
    }
    if (!changed) break;
  }
  return out;
}

// MySQL: whether the code of an executable comment holds a ";". A
// server that takes several statements in one text runs what follows it
// as a statement of its own, whatever the comment's version number says
// to older servers, so such a text is judged a write without looking
// further.
bool executable_comment_holds_delimiter(std::string_view text) {
  for (const Token& t : tokens_of(Dialect::MySql, text)) {
    if (t.kind != TokenKind::BlockComment) continue;
    std::size_t body = 0;
    if (t.text.starts_with("/*!"))
      body = 3;
    else if (t.text.starts_with("/*M!"))
      body = 4;
    if (body == 0) continue;
    std::string_view code = t.text.substr(body);
    if (code.ends_with("*/")) code.remove_suffix(2);
    for (const Token& c : tokens_of(Dialect::MySql, code))
      if (c.kind == TokenKind::Punct && c.text == ";") return true;
  }
  return false;
}

// One significant token: a word (upper case), a quoted name or string
// (content as written), a number or one punctuation character, with the
// parenthesis depth it stands at and its offset in the text.
struct SignificantToken {
  TokenKind kind;
  std::string text;
  std::string raw;  // as written (a quoted name: its content)
  int depth = 0;
  std::size_t offset = 0;
  bool double_quoted = false;  // MySQL "...": a name under ANSI_QUOTES
  bool is(std::string_view w) const { return kind == TokenKind::Word && text == w; }
  bool punct(char c) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }
};

std::vector<SignificantToken> significant(Dialect d, std::string_view text) {
  const auto toks = tokens_of(d, text);
  std::vector<SignificantToken> out;
  int depth = 0;
  auto glue = [](const Token& t) {
    return t.kind == TokenKind::Word ||
           (t.kind == TokenKind::Punct && (t.text == "." || t.text == "@"));
  };
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    const std::size_t off = static_cast<std::size_t>(t.text.data() - text.data());
    if (t.kind == TokenKind::Whitespace || t.kind == TokenKind::LineComment ||
        t.kind == TokenKind::BlockComment)
      continue;
    if (t.kind == TokenKind::Word || (t.kind == TokenKind::Punct && t.text == "@")) {
      std::string w(t.text);
      while (i + 1 < toks.size() && glue(toks[i + 1])) w.append(toks[++i].text);
      std::string up = to_ascii_upper(w);
      out.push_back({TokenKind::Word, std::move(up), std::move(w), depth, off});
      continue;
    }
    if (t.kind == TokenKind::Punct && t.text == "(") {
      out.push_back({t.kind, "(", "(", depth, off});
      ++depth;
      continue;
    }
    if (t.kind == TokenKind::Punct && t.text == ")") {
      --depth;
      out.push_back({t.kind, ")", ")", depth, off});
      continue;
    }
    std::string content(t.text);
    if (t.kind == TokenKind::QuotedIdent || t.kind == TokenKind::String)
      content = unquote_token(t.text);
    out.push_back({t.kind, content, content, depth, off, t.form == StringForm::Double});
  }
  return out;
}

// The functions whose call writes, as the built-ins' tables mark them:
// PostgreSQL's that change state or run SQL handed to them as text (what
// that text does is not in the statement; dblink's runs on a connection of
// its own, outside the read-only transaction), and MySQL's and MariaDB's
// that change state. Both servers' names count on either: a name the
// other server ships is a user's function here, and a call of it is
// judged as the server's. A whole name is compared with a word, the last
// part of a qualified name or a quoted name, in any case; a family's
// prefix only with a call's name, so a column may begin like one.
//
// PostgreSQL's notifications reach every listener once the read-only
// transaction commits, and its advisory locks outlive the statement (the
// session-level ones the whole run), so both count as writes.
// The words that can make a query write: INTO (SELECT … INTO), FOR and
// LOCK (locking clauses and sequences), the data-modifying statements
// that the parser, the MySQL reader and the WITH heuristic look for.
constexpr std::array<std::string_view, 9> kQueryWriteWords = {
    "INTO", "FOR", "LOCK", "INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE", "TRUNCATE"};

// A word's first two bytes as a slot: a letter, then a letter, "_" or any
// other byte (none: a word of one letter).
constexpr std::size_t kSlots = 26 * 28;

std::size_t slot_of(char first, char second) {
  const char a = static_cast<char>(first & ~0x20);
  const char b = static_cast<char>(second & ~0x20);
  const std::size_t column = b >= 'A' && b <= 'Z' ? static_cast<std::size_t>(b - 'A')
                             : second == '_'      ? 26
                                                  : 27;
  return static_cast<std::size_t>(a - 'A') * 28 + column;
}

struct WriteName {
  std::string text;  // upper case
  bool prefix = false;
  bool query_word = false;  // one of kQueryWriteWords, no function
};

// The write functions' names and the query-write words by their first two
// bytes, and for each slot a bit per length of its words (bit 63: that
// long or longer; a prefix sets every length from its own): a cheap test
// that most words of a query fail.
struct WriteNames {
  std::array<std::uint64_t, kSlots> shapes{};
  std::array<std::vector<WriteName>, kSlots> slots;
};

bool pg_writes(PgBuiltinVerdict v) {
  return v == PgBuiltinVerdict::ChangesState || v == PgBuiltinVerdict::RunsText;
}

const WriteNames& write_names() {
  static const WriteNames names = [] {
    WriteNames out;
    auto add = [&out](std::string_view name, bool prefix, bool query_word) {
      // The scan of a query's text sees runs of letters and "_": a name
      // with another byte is looked for by the run it begins with.
      const std::size_t run =
          name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_");
      if (run != std::string_view::npos) name = name.substr(0, run), prefix = true;
      WriteName w{to_ascii_upper(name), prefix, query_word};
      const std::size_t slot = slot_of(w.text[0], w.text.size() > 1 ? w.text[1] : '\0');
      for (const WriteName& had : out.slots[slot])
        if (had.text == w.text && had.prefix == prefix) return;
      const std::uint64_t bit = std::uint64_t{1} << std::min<std::size_t>(w.text.size(), 63);
      out.shapes[slot] |= prefix ? ~(bit - 1) : bit;
      out.slots[slot].push_back(std::move(w));
    };
    for (std::string_view w : kQueryWriteWords) add(w, false, true);
    for (const PgBuiltin& b : pg_builtins())
      if (pg_writes(b.verdict)) add(b.name, false, false);
    for (const MySqlBuiltin& b : mysql_builtins())
      if (b.call == MySqlCallVerdict::ChangesState) add(b.name, false, false);
    for (const PgBuiltin& f : pg_builtin_families())
      if (pg_writes(f.verdict)) add(f.name, true, false);
    return out;
  }();
  return names;
}

// The names of a word's slot, when its length has the shape of one of
// them; none when it has not (or it begins with no letter).
const std::vector<WriteName>* shaped(const WriteNames& names, std::string_view word) {
  if (word.empty()) return nullptr;
  const char head = static_cast<char>(word[0] & ~0x20);
  if (head < 'A' || head > 'Z') return nullptr;
  const std::size_t slot = slot_of(word[0], word.size() > 1 ? word[1] : '\0');
  if ((names.shapes[slot] >> std::min<std::size_t>(word.size(), 63) & 1) == 0) return nullptr;
  return &names.slots[slot];
}

// Whether `head`, in any case, begins with the upper-case `w`.
bool begins_upper(std::string_view head, std::string_view w) {
  if (head.size() < w.size()) return false;
  for (std::size_t k = 0; k < w.size(); ++k)
    if (ascii_upper(head[k]) != w[k]) return false;
  return true;
}

// Whether an upper-case call's name is a write function, by whole name or,
// for a call, by family.
bool write_name(std::string_view name, bool call) {
  const std::vector<WriteName>* slot = shaped(write_names(), name);
  if (slot == nullptr) return false;
  for (const WriteName& w : *slot) {
    if (w.query_word || (w.prefix && !call)) continue;
    if (w.prefix ? name.starts_with(w.text) : name == w.text) return true;
  }
  return false;
}

// A call of a write function, or MariaDB's NEXT VALUE FOR, which advances
// a sequence as NEXTVAL() does (PREVIOUS VALUE FOR only reads it).
std::optional<std::string> write_function(const std::vector<SignificantToken>& toks) {
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const SignificantToken& t = toks[i];
    if (t.is("NEXT") && i + 2 < toks.size() && toks[i + 1].is("VALUE") && toks[i + 2].is("FOR"))
      return "NEXT VALUE FOR advances a sequence";
    std::string name;
    if (t.kind == TokenKind::Word) {
      const auto dot = t.text.rfind('.');
      name = dot == std::string::npos ? t.text : t.text.substr(dot + 1);
    } else if (t.kind == TokenKind::QuotedIdent) {
      name = to_ascii_upper(t.text);
    } else if (t.double_quoted && i + 1 < toks.size() && toks[i + 1].punct('(')) {
      // A session in ANSI_QUOTES mode reads "get_lock"(…) as a call.
      name = to_ascii_upper(t.text);
    } else {
      continue;
    }
    if (write_name(name, i + 1 < toks.size() && toks[i + 1].punct('(')))
      return "calls " + to_ascii_lower(name) + "()";
  }
  return std::nullopt;
}

std::vector<std::string> words_of(const std::vector<SignificantToken>& toks, bool top_only) {
  std::vector<std::string> out;
  for (const SignificantToken& t : toks)
    if (t.kind == TokenKind::Word && (!top_only || t.depth <= 0)) out.push_back(t.text);
  return out;
}

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool has_sequence(const std::vector<std::string>& words,
                  std::initializer_list<std::string_view> seq) {
  if (words.size() < seq.size()) return false;
  for (std::size_t i = 0; i + seq.size() <= words.size(); ++i) {
    if (std::equal(seq.begin(), seq.end(), words.begin() + static_cast<std::ptrdiff_t>(i)))
      return true;
  }
  return false;
}

bool has_locking_sequence(const std::vector<std::string>& words) {
  return has_sequence(words, {"FOR", "UPDATE"}) || has_sequence(words, {"FOR", "SHARE"}) ||
         has_sequence(words, {"LOCK", "IN", "SHARE", "MODE"}) ||
         has_sequence(words, {"FOR", "NO", "KEY"}) || has_sequence(words, {"FOR", "KEY", "SHARE"});
}

// ---- PostgreSQL: the parser's tree, read from libpg_query's JSON text ----
//
// Only the few members the classification needs are read, straight from
// the text the parser writes: no tree is built, everything else is
// skipped over. (The parser's protobuf form is slower to produce.)

std::optional<Query> pg_query_of(JsonView fields);
bool pg_with(JsonView w, Query& q);

// A statement node is {"SelectStmt": {...}} and the like.
std::optional<Query> pg_statement(JsonView wrapped) {
  if (!wrapped.is_object() || wrapped.size() != 1) return std::nullopt;
  std::string type;
  JsonView fields;
  wrapped.each([&](std::string_view k, JsonView v) {
    type.assign(k);
    fields = v;
    return false;
  });
  if (type == "SelectStmt") return pg_query_of(fields);
  if (type == "InsertStmt" || type == "UpdateStmt" || type == "DeleteStmt" || type == "MergeStmt") {
    Query q;
    if (!pg_with(fields.member("withClause"), q)) return std::nullopt;
    q.body = std::make_unique<QueryBody>();
    q.body->kind = QueryBody::Kind::Modify;
    return q;
  }
  return std::nullopt;
}

// The common table expressions of a statement's WITH clause `w` (its
// "withClause" member, if any), into `q`.
bool pg_with(JsonView w, Query& q) {
  if (!w.is_object()) return true;
  bool ok = true;
  w.member("ctes").each([&](std::string_view, JsonView cte) {
    const JsonView c = cte.member("CommonTableExpr");
    auto inner = pg_statement(c.member("ctequery"));
    if (!inner) return ok = false;
    q.with.push_back({c.member("ctename").string(), std::make_unique<Query>(std::move(*inner))});
    return true;
  });
  return ok;
}

// The fields of a SelectStmt (set-operation arms come without a wrapper).
std::optional<Query> pg_query_of(JsonView fields) {
  if (!fields.is_object()) return std::nullopt;
  JsonView with, locking, op, larg, rarg, values, into, limit, limit_option;
  fields.each([&](std::string_view k, JsonView v) {
    if (k == "limitCount")
      limit = v;
    else if (k == "limitOption")
      limit_option = v;
    else if (k == "withClause")
      with = v;
    else if (k == "lockingClause")
      locking = v;
    else if (k == "op")
      op = v;
    else if (k == "larg")
      larg = v;
    else if (k == "rarg")
      rarg = v;
    else if (k == "valuesLists")
      values = v;
    else if (k == "intoClause")
      into = v;
    return true;
  });
  Query q;
  if (!pg_with(with, q)) return std::nullopt;
  q.locking = locking.valid() && locking.size() > 0;
  // LIMIT n or FETCH FIRST n ROWS ONLY with an integer constant (whose
  // value 0 the tree leaves out); WITH TIES may give more.
  if (limit_option.string() == "LIMIT_OPTION_COUNT") {
    const JsonView constant = limit.member("A_Const");
    const JsonView ival = constant.member("ival");
    if (ival.is_object() && constant.size() == 2 && constant.member("location").valid()) {
      const JsonView n = ival.member("ival");
      q.row_limit = n.valid() ? n.count() : std::optional<std::uint64_t>(0);
    }
  }
  auto body = std::make_unique<QueryBody>();
  if (op.is_string() && op.string() != "SETOP_NONE") {
    auto arm = [](JsonView f) -> std::unique_ptr<QueryBody> {
      auto sub = pg_query_of(f);
      if (!sub) return nullptr;
      auto b = std::make_unique<QueryBody>();
      b->kind = QueryBody::Kind::Parens;
      b->inner = std::make_unique<Query>(std::move(*sub));
      return b;
    };
    body->kind = QueryBody::Kind::SetOp;
    body->left = arm(larg);
    body->right = arm(rarg);
    if (!body->left || !body->right) return std::nullopt;
  } else if (values.valid()) {
    body->kind = QueryBody::Kind::Values;
  } else {
    body->kind = QueryBody::Kind::Select;
    body->into = into.valid();
  }
  q.body = std::move(body);
  return q;
}

// Exactly one statement that is a query, or none. A tree that nests too
// deep (the walk above stays off the limits of the stack) or that a strict
// JSON reader would refuse is left to the heuristics.
std::optional<Query> pg_parse(std::string_view text) {
  const auto reading = pg_reading(text);
  const auto only = pg_only_statement(*reading);
  if (!only) return std::nullopt;
  const JsonView stmt = *only;
  // A data-modifying statement counts as a query only after a WITH clause.
  bool query = stmt.member("SelectStmt").valid();
  if (!query && stmt.is_object() && stmt.size() > 0) {
    stmt.each([&](std::string_view, JsonView fields) {
      query = fields.member("withClause").valid();
      return false;
    });
  }
  if (!query) return std::nullopt;
  return pg_statement(stmt);
}

// ---- MySQL: a clause reader over the tokens ----

class MySqlReader {
 public:
  explicit MySqlReader(std::vector<SignificantToken> t) : t_(std::move(t)) {}

  std::optional<Query> statement() {
    auto q = query(false);
    if (!q || bad_) return std::nullopt;
    if (peek_punct(';')) ++i_;
    if (i_ != t_.size()) return std::nullopt;
    return q;
  }

 private:
  bool at_end() const { return i_ >= t_.size(); }
  bool peek(std::string_view w) const { return !at_end() && t_[i_].is(w); }
  bool peek_punct(char c) const { return !at_end() && t_[i_].punct(c); }
  bool take(std::string_view w) {
    if (!peek(w)) return false;
    ++i_;
    return true;
  }
  bool take_punct(char c) {
    if (!peek_punct(c)) return false;
    ++i_;
    return true;
  }
  bool peek_set_op() const { return peek("UNION") || peek("EXCEPT") || peek("INTERSECT"); }

  // Skips a balanced run from an opening parenthesis to its closing one.
  bool skip_parens() {
    if (!take_punct('(')) return false;
    int depth = 1;
    while (!at_end() && depth > 0) {
      if (t_[i_].punct('(')) ++depth;
      if (t_[i_].punct(')')) --depth;
      ++i_;
    }
    return depth == 0;
  }

  // `modify`: a data-modifying statement may stand as the body (in a
  // common table expression, or after a WITH clause).
  std::optional<Query> query(bool modify) {
    // Each level is a parenthesis of the text; a bound keeps deep nesting
    // off the stack (the heuristics then judge the text).
    if (++nesting_ > 256) return std::nullopt;
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{nesting_};
    Query q;
    if (take("WITH")) {
      modify = true;
      take("RECURSIVE");
      do {
        if (at_end() || (t_[i_].kind != TokenKind::Word && t_[i_].kind != TokenKind::QuotedIdent))
          return std::nullopt;
        std::string name = t_[i_].raw;
        ++i_;
        if (peek_punct('(') && !skip_parens()) return std::nullopt;
        if (!take("AS") || !take_punct('(')) return std::nullopt;
        auto sub = query(true);
        if (!sub || !take_punct(')')) return std::nullopt;
        q.with.push_back({std::move(name), std::make_unique<Query>(std::move(*sub))});
      } while (take_punct(','));
    }
    q.body = set_expr(q, modify);
    if (!q.body) return std::nullopt;
    return q;
  }

  std::unique_ptr<QueryBody> set_expr(Query& owner, bool modify) {
    auto left = primary(owner, modify);
    while (left && peek_set_op()) {
      ++i_;
      if (!take("ALL")) take("DISTINCT");
      auto right = primary(owner, false);
      if (!right) return nullptr;
      auto op = std::make_unique<QueryBody>();
      op->kind = QueryBody::Kind::SetOp;
      op->left = std::move(left);
      op->right = std::move(right);
      left = std::move(op);
    }
    if (left) tail(owner, nullptr);
    return left;
  }

  std::unique_ptr<QueryBody> primary(Query& owner, bool modify) {
    auto b = std::make_unique<QueryBody>();
    if (take_punct('(')) {
      auto inner = query(false);
      if (!inner || !take_punct(')')) return nullptr;
      b->kind = QueryBody::Kind::Parens;
      b->inner = std::make_unique<Query>(std::move(*inner));
      return b;
    }
    if (take("SELECT")) {
      b->kind = QueryBody::Kind::Select;
    } else if (take("VALUES")) {
      b->kind = QueryBody::Kind::Values;
    } else if (take("TABLE")) {
      b->kind = QueryBody::Kind::Table;
    } else if (modify && (peek("INSERT") || peek("UPDATE") || peek("DELETE") || peek("REPLACE") ||
                          peek("MERGE"))) {
      b->kind = QueryBody::Kind::Modify;
    } else {
      return nullptr;
    }
    tail(owner, b.get());
    return b;
  }

  // The rest of a query term up to a set operation, the parenthesis that
  // closes it, a semicolon or the end: notes INTO and locking clauses.
  void tail(Query& owner, QueryBody* select) {
    while (!at_end() && !peek_set_op() && !peek_punct(')') && !peek_punct(';')) {
      if (peek_punct('(')) {
        if (!skip_parens()) bad_ = true;
        continue;
      }
      const SignificantToken& t = t_[i_];
      if (t.is("INTO")) {
        // INTO after a parenthesised query or a set operation belongs to
        // no one SELECT here; the heuristics judge such a text.
        if (select)
          select->into = true;
        else
          bad_ = true;
      }
      if ((t.is("FOR") && i_ + 1 < t_.size() &&
           (t_[i_ + 1].is("UPDATE") || t_[i_ + 1].is("SHARE"))) ||
          (t.is("LOCK") && i_ + 1 < t_.size() && t_[i_ + 1].is("IN")))
        owner.locking = true;
      ++i_;
    }
  }

  std::vector<SignificantToken> t_;
  std::size_t i_ = 0;
  bool bad_ = false;  // an unbalanced parenthesis, a stray INTO
  int nesting_ = 0;
};

// ---- the verdicts ----

StatementVerdict write(std::string kind, std::string reason) {
  return {std::move(kind), true, std::move(reason)};
}
StatementVerdict read(std::string kind) { return {std::move(kind), false, std::nullopt}; }

constexpr std::array<std::string_view, 23> kReadFirstWords = {
    "XA",      "USE",     "END",      "SHOW",     "DESC",     "HELP",      "MOVE",      "FETCH",
    "CLOSE",   "BEGIN",   "START",    "ABORT",    "LISTEN",   "COMMIT",    "PREPARE",   "HANDLER",
    "RELEASE", "DISCARD", "DESCRIBE", "UNLISTEN", "ROLLBACK", "SAVEPOINT", "DEALLOCATE"};

constexpr std::array<std::string_view, 12> kExplained = {"SELECT", "WITH",   "INSERT",  "UPDATE",
                                                         "DELETE", "MERGE",  "REPLACE", "VALUES",
                                                         "TABLE",  "CREATE", "EXECUTE", "DECLARE"};

bool explained_keyword(const SignificantToken& t) {
  return t.kind == TokenKind::Word &&
         std::find(kExplained.begin(), kExplained.end(), t.text) != kExplained.end();
}

StatementVerdict classify_text(Dialect d, std::string_view text, int depth);

StatementVerdict classify_query(Dialect d, std::string_view text, const std::string& kind,
                                const std::string& first, const std::vector<SignificantToken>& toks,
                                const std::vector<std::string>& top) {
  std::optional<Query> q = d == Dialect::Postgres ? pg_parse(text) : MySqlReader(toks).statement();
  if (q) {
    if (auto why = check_query(*q)) return write(kind, *why);
    // A locking clause of a subquery (in FROM, WHERE …) locks rows too.
    if (has_locking_sequence(words_of(toks, false))) return write(kind, "locking read");
    if (auto why = write_function(toks)) return write(kind, *why);
    return read(kind);
  }
  if (first == "WITH") {
    for (const SignificantToken& t : toks) {
      if (t.is("INSERT") || t.is("UPDATE") || t.is("DELETE") || t.is("MERGE") || t.is("TRUNCATE"))
        return write(kind, "data-modifying statement inside WITH");
    }
  }
  if (has_word(top, "INTO")) return write(kind, "SELECT … INTO writes");
  if (has_locking_sequence(top)) return write(kind, "locking read");
  if (auto why = write_function(toks)) return write(kind, *why);
  return read(kind);
}

// COPY: loading (FROM), running a server command (PROGRAM) or writing a
// server file (TO '<path>') writes; so does a data-modifying query in
// COPY (…) TO, which PostgreSQL runs with its RETURNING rows as output.
StatementVerdict classify_copy(Dialect d, std::string_view text,
                               const std::vector<SignificantToken>& toks,
                               const std::vector<std::string>& top, int depth) {
  if (has_word(top, "FROM")) return write("copy", "COPY … FROM loads data");
  if (has_word(top, "PROGRAM")) return write("copy", "COPY … TO PROGRAM runs a server command");
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i].is("TO") && toks[i].depth <= 0 && toks[i + 1].kind == TokenKind::String)
      return write("copy", "COPY … TO a file writes on the server");
  }
  if (toks.size() > 1 && toks[1].punct('(')) {
    for (std::size_t i = 2; i < toks.size(); ++i) {
      if (toks[i].punct(')') && toks[i].depth == 0) {
        const std::size_t from = toks[2].offset;
        auto inner = classify_text(d, text.substr(from, toks[i].offset - from), depth + 1);
        if (inner.write) return write("copy", inner.reason.value_or(""));
        break;
      }
    }
  }
  if (auto why = write_function(toks)) return write("copy", *why);
  return read("copy");
}

// ---- shortcuts: verdicts settled before tokenizing ----

// The tokenizer's blanks, and the bytes that start and continue a bare
// word there: the first word must end exactly where the tokenizer ends it.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool word_start_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool word_byte(unsigned char c) { return word_start_byte(c) || (c >= '0' && c <= '9') || c == '$'; }

// The first word of a text as `significant` finds it, read without
// tokenizing: only blanks and comments may stand before it. None when
// anything else comes first (a string, a quoted name, a number, "@", a
// parenthesis, a comment that does not close), when the word is the
// prefix of a string (E'', N'', B'', X'', U&''), or when a dot or "@"
// follows, which the token walk glues on; the walk decides those.
std::optional<std::string_view> leading_word(Dialect d, std::string_view s) {
  const bool pg = d == Dialect::Postgres;
  auto at = [s](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char n = at(i + 1);
    if (blank(c)) {
      ++i;
    } else if ((c == '-' && n == '-' &&
                (pg || static_cast<unsigned char>(at(i + 2)) < 0x20 || at(i + 2) == ' ')) ||
               (c == '#' && !pg)) {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '/' && n == '*') {
      int depth = 1;
      for (i += 2; depth > 0; ++i) {
        if (i + 1 >= s.size()) return std::nullopt;
        if (s[i] == '*' && s[i + 1] == '/') {
          --depth;
          ++i;
        } else if (pg && s[i] == '/' && s[i + 1] == '*') {
          ++depth;
          ++i;
        }
      }
    } else {
      break;
    }
  }
  if (i >= s.size() || !word_start_byte(static_cast<unsigned char>(s[i]))) return std::nullopt;
  const char u = static_cast<char>(s[i] & ~0x20);
  const char n = at(i + 1);
  if (n == '\'' && (u == 'N' || u == 'B' || u == 'X' || (pg && u == 'E'))) return std::nullopt;
  if (pg && u == 'U' && n == '&') return std::nullopt;
  std::size_t end = i + 1;
  while (end < s.size() && word_byte(static_cast<unsigned char>(s[end]))) ++end;
  if (end < s.size() && (s[end] == '.' || s[end] == '@')) return std::nullopt;
  return s.substr(i, end - i);
}

// The bytes a run of a mention is made of, by table: every byte of a
// query's text is looked up.
constexpr std::array<bool, 256> kRunBytes = [] {
  std::array<bool, 256> out{};
  for (int b = 0; b < 256; ++b)
    out[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b >= 0x80;
  return out;
}();

// Whether a run, in any case, is one of the words above; a run glued to a
// digit or "$" only when a family's prefix begins it, since the word goes
// on and keeps that beginning.
bool mention_name(const WriteNames& names, Dialect d, std::string_view run, bool glued) {
  const std::vector<WriteName>* slot = shaped(names, run);
  if (slot == nullptr) return false;
  for (const WriteName& w : *slot) {
    if (w.prefix ? !begins_upper(run, w.text)
                 : glued || run.size() != w.text.size() || !begins_upper(run, w.text))
      continue;
    // Only the MySQL reader takes REPLACE for a data-modifying statement.
    if (!(d == Dialect::Postgres && w.query_word && w.text == "REPLACE")) return true;
  }
  return false;
}

// A mention, in the text of a query: one of the query-write words or
// write functions' names, in any case, as a word of its own: a whole
// run of letters, "_" and non-ASCII bytes, not followed by a digit or "$";
// or a run that a family's prefix begins.
// Strings, comments and quoted names are searched too.
//
// When nothing is mentioned the query reads, whatever the parser makes of
// it. The parser (or the MySQL reader) finds an INTO clause, a locking
// clause or a data-modifying statement only at the keywords INTO, FOR,
// LOCK or that statement's, so check_query has nothing to report; the
// locking sequences and the heuristics need those words among the tokens,
// and the write-function scan needs one of the names. A keyword or a name
// is a whole identifier to both lexers, and an identifier runs on over
// letters, digits, "_", "$" and non-ASCII bytes, so a mention glued to
// those is no keyword to either. Searching the raw text instead of our
// tokens keeps this true even where the parser's lexer would read a
// string or comment differently from ours; for the same reason a digit
// or "$" just before a run does not hide a mention.
//
// Calls at(offset) for each mention that begins in [from, to), in order;
// true as soon as at() is. A run is whole over the text: one that begins
// before `from` is not looked at, one that begins before `to` may end
// after it.
template <typename Fn>
bool each_mention(Dialect d, std::string_view text, std::size_t from, std::size_t to, Fn&& at) {
  auto in_run = [](char c) { return kRunBytes[static_cast<unsigned char>(c)]; };
  const WriteNames& names = write_names();
  std::size_t i = from;
  if (i > 0 && i < text.size() && in_run(text[i - 1]))
    while (i < text.size() && in_run(text[i])) ++i;
  while (i < to) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && in_run(text[end])) ++end;
    const std::size_t length = end - i;
    const bool glued =
        end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '$');
    if (mention_name(names, d, text.substr(i, length), glued) && at(i)) return true;
    i = end;
  }
  return false;
}

// Where the first mention that begins at or after `from` stands, or npos.
std::size_t first_mention(Dialect d, std::string_view text, std::size_t from) {
  std::size_t found = std::string_view::npos;
  each_mention(d, text, from, text.size(), [&found](std::size_t at) {
    found = at;
    return true;
  });
  return found;
}

// A set of bytes by table, and whether one of them stands in [from, to).
using ByteSet = std::array<bool, 256>;
constexpr ByteSet byte_set(std::string_view bytes) {
  ByteSet out{};
  for (char c : bytes) out[static_cast<unsigned char>(c)] = true;
  return out;
}
bool any_of_bytes(const ByteSet& set, std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (set[static_cast<unsigned char>(text[i])]) return true;
  return false;
}
// The first bytes of a comment or plain string, and of what the tokenizer
// may find unclosed.
constexpr ByteSet kLiteralStarts = byte_set("'-/#");
constexpr ByteSet kOpenableStarts = byte_set("'\"`$/");

// Whether the query reads for what it mentions: it mentions nothing, or
// the tokenizer reads it to its end and every mention stands inside a
// plain string literal or a comment. Those are the constructs that read
// the same to our tokenizer and to the servers' lexers (E'',
// dollar-quoted and other strings are left to the parser), so no keyword
// or name hides there: the parser, the MySQL reader and the heuristics
// all go by keywords and names, and such a query only reads, as if it
// mentioned nothing.
//
// The mentions are found in the raw text, one after the other, and the
// tokens are read only to learn which token holds each: the token that
// holds the next mention settles it unless it is one of those literals,
// and a token before it needs no look. Since the tokens cover the text and
// no run begins in white space, each mention falls in exactly one token.
// A text the tokenizer can't read to its end reads only when it mentions
// nothing.
//
// Two shortcuts spare most of the reading. A comment or plain string
// begins with "'", "-", "/" or "#", and the token that holds a mention
// begins at it or before it: with none of those bytes before the first
// mention, that token is no literal. And past the last mention only the
// end of the text is left to reach, which fails only at a string, quoted
// name, dollar quote or block comment that does not close: with none of
// "'", '"', "`", "$" and "/" left, it is reached.
bool reads_by_mentions(Dialect d, std::string_view text) {
  // Most queries mention nothing; a search of the bytes, which stops at
  // the first mention, costs less than reading their tokens.
  std::size_t next = first_mention(d, text, 0);
  if (next == std::string_view::npos) return true;
  if (!any_of_bytes(kLiteralStarts, text, 0, next)) return false;
  TokenReader reader(d, text);
  Token t{TokenKind::Whitespace, {}};
  for (reader.skip_space(); reader.next(t); reader.skip_space()) {
    const auto to = static_cast<std::size_t>(t.text.data() - text.data()) + t.text.size();
    if (to <= next) continue;
    if (!(t.kind == TokenKind::LineComment || t.kind == TokenKind::BlockComment ||
          (t.kind == TokenKind::String && t.form == StringForm::Plain)))
      return false;
    next = first_mention(d, text, to);
    if (next != std::string_view::npos) continue;
    if (!any_of_bytes(kOpenableStarts, text, to, text.size())) return true;
    next = text.size();
  }
  return !reader.error();
}

// The verdict that the first word settles alone, as classify_tokens would
// give it; none when it depends on the rest of the statement. SET on
// MySQL, COPY, CHECK, CHECKSUM, EXPLAIN (and MySQL's DESC and DESCRIBE),
// DECLARE and START look further; so does a query that may write.
enum class FirstWord : std::uint8_t { Open, Read, Write };

// What the first word (upper case) settles alone, as classify_tokens would
// decide it: Open when that depends on the rest of the statement, else the
// verdict, with a write's reason in `reason` (a buffer the caller keeps,
// so that a script's many writes need no allocation each).
// What the first-word table says of a word: Open (the rest decides), Open
// on MySQL only, a query, RESET, a read; Other for any word not listed.
enum class FirstKind : std::uint8_t { Open, OpenOnMySql, Query, Reset, Read, Other };

struct FirstEntry {
  std::string_view word;
  FirstKind kind;
};

// The table, queries first: each statement of a script asks, and most of
// a script's statements are queries.
constexpr auto kFirstWords = [] {
  std::array<FirstEntry, 34> out{};
  std::size_t n = 0;
  for (std::string_view w : {"SELECT", "WITH", "VALUES", "TABLE"}) out[n++] = {w, FirstKind::Query};
  for (std::string_view w : kReadFirstWords) out[n++] = {w, FirstKind::Read};
  for (std::string_view w : {"COPY", "CHECK", "CHECKSUM", "EXPLAIN", "DECLARE"})
    out[n++] = {w, FirstKind::Open};
  out[n++] = {"SET", FirstKind::OpenOnMySql};
  out[n++] = {"RESET", FirstKind::Reset};
  for (FirstEntry& e : out) {
    // START looks further (START TRANSACTION reads, START REPLICA writes);
    // MySQL reads DESC and DESCRIBE as EXPLAIN.
    if (e.word == "START") e.kind = FirstKind::Open;
    if (e.word == "DESC" || e.word == "DESCRIBE") e.kind = FirstKind::OpenOnMySql;
  }
  return out;
}();

FirstKind first_kind(std::string_view first) {
  if (first.empty()) return FirstKind::Other;
  // Compared by hand: a call of memcmp for each of the few words of the
  // same length would cost more than the comparison itself.
  for (const FirstEntry& e : kFirstWords) {
    if (e.word.size() != first.size() || e.word[0] != first[0]) continue;
    bool same = true;
    for (std::size_t i = 1; i < first.size() && same; ++i) same = e.word[i] == first[i];
    if (same) return e.kind;
  }
  return FirstKind::Other;
}

FirstWord decide_first_word(Dialect d, std::string_view text, std::string_view first,
                            std::string& reason) {
  const bool mysql = d == Dialect::MySql;
  switch (first_kind(first)) {
    case FirstKind::Open:
      return FirstWord::Open;
    case FirstKind::OpenOnMySql:
      return mysql ? FirstWord::Open : FirstWord::Read;
    case FirstKind::Query:
      if (reads_by_mentions(d, text)) return FirstWord::Read;
      // A plain SELECT with a locking clause, as the parser would read it:
      // the verdict the parsed query gives, without the parser.
      if (d == Dialect::Postgres && first == "SELECT" && pg_plain_locking_select(text)) {
        reason.assign("locking read (FOR UPDATE / FOR SHARE)");
        return FirstWord::Write;
      }
      return FirstWord::Open;
    case FirstKind::Reset:
      if (!mysql) return FirstWord::Read;
      reason.assign("RESET changes server state");
      return FirstWord::Write;
    case FirstKind::Read:
      return FirstWord::Read;
    case FirstKind::Other:
      break;
  }
  reason.assign(first);
  reason += " modifies data or schema";
  return FirstWord::Write;
}

// The same as a verdict: none when the first word does not settle it.
std::optional<StatementVerdict> verdict_of_first_word(Dialect d, std::string_view text,
                                                      std::string_view first) {
  std::string reason;
  switch (decide_first_word(d, text, first, reason)) {
    case FirstWord::Open:
      return std::nullopt;
    case FirstWord::Read:
      return read(to_ascii_lower(first));
    case FirstWord::Write:
      return write(to_ascii_lower(first), std::move(reason));
  }
  return std::nullopt;
}

// The full judgement of a text over its significant tokens.
StatementVerdict classify_tokens(Dialect d, std::string_view text, int depth) {
  const auto toks = significant(d, text);
  auto first_it = std::find_if(toks.begin(), toks.end(),
                               [](const SignificantToken& t) { return t.kind == TokenKind::Word; });
  if (first_it == toks.end()) return write("unknown", std::string(kNoWord));
  const std::string first = first_it->text;
  const std::string kind = to_ascii_lower(first);
  const auto top = words_of(toks, true);
  const bool mysql = d == Dialect::MySql;

  const bool explain = first == "EXPLAIN" || (mysql && (first == "DESC" || first == "DESCRIBE"));
  // START begins a transaction only as START TRANSACTION; START REPLICA,
  // START SLAVE and START GROUP_REPLICATION change server state.
  const bool start_other = first == "START" && (top.size() < 2 || top[1] != "TRANSACTION");
  if (!explain && !start_other &&
      std::find(kReadFirstWords.begin(), kReadFirstWords.end(), first) != kReadFirstWords.end())
    return read(kind);
  if (first == "SET") {
    if (!mysql) return read(kind);
    // SET STATEMENT v = x FOR <statement> runs that statement with the
    // settings changed for it alone: the statement decides, and the
    // settings are judged as those of any SET.
    std::size_t inner = toks.size();
    if (top.size() > 1 && top[1] == "STATEMENT") {
      for (std::size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].is("FOR") && toks[i].depth <= 0) {
          inner = i;
          break;
        }
      }
    }
    const auto settings =
        words_of(std::vector<SignificantToken>(toks.begin(), toks.begin() + inner), true);
    bool global = has_word(settings, "GLOBAL") || has_word(settings, "PERSIST") ||
                  has_word(settings, "PERSIST_ONLY") || has_word(settings, "PASSWORD") ||
                  has_sequence(settings, {"DEFAULT", "ROLE"});
    for (std::size_t i = 0; i < inner; ++i) {
      const SignificantToken& t = toks[i];
      if (t.kind == TokenKind::Word && t.text.size() > 8 &&
          (t.text.starts_with("@@GLOBAL.") || t.text.starts_with("@@PERSIST")))
        global = true;
    }
    if (global) return write(kind, "changes server configuration");
    // A value may be any expression, a call of a write function among them.
    if (auto why = write_function(toks)) return write(kind, *why);
    if (inner + 1 < toks.size()) {
      auto v = classify_text(d, text.substr(toks[inner + 1].offset), depth + 1);
      if (v.write) return write(kind, v.reason.value_or(""));
    } else if (inner + 1 == toks.size()) {
      return write(kind, "SET STATEMENT … FOR without a statement");
    }
    return read(kind);
  }
  if (first == "RESET") return mysql ? write(kind, "RESET changes server state") : read(kind);
  if (first == "COPY") return classify_copy(d, text, toks, top, depth);
  if (first == "CHECK" && top.size() > 1 && top[1] == "TABLE") return read(kind);
  if (first == "CHECKSUM") return has_word(top, "TABLE") ? read(kind) : write(kind, "CHECKSUM");
  // MySQL reads DESCRIBE and DESC as EXPLAIN, ANALYZE included.
  if (explain) {
    // ANALYZE may stand anywhere before the explained statement: in the
    // option list, after VERBOSE, after FORMAT=….
    bool analyze = false;
    for (const SignificantToken& t : toks) {
      if (explained_keyword(t)) break;
      if (t.is("ANALYZE") || t.is("ANALYSE")) analyze = true;
    }
    if (!analyze) return read(kind);
    auto inner_text = explained_statement(d, text);
    if (!inner_text) return write(kind, "EXPLAIN ANALYZE of an unrecognised statement");
    auto inner = classify_text(d, *inner_text, depth + 1);
    if (inner.write) return write(kind, "EXPLAIN ANALYZE executes: " + inner.reason.value_or(""));
    return read(kind);
  }
  if (first == "DECLARE") {
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + 5 <= text.size(); ++i) {
      if (text[i] == ' ' && text[i + 4] == ' ' && (text[i + 1] | 0x20) == 'f' &&
          (text[i + 2] | 0x20) == 'o' && (text[i + 3] | 0x20) == 'r') {
        at = i;
        break;
      }
    }
    if (at == std::string_view::npos) return write(kind, "DECLARE");
    auto inner = classify_text(d, text.substr(at + 5), depth + 1);
    if (inner.write) return write(kind, inner.reason.value_or(""));
    return read(kind);
  }
  if (first == "SELECT" || first == "WITH" || first == "VALUES" || first == "TABLE")
    return classify_query(d, text, kind, first, toks, top);
  return write(kind, first + " modifies data or schema");
}

StatementVerdict classify_text(Dialect d, std::string_view text, int depth) {
  // Nested EXPLAIN and DECLARE texts only get shorter, but a bound keeps
  // pathological input from going deep.
  if (depth > 32) return write("unknown", std::string(kNoWord));
  if (const auto word = leading_word(d, text)) {
    if (auto v = verdict_of_first_word(d, text, to_ascii_upper(*word))) return std::move(*v);
  }
  return classify_tokens(d, text, depth);
}

// A statement whose executable comments, if any, are opened. `several`:
// the text may hold more than one statement.
StatementVerdict classify_opened(Dialect dialect, std::string_view text, bool several) {
  const bool semicolon = several && text.find(';') != std::string_view::npos;
  std::optional<StatementVerdict> shortcut;
  if (const auto word = leading_word(dialect, text)) {
    shortcut = verdict_of_first_word(dialect, text, to_ascii_upper(*word));
    // A write of the first word is the verdict of the first statement
    // too, should the text hold several.
    if (shortcut && (shortcut->write || !semicolon)) return std::move(*shortcut);
  }
  // A text cut with another delimiter (DELIMITER |) may still hold several
  // statements, and the server runs each of them: the first that writes
  // decides.
  if (semicolon) {
    const auto spans = split_statement_spans(dialect, text);
    if (spans.size() > 1) {
      std::optional<StatementVerdict> out;
      for (const StatementSpan& sp : spans) {
        StatementVerdict v = classify_text(dialect, text.substr(sp.offset, sp.length), 0);
        if (!out) out = read(v.kind);
        if (v.write) return write(std::move(out->kind), v.reason.value_or(""));
      }
      return std::move(*out);
    }
  }
  if (shortcut) return std::move(*shortcut);
  return classify_tokens(dialect, text, 0);
}

StatementVerdict classify_one(Dialect dialect, std::string_view text, bool several) {
  if (dialect == Dialect::MySql && has_executable_comment(text)) {
    const std::string opened = open_executable_comments(text);
    StatementVerdict v = classify_opened(dialect, opened, true);
    if (!v.write && executable_comment_holds_delimiter(text))
      v = write(std::move(v.kind), "executable comment holds a statement delimiter");
    return v;
  }
  return classify_opened(dialect, text, several);
}

}  // namespace

std::optional<Json> pg_parse_tree(std::string_view text) {
  const auto reading = pg_reading(text);
  if (!reading->parsed) return std::nullopt;
  auto tree = parse_json(reading->tree, kPgMaxTreeDepth);
  if (!tree || !tree->is_object()) return std::nullopt;
  return tree;
}

std::optional<Query> parse_query(Dialect dialect, std::string_view text) {
  if (dialect == Dialect::Postgres) return pg_parse(text);
  if (!has_executable_comment(text)) return MySqlReader(significant(dialect, text)).statement();
  return MySqlReader(significant(dialect, open_executable_comments(text))).statement();
}

std::optional<std::string> check_query(const Query& query) {
  for (const auto& cte : query.with) {
    if (!cte.query) continue;
    if (auto why = check_query(*cte.query)) return "WITH " + cte.name + ": " + *why;
  }
  if (query.locking) return "locking read (FOR UPDATE / FOR SHARE)";
  if (!query.body) return std::nullopt;
  return check_query_body(*query.body);
}

std::optional<std::string> check_query_body(const QueryBody& body) {
  switch (body.kind) {
    case QueryBody::Kind::Select:
      if (body.into) return "SELECT … INTO writes";
      return std::nullopt;
    case QueryBody::Kind::Parens:
      return body.inner ? check_query(*body.inner) : std::nullopt;
    case QueryBody::Kind::SetOp:
      if (body.left)
        if (auto why = check_query_body(*body.left)) return why;
      return body.right ? check_query_body(*body.right) : std::nullopt;
    case QueryBody::Kind::Values:
    case QueryBody::Kind::Table:
      return std::nullopt;
    case QueryBody::Kind::Modify:
      return "data-modifying statement inside the query";
  }
  return std::nullopt;
}

std::optional<std::string> explained_statement(Dialect dialect, std::string_view text) {
  // The keyword is looked for among the tokens, so a keyword inside a
  // comment, a string or a quoted name never starts the explained text.
  std::string opened;
  if (dialect == Dialect::MySql && has_executable_comment(text)) {
    opened = open_executable_comments(text);
    text = opened;
  }
  const auto toks = significant(dialect, text);
  for (std::size_t i = 1; i < toks.size(); ++i) {
    if (explained_keyword(toks[i])) return std::string(text.substr(toks[i].offset));
  }
  return std::nullopt;
}

StatementVerdict classify_statement(Dialect dialect, std::string_view text) {
  counted::once(counted::classify);
  return classify_one(dialect, text, true);
}

Classification summarize_classification(std::vector<ClassifiedStatement> statements,
                                        const std::vector<std::string>& reasons) {
  Classification out;
  out.statements = std::move(statements);
  for (const auto& s : out.statements) out.write = out.write || s.write;
  std::string joined;
  const std::string* last = nullptr;
  for (const auto& r : reasons) {
    if (last && *last == r) continue;
    if (!joined.empty()) joined += "; ";
    joined += r;
    last = &r;
  }
  if (!reasons.empty()) out.reason = std::move(joined);
  return out;
}

// Most statements are settled by their first word, as classify_one
// settles them, without a verdict of their own: that word, lower-cased, and
// whether it writes (its reason then in `reason`); none for a statement
// that needs its verdict.
namespace {

struct FirstWordVerdict {
  std::string kind;
  bool write = false;
};
std::optional<FirstWordVerdict> settled_by_first_word(Dialect dialect, std::string_view text,
                                                      bool several, std::string& reason) {
  if (several || (dialect == Dialect::MySql && has_executable_comment(text))) return std::nullopt;
  const auto word = leading_word(dialect, text);
  if (!word) return std::nullopt;
  std::string first(*word);
  for (char& c : first) c = ascii_upper(c);
  const FirstWord f = decide_first_word(dialect, text, first, reason);
  if (f == FirstWord::Open) return std::nullopt;
  for (char& c : first) c = ascii_lower(c);
  return FirstWordVerdict{std::move(first), f == FirstWord::Write};
}

}  // namespace

// As summarize_classification folds them, with the reasons joined as
// they come instead of kept apart.
Classification classify_sql_script(Dialect dialect, std::string_view script) {
  Classification out;
  bool other_delimiter = false;
  const std::vector<StatementSpan> spans = split_statement_spans(dialect, script, &other_delimiter);
  // Cut at its own ";", a statement holds no further one that would end a
  // statement: only a text cut with another delimiter may hold several.
  const bool several = other_delimiter;
  out.statements.reserve(spans.size());
  std::string joined, last, reason;
  bool any_reason = false;
  auto fold = [&](std::string_view why) {
    if (any_reason && why == last) return;
    if (any_reason) joined += "; ";
    joined += why;
    last.assign(why);
    any_reason = true;
  };
  for (const StatementSpan& span : spans) {
    const std::string_view text = script.substr(span.offset, span.length);
    counted::once(counted::classify);
    if (auto settled = settled_by_first_word(dialect, text, several, reason)) {
      out.write = out.write || settled->write;
      if (settled->write) fold(reason);
      out.statements.push_back({std::string(text), std::move(settled->kind), settled->write});
      continue;
    }
    StatementVerdict v = classify_one(dialect, text, several);
    out.write = out.write || v.write;
    if (v.reason) fold(*v.reason);
    out.statements.push_back({std::string(text), std::move(v.kind), v.write});
  }
  if (any_reason) out.reason = std::move(joined);
  return out;
}

std::vector<JudgedStatement> judge_sql_script(Dialect dialect, std::string_view script) {
  bool other_delimiter = false;
  const std::vector<StatementSpan> spans = split_statement_spans(dialect, script, &other_delimiter);
  const bool several = other_delimiter;
  std::vector<JudgedStatement> out;
  out.reserve(spans.size());
  std::string reason;
  for (const StatementSpan& span : spans) {
    const std::string_view text = script.substr(span.offset, span.length);
    counted::once(counted::classify);
    if (auto settled = settled_by_first_word(dialect, text, several, reason)) {
      out.push_back({text, settled->write ? write(std::move(settled->kind), reason)
                                          : read(std::move(settled->kind))});
      continue;
    }
    out.push_back({text, classify_one(dialect, text, several)});
  }
  return out;
}

namespace {

// The words a MySQL or MariaDB statement may begin with (compound
// statements and a label's "name:" aside).
constexpr std::array<std::string_view, 74> kMySqlStatementWords = {
    "ALTER",     "ANALYZE",    "BACKUP",   "BEGIN",     "BINLOG",   "CACHE",    "CALL",
    "CASE",      "CHANGE",     "CHECK",    "CHECKSUM",  "CLONE",    "CLOSE",    "COMMIT",
    "CREATE",    "DEALLOCATE", "DECLARE",  "DELETE",    "DESC",     "DESCRIBE", "DO",
    "DROP",      "EXECUTE",    "EXPLAIN",  "FETCH",     "FLUSH",    "FOR",      "GET",
    "GRANT",     "HANDLER",    "HELP",     "IF",        "IMPORT",   "INSERT",   "INSTALL",
    "ITERATE",   "KILL",       "LEAVE",    "LOAD",      "LOCK",     "LOOP",     "OPEN",
    "OPTIMIZE",  "PREPARE",    "PURGE",    "RELEASE",   "RENAME",   "REPAIR",   "REPEAT",
    "REPLACE",   "RESET",      "RESIGNAL", "RESTART",   "RETURN",   "REVOKE",   "ROLLBACK",
    "SAVEPOINT", "SELECT",     "SET",      "SHOW",      "SHUTDOWN", "SIGNAL",   "START",
    "STOP",      "TABLE",      "TRUNCATE", "UNINSTALL", "UNLOCK",   "UPDATE",   "USE",
    "VALUES",    "WHILE",      "WITH",     "XA",
};

}  // namespace

std::optional<std::string> unreadable_reason(Dialect dialect, std::string_view statement) {
  if (dialect == Dialect::Postgres) {
    const auto reading = pg_reading(statement);
    if (reading->parsed || reading->error.empty()) return std::nullopt;
    return reading->error;
  }
  std::string opened;
  if (has_executable_comment(statement)) {
    opened = open_executable_comments(statement);
    statement = opened;
  }
  const auto toks = significant(dialect, statement);
  if (toks.empty() || toks[0].kind != TokenKind::Word) return std::nullopt;
  if (toks.size() > 1 && toks[1].punct(':')) return std::nullopt;  // a label
  const std::string& first = toks[0].text;
  if (std::find(kMySqlStatementWords.begin(), kMySqlStatementWords.end(), first) !=
      kMySqlStatementWords.end())
    return std::nullopt;
  return toks[0].raw + " begins no statement";
}

std::string_view strip_explain_prefix(std::string_view statement) {
  auto t = trim_space_start(statement);
  if (t.size() > 7) {
    bool explain = true;
    for (std::size_t i = 0; i < 7; ++i) {
      char c = t[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != "EXPLAIN"[i]) explain = false;
    }
    if (explain && (t[7] == ' ' || t[7] == '\n')) return trim_space_start(t.substr(7));
  }
  return t;
}

}  // namespace rz::sql
