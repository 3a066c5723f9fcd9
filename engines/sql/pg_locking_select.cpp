// The strict reading behind pg_plain_locking_select: its own lexer over
// the raw text, refusing whatever it does not know (comments, non-ASCII
// bytes, quoted names, escapes, casts, numbers with a point or exponent,
// operators other than the plain ones), then a descent over the tokens that
// follows the parser's precedence for what it accepts.
#include "engines/sql/pg_locking_select.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace rz::sql {
namespace {

// Every keyword of PostgreSQL 15's grammar, reserved or not, in lower case
// and sorted: none of them is read as a plain name here.
constexpr std::string_view kKeywords[] = {
    "abort",
    "absolute",
    "access",
    "action",
    "add",
    "admin",
    "after",
    "aggregate",
    "all",
    "also",
    "alter",
    "always",
    "analyse",
    "analyze",
    "and",
    "any",
    "array",
    "as",
    "asc",
    "asensitive",
    "assertion",
    "assignment",
    "asymmetric",
    "at",
    "atomic",
    "attach",
    "attribute",
    "authorization",
    "backward",
    "before",
    "begin",
    "between",
    "bigint",
    "binary",
    "bit",
    "boolean",
    "both",
    "breadth",
    "by",
    "cache",
    "call",
    "called",
    "cascade",
    "cascaded",
    "case",
    "cast",
    "catalog",
    "chain",
    "char",
    "character",
    "characteristics",
    "check",
    "checkpoint",
    "class",
    "close",
    "cluster",
    "coalesce",
    "collate",
    "collation",
    "column",
    "columns",
    "comment",
    "comments",
    "commit",
    "committed",
    "compression",
    "concurrently",
    "configuration",
    "conflict",
    "connection",
    "constraint",
    "constraints",
    "content",
    "continue",
    "conversion",
    "copy",
    "cost",
    "create",
    "cross",
    "csv",
    "cube",
    "current",
    "current_catalog",
    "current_date",
    "current_role",
    "current_schema",
    "current_time",
    "current_timestamp",
    "current_user",
    "cursor",
    "cycle",
    "data",
    "database",
    "day",
    "deallocate",
    "dec",
    "decimal",
    "declare",
    "default",
    "defaults",
    "deferrable",
    "deferred",
    "definer",
    "delete",
    "delimiter",
    "delimiters",
    "depends",
    "depth",
    "desc",
    "detach",
    "dictionary",
    "disable",
    "discard",
    "distinct",
    "do",
    "document",
    "domain",
    "double",
    "drop",
    "each",
    "else",
    "enable",
    "encoding",
    "encrypted",
    "end",
    "enum",
    "escape",
    "event",
    "except",
    "exclude",
    "excluding",
    "exclusive",
    "execute",
    "exists",
    "explain",
    "expression",
    "extension",
    "external",
    "extract",
    "false",
    "family",
    "fetch",
    "filter",
    "finalize",
    "first",
    "float",
    "following",
    "for",
    "force",
    "foreign",
    "forward",
    "freeze",
    "from",
    "full",
    "function",
    "functions",
    "generated",
    "global",
    "grant",
    "granted",
    "greatest",
    "group",
    "grouping",
    "groups",
    "handler",
    "having",
    "header",
    "hold",
    "hour",
    "identity",
    "if",
    "ilike",
    "immediate",
    "immutable",
    "implicit",
    "import",
    "in",
    "include",
    "including",
    "increment",
    "index",
    "indexes",
    "inherit",
    "inherits",
    "initially",
    "inline",
    "inner",
    "inout",
    "input",
    "insensitive",
    "insert",
    "instead",
    "int",
    "integer",
    "intersect",
    "interval",
    "into",
    "invoker",
    "is",
    "isnull",
    "isolation",
    "join",
    "key",
    "label",
    "language",
    "large",
    "last",
    "lateral",
    "leading",
    "leakproof",
    "least",
    "left",
    "level",
    "like",
    "limit",
    "listen",
    "load",
    "local",
    "localtime",
    "localtimestamp",
    "location",
    "lock",
    "locked",
    "logged",
    "mapping",
    "match",
    "matched",
    "materialized",
    "maxvalue",
    "merge",
    "method",
    "minute",
    "minvalue",
    "mode",
    "month",
    "move",
    "name",
    "names",
    "national",
    "natural",
    "nchar",
    "new",
    "next",
    "nfc",
    "nfd",
    "nfkc",
    "nfkd",
    "no",
    "none",
    "normalize",
    "normalized",
    "not",
    "nothing",
    "notify",
    "notnull",
    "nowait",
    "null",
    "nullif",
    "nulls",
    "numeric",
    "object",
    "of",
    "off",
    "offset",
    "oids",
    "old",
    "on",
    "only",
    "operator",
    "option",
    "options",
    "or",
    "order",
    "ordinality",
    "others",
    "out",
    "outer",
    "over",
    "overlaps",
    "overlay",
    "overriding",
    "owned",
    "owner",
    "parallel",
    "parameter",
    "parser",
    "partial",
    "partition",
    "passing",
    "password",
    "placing",
    "plans",
    "policy",
    "position",
    "preceding",
    "precision",
    "prepare",
    "prepared",
    "preserve",
    "primary",
    "prior",
    "privileges",
    "procedural",
    "procedure",
    "procedures",
    "program",
    "publication",
    "quote",
    "range",
    "read",
    "real",
    "reassign",
    "recheck",
    "recursive",
    "ref",
    "references",
    "referencing",
    "refresh",
    "reindex",
    "relative",
    "release",
    "rename",
    "repeatable",
    "replace",
    "replica",
    "reset",
    "restart",
    "restrict",
    "return",
    "returning",
    "returns",
    "revoke",
    "right",
    "role",
    "rollback",
    "rollup",
    "routine",
    "routines",
    "row",
    "rows",
    "rule",
    "savepoint",
    "schema",
    "schemas",
    "scroll",
    "search",
    "second",
    "security",
    "select",
    "sequence",
    "sequences",
    "serializable",
    "server",
    "session",
    "session_user",
    "set",
    "setof",
    "sets",
    "share",
    "show",
    "similar",
    "simple",
    "skip",
    "smallint",
    "snapshot",
    "some",
    "sql",
    "stable",
    "standalone",
    "start",
    "statement",
    "statistics",
    "stdin",
    "stdout",
    "storage",
    "stored",
    "strict",
    "strip",
    "subscription",
    "substring",
    "support",
    "symmetric",
    "sysid",
    "system",
    "table",
    "tables",
    "tablesample",
    "tablespace",
    "temp",
    "template",
    "temporary",
    "text",
    "then",
    "ties",
    "time",
    "timestamp",
    "to",
    "trailing",
    "transaction",
    "transform",
    "treat",
    "trigger",
    "trim",
    "true",
    "truncate",
    "trusted",
    "type",
    "types",
    "uescape",
    "unbounded",
    "uncommitted",
    "unencrypted",
    "union",
    "unique",
    "unknown",
    "unlisten",
    "unlogged",
    "until",
    "update",
    "user",
    "using",
    "vacuum",
    "valid",
    "validate",
    "validator",
    "value",
    "values",
    "varchar",
    "variadic",
    "varying",
    "verbose",
    "version",
    "view",
    "views",
    "volatile",
    "when",
    "where",
    "whitespace",
    "window",
    "with",
    "within",
    "without",
    "work",
    "wrapper",
    "write",
    "xml",
    "xmlattributes",
    "xmlconcat",
    "xmlelement",
    "xmlexists",
    "xmlforest",
    "xmlnamespaces",
    "xmlparse",
    "xmlpi",
    "xmlroot",
    "xmlserialize",
    "xmltable",
    "year",
    "yes",
    "zone",
};

// Whether a lower-case word is a keyword: the list above by first letter
// and length, so that a word is compared only with the few of its shape.
// Every word of a statement asks.
class KeywordIndex {
 public:
  // Fills both tables from kKeywords. The guard keeps slot() inside the arrays: a keyword longer
  // than kLongest would be skipped here and then pass as a plain name, so kLongest has to grow
  // with the list.
  KeywordIndex() {
    for (std::string_view k : kKeywords) {
      if (k.size() <= kLongest && k[0] >= 'a' && k[0] <= 'z') {
        buckets_[slot(k)].push_back(k);
        seconds_[slot(k)] |= second_bit(k);
      }
    }
  }
  bool has(std::string_view w) const {
    // These checks come before slot(), which reads w[0] and would index outside the tables for an
    // empty word, a word longer than kLongest, or one starting with "_" or a capital.
    if (w.empty() || w.size() > kLongest || w[0] < 'a' || w[0] > 'z') return false;
    // Most names share no second letter with a keyword of their shape.
    if ((seconds_[slot(w)] & second_bit(w)) == 0) return false;
    for (std::string_view k : buckets_[slot(w)]) {
      bool same = true;
      // Starts at the second letter because the slot already fixes the first letter and the
      // length, which also keeps k[i] in range.
      for (std::size_t i = 1; i < w.size() && same; ++i) same = k[i] == w[i];
      if (same) return true;
    }
    return false;
  }

 private:
  // The length of "current_timestamp", the longest word in the list.
  static constexpr std::size_t kLongest = 17;
  static std::size_t slot(std::string_view w) {
    // Each letter owns kLongest + 1 = 18 consecutive slots, one per length from 0 to 17, so no two
    // shapes share one: "select" goes to 18 * 18 + 6 = 330. The highest slot is 25 * 18 + 17 =
    // 467, the last of the 468.
    return static_cast<std::size_t>(w[0] - 'a') * (kLongest + 1) + w.size();
  }
  // A bit for each byte value, folded to 64, of the second letters in a
  // bucket (none for a word of one letter).
  static std::uint64_t second_bit(std::string_view w) {
    // Folding makes some bytes share a bit: "0" (48) and "p" (112) both give 48. A shared bit only
    // costs the full comparison in has(); it cannot hide a keyword, since equal words give equal
    // bits.
    return w.size() < 2 ? 1 : std::uint64_t{1} << (static_cast<unsigned char>(w[1]) & 63);
  }
  std::array<std::vector<std::string_view>, 26 * (kLongest + 1)> buckets_;
  std::array<std::uint64_t, 26 * (kLongest + 1)> seconds_{};
};

// Built on the first call and then shared by all threads: initialization of a local static is
// synchronized, and has() only reads. The stored views point at string literals, so they stay
// valid.
const KeywordIndex& keyword_index() {
  static const KeywordIndex index;
  return index;
}

// Keyword is kept apart from Name so that a word such as FOR or WHERE is never taken as a bare
// alias or a column; the Reader accepts a keyword only where it asks for it by its text.
enum class Tok { Name, Keyword, Number, String, Op, Punct };

// The largest text whose buffers pg_plain_locking_select keeps for the
// next call.
constexpr std::size_t kKeptBuffer = 64 * 1024;

// Does not own its text: the string given to lex() must outlive the tokens and stay unchanged
// while they are read.
struct Token {
  Tok kind;
  std::string_view text;  // Name, Keyword: lower case; Op, Punct: as written; String: empty
};

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
// Holds more characters than the accepted operators use, so that lex() gathers a whole run such as
// "||" or "<@" and refuses it, rather than splitting it into pieces the server would not see.
bool op_char(char c) {
  return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos;
}

// ASCII capitals to small letters in place, eight bytes at a step: in
// each byte below 0x80, the high bit of (its low seven bits + 0x80 - 'A')
// says it is at least 'A', that of (+ 0x80 - 'Z' - 1) that it is past 'Z'.
void lower_ascii_letters(std::string& s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = kOnes * 0x80;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // Clearing the high bits first keeps each sum within its own byte: the largest is 0x7F + 0x3F
    // = 0xBE, so nothing carries into the neighbour.
    const std::uint64_t low = x & ~kHigh;
    // For "A" (0x41), 0x41 + 0x3F = 0x80 sets the high bit while 0x41 + 0x25 = 0x66 does not, so
    // it is marked; "[" (0x5B) gives 0x80 in the second sum and is not. The ~x term drops bytes of
    // 0x80 and above, whose low bits may look like a capital.
    const std::uint64_t upper =
        (low + kOnes * (0x80 - 'A')) & ~(low + kOnes * (0x80 - 'Z' - 1)) & ~x & kHigh;
    // 0x80 >> 2 is 0x20, the distance between a capital and its small letter: 0x41 becomes 0x61.
    // The mask has at most one bit per byte, so the shift stays inside the byte, and the result
    // does not depend on byte order.
    x |= upper >> 2;
    std::memcpy(s.data() + i, &x, 8);
  }
  // The last zero to seven bytes, too few for a full step.
  for (; i < s.size(); ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + 32);
}

// `s` in lower case: the tokens' texts are views of it.
bool lex(std::string_view s, std::vector<Token>& out) {
  // On false, `out` may hold the tokens read so far; the caller must not read them as a statement.
  const KeywordIndex& keywords = keyword_index();
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (letter(c)) {
      std::size_t e = i + 1;
      while (e < s.size() && (letter(s[e]) || digit(s[e]))) ++e;
      // "$" continues a name; a quote after a name may make it a prefix
      // (E'', B'', U&'') or a typed constant: left to the parser.
      if (e < s.size() &&
          (s[e] == '$' || s[e] == '\'' || s[e] == '&' || static_cast<unsigned char>(s[e]) >= 0x80))
        return false;
      const std::string_view w = s.substr(i, e - i);
      const bool kw = keywords.has(w);
      out.push_back({kw ? Tok::Keyword : Tok::Name, w});
      i = e;
    } else if (digit(c)) {
      std::size_t e = i + 1;
      while (e < s.size() && digit(s[e])) ++e;
      // Refuses 1.5, 1e5, 1_000 and 1a alike instead of splitting them, because how the server
      // divides such text is not settled here.
      if (e < s.size() &&
          (letter(s[e]) || s[e] == '.' || s[e] == '$' || static_cast<unsigned char>(s[e]) >= 0x80))
        return false;
      out.push_back({Tok::Number, s.substr(i, e - i)});
      i = e;
    } else if (c == '\'') {
      std::size_t e = i + 1;
      for (;;) {
        if (e >= s.size()) return false;
        const char d = s[e];
        // What a backslash means in a plain string depends on the session's
        // standard_conforming_strings, so where such a string ends cannot be told from the text
        // alone.
        if (d == '\\' || static_cast<unsigned char>(d) >= 0x80 || d == '\n' || d == '\r')
          return false;
        if (d == '\'') {
          // A doubled quote is a quote inside the string: 'it''s' is one token, and the scan steps
          // over both characters so that the second does not end it.
          if (e + 1 < s.size() && s[e + 1] == '\'') {
            e += 2;
            continue;
          }
          break;
        }
        ++e;
      }
      // The content is dropped, since the Reader asks only whether a string stands here; that is
      // also why lowering the whole text, strings included, does no harm.
      out.push_back({Tok::String, {}});
      i = e + 1;
    } else if (op_char(c)) {
      std::size_t e = i + 1;
      while (e < s.size() && op_char(s[e])) ++e;
      const std::string_view op = s.substr(i, e - i);
      if (op != "=" && op != "<" && op != ">" && op != "<>" && op != "<=" && op != ">=" &&
          op != "!=" && op != "+" && op != "-" && op != "*" && op != "/")
        return false;
      out.push_back({Tok::Op, op});
      i = e;
    } else if (c == '(' || c == ')' || c == ',' || c == '.' || c == ';') {
      out.push_back({Tok::Punct, s.substr(i, 1)});
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// Recursive descent with one position, i_, over the token list. Each method returns false when its
// construct does not fit, and that ends the whole reading; only target() ever moves back. A
// construct that is not known is often just left unread, to be caught by the final test in
// statement() that no token remains.
class Reader {
 public:
  explicit Reader(const std::vector<Token>& t) : t_(t) {}

  // The clauses are tried in one fixed order, so a permitted variation such as OFFSET before
  // LIMIT, or LIMIT after FOR UPDATE, leaves tokens over and gives false. Only the parser's view
  // counts: DISTINCT or GROUP BY with FOR UPDATE passes, though the server rejects it later, in
  // analysis.
  bool statement() {
    if (!kw("select")) return false;
    // The result is ignored because the word is optional. DISTINCT ON fails in the target list,
    // where the keyword "on" starts no expression.
    kw("distinct");
    if (!list([this] { return target(); })) return false;
    if (kw("from") && !list([this] { return from_item(); })) return false;
    if (kw("where") && !expr()) return false;
    if (kw("group")) {
      if (!kw("by") || !list([this] { return expr(); })) return false;
    }
    if (kw("having") && !expr()) return false;
    if (kw("order")) {
      if (!kw("by") || !list([this] { return sort_item(); })) return false;
    }
    if (kw("limit") && !expr()) return false;
    if (kw("offset") && !expr()) return false;
    bool locked = false;
    // Several locking clauses may follow one another, as in FOR UPDATE OF a FOR SHARE OF b.
    while (kw("for")) {
      if (!lock_clause()) return false;
      locked = true;
    }
    punct(";");
    // Both halves matter: without `locked` an ordinary SELECT would pass, and without the end test
    // a second statement, a UNION or any clause unknown here would be ignored.
    return locked && i_ == t_.size();
  }

 private:
  // The bounds check for the current token; the helpers below go through it, so at the end of the
  // list they all answer false. Looking one token ahead needs its own check of i_ + 1.
  bool at(Tok k) const { return i_ < t_.size() && t_[i_].kind == k; }
  bool peek_kw(std::string_view w) const { return at(Tok::Keyword) && t_[i_].text == w; }
  // Like punct(), op() and name(), moves on only when it matches, so a caller can try alternatives
  // in turn without restoring i_.
  bool kw(std::string_view w) {
    if (!peek_kw(w)) return false;
    ++i_;
    return true;
  }
  bool punct(std::string_view p) {
    if (!at(Tok::Punct) || t_[i_].text != p) return false;
    ++i_;
    return true;
  }
  bool peek_punct(std::string_view p) const { return at(Tok::Punct) && t_[i_].text == p; }
  bool op(std::string_view o) {
    if (!at(Tok::Op) || t_[i_].text != o) return false;
    ++i_;
    return true;
  }
  bool name() {
    if (!at(Tok::Name)) return false;
    ++i_;
    return true;
  }
  template <typename Fn>
  bool list(Fn item) {
    // Needs at least one item, and a comma must be followed by another: an empty list or a
    // trailing comma fails.
    do {
      if (!item()) return false;
    } while (punct(","));
    return true;
  }
  // A name of up to three parts.
  bool qualified() {
    if (!name()) return false;
    for (int parts = 1;
         parts < 3 && peek_punct(".") && i_ + 1 < t_.size() && t_[i_ + 1].kind == Tok::Name;
         ++parts)
      i_ += 2;
    return true;
  }
  bool alias() {
    // After AS a name is required; without it the alias is optional, so the result of name() is
    // ignored.
    if (kw("as")) return name();
    name();
    return true;
  }

  bool target() {
    if (op("*")) return true;
    // name.* (and schema.name.*)
    const std::size_t start = i_;
    // Looks ahead for a star at the end of the dotted name. For t.a + 1 none is found, so the
    // position returns to the start and expr() reads the same tokens again.
    if (name()) {
      while (peek_punct(".") && i_ + 1 < t_.size()) {
        if (t_[i_ + 1].kind == Tok::Op && t_[i_ + 1].text == "*") {
          i_ += 2;
          return true;
        }
        if (t_[i_ + 1].kind != Tok::Name) break;
        i_ += 2;
      }
      i_ = start;
    }
    return expr() && alias();
  }

  bool from_item() {
    // Only a named relation is accepted: a subquery, ONLY or LATERAL does not begin with a Name
    // token, and a function's parenthesis is left unread.
    if (!qualified() || !alias()) return false;
    for (;;) {
      if (kw("inner")) {
        // Only peeks, because the shared test for JOIN below consumes the word for every join
        // kind. CROSS and NATURAL are not consumed at all, so the statement ends up refused.
        if (!peek_kw("join")) return false;
      } else if (kw("left") || kw("right") || kw("full")) {
        kw("outer");
        if (!peek_kw("join")) return false;
      }
      if (!kw("join")) return true;
      if (!qualified() || !alias() || !kw("on") || !expr()) return false;
    }
  }

  bool sort_item() {
    if (!expr()) return false;
    // NULLS FIRST, NULLS LAST and USING are not read and so lead to a refusal.
    if (!kw("asc")) kw("desc");
    return true;
  }

  bool lock_clause() {
    // The empty bodies are complete branches: kw() has already consumed the word. The four
    // strengths are UPDATE, SHARE, NO KEY UPDATE and KEY SHARE.
    if (kw("update")) {
    } else if (kw("share")) {
    } else if (kw("no")) {
      if (!kw("key") || !kw("update")) return false;
    } else if (kw("key")) {
      if (!kw("share")) return false;
    } else {
      return false;
    }
    if (kw("of") && !list([this] { return qualified(); })) return false;
    if (kw("nowait")) return true;
    // SKIP has no meaning without LOCKED, so the answer is whether LOCKED follows.
    if (kw("skip")) return kw("locked");
    return true;
  }

  // The operators by the parser's precedence: OR, AND, NOT, one comparison
  // (they do not associate), + and -, * and /, unary minus.
  bool expr() {
    // Bounds the recursion through parentheses and call arguments, so deeply nested text cannot
    // exhaust the stack. The outermost expression counts as one: 63 nested parentheses pass, 64
    // are refused. Not lowering depth_ on this exit is harmless, as the failure ends the reading.
    if (++depth_ > 64) return false;
    const bool ok = list_of_or();
    --depth_;
    return ok;
  }
  bool list_of_or() {
    do {
      if (!conjunction()) return false;
    } while (kw("or"));
    return true;
  }
  bool conjunction() {
    do {
      if (!negation()) return false;
    } while (kw("and"));
    return true;
  }
  bool negation() {
    // NOT binds more loosely than a comparison, so the prefixes are taken before it: NOT a = b is
    // NOT (a = b).
    while (kw("not")) {
    }
    if (!sum()) return false;
    // At most one comparison: in a = b = c the second "=" stays unread and the statement is
    // refused, as the parser refuses it too.
    if (op("=") || op("<") || op(">") || op("<>") || op("<=") || op(">=") || op("!=")) return sum();
    return true;
  }
  bool sum() {
    do {
      if (!product()) return false;
    } while (op("+") || op("-"));
    return true;
  }
  bool product() {
    do {
      if (!unary()) return false;
    } while (op("*") || op("/"));
    return true;
  }
  bool unary() {
    // A repeated minus must be spaced, as in "- -a", because the lexer refuses "--".
    while (op("-")) {
    }
    return primary();
  }
  bool primary() {
    // NULL, TRUE, FALSE, CASE, CAST and COALESCE are keywords, so an expression using them finds
    // no match here and is refused.
    if (at(Tok::Number)) {
      ++i_;
      return true;
    }
    if (at(Tok::String)) {
      ++i_;
      // Adjacent strings join across a line break; left to the parser.
      return !at(Tok::String);
    }
    // Exactly one expression: a row (a, b) fails at the comma and a subquery at the keyword
    // SELECT.
    if (punct("(")) return expr() && punct(")");
    if (!name()) return false;
    int parts = 1;
    while (peek_punct(".") && i_ + 1 < t_.size() && t_[i_ + 1].kind == Tok::Name && parts < 3) {
      i_ += 2;
      ++parts;
    }
    if (!punct("(")) return true;
    // A call may have a schema but no more: s.f(x) passes and d.s.f(x) does not, though d.s.f
    // without parentheses is read as a column.
    if (parts > 2) return false;
    if (punct(")")) return true;
    if (op("*")) return punct(")");
    // DISTINCT, ORDER BY or VARIADIC among the arguments fails, and FILTER or OVER after the call
    // is left unread.
    return list([this] { return expr(); }) && punct(")");
  }

  // A reference, so the vector must outlive the Reader.
  const std::vector<Token>& t_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

bool pg_plain_locking_select(std::string_view text) {
  // A script asks once for each of its locking selects: the lower-case
  // copy and the tokens reuse one thread's buffers, given back after a
  // text too large to keep them for.
  thread_local std::string lower;
  thread_local std::vector<Token> toks;
  lower.assign(text);
  lower_ascii_letters(lower);
  // Must come before lex(): the tokens kept from the last call are views into `lower`, which has
  // just been overwritten.
  toks.clear();
  const bool locking = lex(lower, toks) && Reader(toks).statement();
  // Swapping with an empty object frees the memory, which clear() would keep. Both go together,
  // since the token list grows with the text, and the answer is already held in `locking`.
  if (lower.capacity() > kKeptBuffer) {
    std::string().swap(lower);
    std::vector<Token>().swap(toks);
  }
  return locking;
}

}  // namespace rz::sql
