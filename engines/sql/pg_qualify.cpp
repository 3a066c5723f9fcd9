// The text an agent's PostgreSQL read runs as: each name the server looks up
// on the search path when the statement runs, written as the read's look
// found it.
//
// The look judges the catalog a moment before the statement runs. What is
// made in between is not stopped by any lock a reader can take: a relation
// or a type ahead on the path, a function that matches an argument's type
// better than the server's own (a user's length(varchar) beats
// pg_catalog.length(text) wherever it lies on the path), an operator for a
// pair of types. So the text that runs names the schema of each relation,
// function and type the look found, and writes each operator as
// OPERATOR(pg_catalog.op), which the server resolves in pg_catalog alone.
// OPERATOR() has a precedence of its own, so both operands go in
// parentheses; a changed text is read again and must give the statement's
// own tree but for the schemas put in, or only the relations are named.
//
// BETWEEN is written out as the two comparisons the server reads it as,
// and an IN list of string or integer constants as = ANY of an array
// literal. Other comparisons the server looks up by name have no written
// form that names a schema: IN lists of other values, IS DISTINCT FROM,
// NULLIF, CASE x WHEN, joins with USING or NATURAL, SIMILAR TO, LIKE with
// ESCAPE, BETWEEN SYMMETRIC (and BETWEEN of an operand that would run
// twice). They hold only
// where nobody but a superuser may make an operator in a schema of the
// path (a superuser may as well replace the built-ins themselves in that
// moment); elsewhere such a read waits for a person.
#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "engines/sql/agent_read.h"
#include "engines/sql/agent_read_detail.h"
#include "engines/sql/literals.h"
#include "engines/sql/pg_reading.h"

namespace rz::sql {

namespace detail {
namespace {

using Tree = PgNode;

std::optional<std::string_view> name_part(const Tree& part) {
  const Tree* s = part.find("String");
  return s ? s->string_member("sval") : std::nullopt;
}

// The one part of a name list of one part; none for a qualified name.
std::optional<std::string_view> bare_name(const Tree* list) {
  if (!list || !list->is_array() || list->size() != 1) return std::nullopt;
  return name_part((*list)[0]);
}

// The text's tokens but blanks and comments, with where each stands.
struct Tok {
  std::size_t at = 0;
  std::size_t end = 0;
  TokenKind kind = TokenKind::Word;
  std::string lower;  // a word in lower case; a punctuation token as written
};

std::optional<std::vector<Tok>> significant_tokens(std::string_view text) {
  auto toks = tokenize(Dialect::Postgres, text);
  if (!toks) return std::nullopt;
  std::vector<Tok> out;
  out.reserve(toks->size());
  for (const Token& t : *toks) {
    if (t.kind == TokenKind::Whitespace || t.kind == TokenKind::LineComment ||
        t.kind == TokenKind::BlockComment)
      continue;
    Tok k;
    k.at = static_cast<std::size_t>(t.text.data() - text.data());
    k.end = k.at + t.text.size();
    k.kind = t.kind;
    if (t.kind == TokenKind::Word)
      k.lower = to_ascii_lower(t.text);
    else if (t.kind == TokenKind::Punct)
      k.lower = std::string(t.text);
    out.push_back(std::move(k));
  }
  return out;
}

// Every location the parser wrote under `root`, sorted.
std::vector<std::size_t> locations(const Tree& root) {
  std::vector<std::size_t> out;
  std::vector<const Tree*> stack{&root};
  while (!stack.empty()) {
    const Tree* node = stack.back();
    stack.pop_back();
    for (const Tree& m : node->items()) {
      if (m.is_number() && m.key() == "location") {
        int at = -1;
        const std::string_view t = m.text();
        if (std::from_chars(t.data(), t.data() + t.size(), at).ec == std::errc() && at >= 0)
          out.push_back(static_cast<std::size_t>(at));
      } else if (m.is_object() || m.is_array()) {
        stack.push_back(&m);
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool holds(const std::vector<std::size_t>& sorted, std::size_t at) {
  return std::binary_search(sorted.begin(), sorted.end(), at);
}

// Words that continue an expression without a node of their own at their
// place: parts of IS tests, type names, interval fields, AT TIME ZONE,
// FILTER, WITHIN GROUP, OVER, BETWEEN's SYMMETRIC, ESCAPE.
bool continues_expression(std::string_view w, std::string_view before) {
  static constexpr std::string_view words[] = {
      "not",    "null",  "true",      "false",      "unknown",  "distinct",   "time",
      "zone",   "with",  "without",   "precision",  "varying",  "escape",     "filter",
      "within", "over",  "symmetric", "asymmetric", "day",      "hour",       "minute",
      "second", "month", "year",      "to",         "document", "normalized", "nfc",
      "nfd",    "nfkc",  "nfkd",      "isnull",     "notnull",  "is",         "similar",
      "like",   "ilike", "between",   "in",         "any",      "all",        "some",
      "array",  "row",   "collate",   "at",         "case",     "operator"};
  if (std::find(std::begin(words), std::end(words), w) != std::end(words)) return true;
  return (w == "from" && before == "distinct") || (w == "group" && before == "within");
}

struct Gather {
  std::string_view text;
  const Tree* stmt = nullptr;
  AgentReading* out = nullptr;
  // Read on the first operator: the tokens, and every location of the
  // statement.
  std::optional<std::vector<Tok>> tokens{};
  std::vector<std::size_t> all{};
  bool read = false;
  static constexpr int kMaxOperators = 2000;
  int operators = 0;

  bool tokenized() {
    if (!read) {
      read = true;
      tokens = significant_tokens(text);
      all = locations(*stmt);
    }
    return tokens.has_value();
  }

  void by_name(std::string form) {
    for (const PgSite& s : out->sites)
      if (s.kind == PgSite::Kind::ByName && s.name == form) return;
    out->sites.push_back(PgSite{PgSite::Kind::ByName, 0, std::move(form)});
  }

  // The first token at or after `at`.
  std::size_t token_at(std::size_t at) const {
    auto it = std::lower_bound(tokens->begin(), tokens->end(), at,
                               [](const Tok& t, std::size_t a) { return t.at < a; });
    return static_cast<std::size_t>(it - tokens->begin());
  }

  // The end of the operand whose first token is the `i`-th, whose own
  // nodes stand at `inside`: where a token at its depth begins another
  // node, closes what it stands in, separates, or is a word no expression
  // continues with (an alias, a clause's keyword).
  std::optional<std::size_t> operand_end(std::size_t i,
                                         const std::vector<std::size_t>& inside) const {
    int depth = 0, cases = 0, betweens = 0;
    std::string before;
    std::optional<std::size_t> end;
    for (; i < tokens->size(); ++i) {
      const Tok& t = (*tokens)[i];
      if (depth == 0 && !holds(inside, t.at)) {
        if (t.kind == TokenKind::Punct &&
            (t.lower == "," || t.lower == ";" || t.lower == ")" || t.lower == "]"))
          break;
        if (holds(all, t.at)) break;
        if (t.kind == TokenKind::Word) {
          const bool glue =
              (t.lower == "end" && cases > 0) || (t.lower == "and" && betweens > 0) ||
              ((t.lower == "when" || t.lower == "then" || t.lower == "else") && cases > 0) ||
              before == "." || before == "over" || before == "collate" ||
              continues_expression(t.lower, before);
          if (!glue) break;
          if (t.lower == "end") --cases;
          if (t.lower == "and" && before != "" && betweens > 0) --betweens;
        } else if (t.kind != TokenKind::Punct &&
                   !(t.kind == TokenKind::QuotedIdent && (before == "." || before == "collate"))) {
          break;
        }
      }
      if (t.kind == TokenKind::Punct && (t.lower == "(" || t.lower == "[")) {
        ++depth;
      } else if (t.kind == TokenKind::Punct && (t.lower == ")" || t.lower == "]")) {
        if (depth == 0) break;
        --depth;
      } else if (depth == 0 && t.kind == TokenKind::Word) {
        if (t.lower == "case") ++cases;
        if (t.lower == "between") ++betweens;
      }
      before = t.lower;
      end = t.end;
    }
    return end;
  }

  // The length of operator `op` written at `at`, or 0 when it is not
  // written there as its name spells it.
  std::size_t operator_length(std::size_t at, std::string_view op) const {
    if (text.substr(at, op.size()) == op) return op.size();
    if (op == "<>" && text.substr(at, 2) == "!=") return 2;
    return 0;
  }

  static std::optional<std::size_t> first_location(const Tree* node) {
    if (!node) return std::nullopt;
    std::optional<std::size_t> first;
    std::vector<const Tree*> stack{node};
    while (!stack.empty()) {
      const Tree* n = stack.back();
      stack.pop_back();
      for (const Tree& m : n->items()) {
        if (m.is_number() && m.key() == "location") {
          int at = -1;
          const std::string_view t = m.text();
          if (std::from_chars(t.data(), t.data() + t.size(), at).ec == std::errc() && at >= 0 &&
              (!first || static_cast<std::size_t>(at) < *first))
            first = static_cast<std::size_t>(at);
        } else if (m.is_object() || m.is_array()) {
          stack.push_back(&m);
        }
      }
    }
    return first;
  }

  // `(left) OPERATOR(pg_catalog.op) (right)`, or `OPERATOR(...) (right)`
  // for a prefix operator; `wrap_right` false leaves what follows the
  // operator as it stands (ANY (...), ALL (...)). The operator's `len`
  // bytes at `at` go, and `put` stands in their place.
  bool infix(const Tree* left, const Tree* right, std::size_t at, std::size_t len,
             const std::string& op, bool wrap_right, const std::string& put_after = "") {
    // Each operand is walked once per operator over it: a statement with
    // more operators than this is left to the lookup by name.
    if (++operators > kMaxOperators) return false;
    std::vector<PgEdit> edits;
    std::string put = "OPERATOR(pg_catalog." + op + ")" + put_after;
    if (left) {
      auto start = first_location(left);
      if (!start || *start >= at) return false;
      edits.push_back({*start, 0, "(", 1});
      put = ") " + put;
    }
    edits.push_back({at, len, put, 2});
    if (wrap_right) {
      if (!right) return false;
      const std::size_t first = token_at(at + len);
      if (first >= tokens->size()) return false;
      auto end = operand_end(first, locations(*right));
      if (!end) return false;
      edits.push_back({(*tokens)[first].at, 0, "(", 1});
      edits.push_back({*end, 0, ")", 0});
    }
    out->sites.push_back(PgSite{PgSite::Kind::Operator, at, op, std::move(edits)});
    return true;
  }

  // x BETWEEN a AND b is read as (x >= a AND x <= b), x NOT BETWEEN a AND
  // b as (x < a OR x > b), x standing twice; written out so, with each
  // operator pg_catalog's. Only a column, a constant or a parameter is
  // written twice.
  bool between(const Tree& e, std::size_t p, bool negated) {
    const Tree* left = e.find("lexpr");
    const Tree* list = e.find("rexpr");
    const Tree* l = list ? list->find("List") : nullptr;
    const Tree* items = l ? l->find("items") : nullptr;
    if (!left || !left->is_object() || left->size() != 1 || !items || !items->is_array() ||
        items->size() != 2)
      return false;
    const std::string_view kind = (*left)[0].key();
    if (kind != "ColumnRef" && kind != "A_Const" && kind != "ParamRef") return false;
    std::size_t i = token_at(p);
    if (negated && i < tokens->size() && (*tokens)[i].lower == "not") ++i;
    if (i >= tokens->size() || (*tokens)[i].lower != "between") return false;
    if (i + 1 < tokens->size() && (*tokens)[i + 1].lower == "asymmetric") ++i;
    const std::size_t word_end = (*tokens)[i].end;
    auto start = first_location(left);
    if (!start || *start >= p || i == 0) return false;
    // The operand's text, up to its last token before the operator.
    std::size_t left_end = *start;
    for (const Tok& t : *tokens)
      if (t.at >= *start && t.end <= p) left_end = t.end;
    const std::string operand(text.substr(*start, left_end - *start));
    const std::size_t low = token_at(word_end);
    auto low_end = low < tokens->size() ? operand_end(low, locations((*items)[0])) : std::nullopt;
    const std::size_t and_i = low_end ? token_at(*low_end) : tokens->size();
    if (and_i + 1 >= tokens->size() || (*tokens)[and_i].lower != "and") return false;
    auto high_end = operand_end(and_i + 1, locations((*items)[1]));
    if (!high_end || ++operators > kMaxOperators) return false;
    const std::string lo = negated ? "<" : ">=", hi = negated ? ">" : "<=";
    const Tok& and_tok = (*tokens)[and_i];
    std::vector<PgEdit> edits{{*start, 0, "((", 1},
                              {p, word_end - p, ") OPERATOR(pg_catalog." + lo + ") (", 2},
                              {and_tok.at, and_tok.end - and_tok.at,
                               std::string(") ") + (negated ? "OR" : "AND") + " (" + operand +
                                   ") OPERATOR(pg_catalog." + hi + ") (",
                               2},
                              {*high_end, 0, "))", 0}};
    out->sites.push_back(PgSite{PgSite::Kind::Operator, p, lo, std::move(edits)});
    out->sites.push_back(PgSite{PgSite::Kind::Operator, p, hi});
    return true;
  }

  // x IN ('a', 'b') is x = ANY of those values in x's type (each read by
  // that type's input, as IN reads each one): written as
  // (x) OPERATOR(pg_catalog.=) ANY ('{"a","b"}'), whose array literal
  // takes x's array type; NOT IN as <> ALL. Only lists of string constants,
  // or of integer constants, and NULL.
  bool in_list(const Tree& e, std::size_t p) {
    const Tree* left = e.find("lexpr");
    const Tree* list = e.find("rexpr");
    const Tree* l = list ? list->find("List") : nullptr;
    const Tree* items = l ? l->find("items") : nullptr;
    auto op = bare_name(e.find("name"));
    if (!left || !items || !items->is_array() || items->empty() || !op ||
        (*op != "=" && *op != "<>"))
      return false;
    std::string array = "{";
    int strings = 0, integers = 0;
    for (const Tree& item : items->items()) {
      const Tree* c = item.find("A_Const");
      if (!c) return false;
      if (array.size() > 1) array += ',';
      const int at = c->int_member("location", -1);
      if (c->find("isnull")) {
        array += "NULL";
      } else if (const Tree* sval = c->find("sval")) {
        ++strings;
        array += '"';
        for (char ch : sval->string_member("sval").value_or("")) {
          if (ch == '"' || ch == '\\') array += '\\';
          array += ch;
        }
        array += '"';
      } else if (c->find("ival") && at >= 0) {
        // The constant as written (the tree leaves out a negative value).
        ++integers;
        std::size_t i = token_at(static_cast<std::size_t>(at));
        std::string digits;
        if (i < tokens->size() && ((*tokens)[i].lower == "-" || (*tokens)[i].lower == "+"))
          digits = (*tokens)[i++].lower;
        if (i >= tokens->size() || (*tokens)[i].kind != TokenKind::Number) return false;
        const std::string_view n = text.substr((*tokens)[i].at, (*tokens)[i].end - (*tokens)[i].at);
        if (n.find_first_not_of("0123456789") != std::string_view::npos) return false;
        array += digits + std::string(n);
      } else {
        return false;
      }
    }
    array += '}';
    if (strings && integers) return false;
    std::size_t i = token_at(p);
    if (*op == "<>" && i < tokens->size() && (*tokens)[i].lower == "not") ++i;
    if (i + 1 >= tokens->size() || (*tokens)[i].lower != "in" || (*tokens)[i + 1].lower != "(")
      return false;
    std::size_t close = 0;
    int depth = 0;
    for (std::size_t j = i + 1; j < tokens->size(); ++j) {
      if ((*tokens)[j].lower == "(") ++depth;
      if ((*tokens)[j].lower == ")" && --depth == 0) {
        close = (*tokens)[j].end;
        break;
      }
    }
    auto start = first_location(left);
    if (!close || !start || *start >= p || ++operators > kMaxOperators) return false;
    const std::string name(*op);
    std::vector<PgEdit> edits{
        {*start, 0, "(", 1},
        {p, close - p,
         ") OPERATOR(pg_catalog." + name + ") " + (name == "=" ? "ANY" : "ALL") + " (" +
             quote_literal(array) + ")",
         2}};
    out->sites.push_back(PgSite{PgSite::Kind::Operator, p, name, std::move(edits)});
    return true;
  }

  void a_expr(const Tree& e) {
    const std::string_view kind = e.string_member("kind").value_or("AEXPR_OP");
    const Tree* names = e.find("name");
    if (names && names->is_array() && names->size() > 1) return;  // OPERATOR(schema.op)
    const auto op = bare_name(names);
    const int at = e.int_member("location", -1);
    if (kind == "AEXPR_IN" && at >= 0 && tokenized() && in_list(e, static_cast<std::size_t>(at)))
      return;
    if (kind == "AEXPR_IN") return by_name("IN (...)");
    if ((kind == "AEXPR_BETWEEN" || kind == "AEXPR_NOT_BETWEEN") && at >= 0 && tokenized() &&
        between(e, static_cast<std::size_t>(at), kind == "AEXPR_NOT_BETWEEN"))
      return;
    if (kind.starts_with("AEXPR_BETWEEN") || kind.starts_with("AEXPR_NOT_BETWEEN"))
      return by_name("BETWEEN");
    if (kind == "AEXPR_DISTINCT" || kind == "AEXPR_NOT_DISTINCT")
      return by_name("IS DISTINCT FROM");
    if (kind == "AEXPR_NULLIF") return by_name("NULLIF");
    if (kind == "AEXPR_SIMILAR") return by_name("SIMILAR TO");
    if (!op || at < 0 || !tokenized())
      return by_name("the operator " + std::string(op.value_or("")));
    const auto p = static_cast<std::size_t>(at);
    const std::string name(*op);
    bool done = false;
    if (kind == "AEXPR_OP" || kind == "AEXPR_OP_ANY" || kind == "AEXPR_OP_ALL") {
      if (const std::size_t len = operator_length(p, name))
        done = infix(e.find("lexpr"), e.find("rexpr"), p, len, name, kind == "AEXPR_OP");
    } else if (kind == "AEXPR_LIKE" || kind == "AEXPR_ILIKE") {
      // LIKE's ESCAPE makes a call at the operator's own place.
      const Tree* right = e.find("rexpr");
      const Tree* call = right ? right->find("FuncCall") : nullptr;
      if (call && call->int_member("location", -1) == at) return by_name("LIKE … ESCAPE");
      std::size_t i = token_at(p);
      if (i < tokens->size() && (*tokens)[i].lower == "not") ++i;
      if (i < tokens->size() && (*tokens)[i].at >= p &&
          ((*tokens)[i].lower == "like" || (*tokens)[i].lower == "ilike"))
        done = infix(e.find("lexpr"), right, p, (*tokens)[i].end - p, name, true);
    }
    if (!done) by_name("the operator " + name);
  }

  void sub_link(const Tree& s) {
    const std::string_view type = s.string_member("subLinkType").value_or("");
    if (type != "ANY_SUBLINK" && type != "ALL_SUBLINK") return;
    const int at = s.int_member("location", -1);
    const Tree* names = s.find("operName");
    if (names && names->is_array() && names->size() > 1) return;
    const Tree* left = s.find("testexpr");
    if (at < 0 || !left || !tokenized()) return by_name("a comparison with a subquery");
    const auto p = static_cast<std::size_t>(at);
    if (auto op = bare_name(names)) {
      const std::string name(*op);
      if (const std::size_t len = operator_length(p, name);
          !len || !infix(left, nullptr, p, len, name, false))
        by_name("the operator " + name);
      return;
    }
    // x IN (subquery) is x = ANY (subquery); x NOT IN (subquery), its
    // negation, stands at NOT.
    std::size_t i = token_at(p);
    const bool negated = i < tokens->size() && (*tokens)[i].lower == "not";
    if (negated) ++i;
    if (i >= tokens->size() || (*tokens)[i].lower != "in") return by_name("IN (subquery)");
    const std::size_t in_end = (*tokens)[i].end;
    if (!negated) {
      if (!infix(left, nullptr, p, in_end - p, "=", false, " ANY")) by_name("IN (subquery)");
      return;
    }
    // NOT ((x) OPERATOR(pg_catalog.=) ANY (subquery)), to the subquery's
    // closing parenthesis.
    std::size_t j = i + 1, close = 0;
    int depth = 0;
    for (; j < tokens->size(); ++j) {
      const std::string& t = (*tokens)[j].lower;
      if (t == "(") ++depth;
      if (t == ")" && --depth == 0) {
        close = (*tokens)[j].end;
        break;
      }
      if (depth <= 0) break;
    }
    auto start = first_location(left);
    if (!close || !start || *start >= p) return by_name("NOT IN (subquery)");
    std::vector<PgEdit> edits{{*start, 0, "(NOT ((", 1},
                              {p, in_end - p, ") OPERATOR(pg_catalog.=) ANY", 2},
                              {close, 0, "))", 0}};
    out->sites.push_back(PgSite{PgSite::Kind::Operator, p, "=", std::move(edits)});
  }

  void sort_by(const Tree& s) {
    auto op = bare_name(s.find("useOp"));
    const int at = s.int_member("location", -1);
    if (!op) return;
    const std::string name(*op);
    const std::size_t len =
        at < 0 || !tokenized() ? 0 : operator_length(static_cast<std::size_t>(at), name);
    if (!len) return by_name("ORDER BY … USING " + name);
    const auto p = static_cast<std::size_t>(at);
    out->sites.push_back(PgSite{
        PgSite::Kind::Operator, p, name, {PgEdit{p, len, "OPERATOR(pg_catalog." + name + ")", 2}}});
  }

  void func_call(const Tree& f) {
    auto name = bare_name(f.find("funcname"));
    if (!name) return;
    const int at = f.int_member("location", -1);
    if (at < 0) return by_name("a call of " + std::string(*name) + "()");
    out->sites.push_back(
        PgSite{PgSite::Kind::Function, static_cast<std::size_t>(at), std::string(*name)});
  }

  void type_name(const Tree& t) {
    auto name = bare_name(t.find("names"));
    if (!name) return;
    const int at = t.int_member("location", -1);
    std::string key = quote_ident(*name, true);
    const Tree* bounds = t.find("arrayBounds");
    if (bounds && bounds->is_array() && !bounds->empty()) key += "[]";
    if (at < 0) return by_name("the type " + key);
    out->sites.push_back(PgSite{PgSite::Kind::Type, static_cast<std::size_t>(at), std::move(key)});
  }
};

// The WITH names a part of the statement sees: its own and its parents'.
struct Scope {
  std::size_t parent = 0;
  std::vector<std::string> names;
};

bool sees(const std::vector<Scope>& scopes, std::size_t scope, std::string_view name) {
  for (std::size_t s = scope; s != 0; s = scopes[s].parent) {
    const auto& n = scopes[s].names;
    if (std::find(n.begin(), n.end(), name) != n.end()) return true;
  }
  return false;
}

}  // namespace

void pg_gather_sites(const PgNode& stmt, std::string_view text, AgentReading& out) {
  Gather g{text, &stmt, &out};
  out.bare_relations.clear();
  // Scope 0 sees no WITH name.
  std::vector<Scope> scopes(1);
  std::vector<std::pair<const Tree*, std::size_t>> stack{{&stmt, 0}};
  while (!stack.empty()) {
    auto [node, scope] = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      for (const Tree& e : node->items()) stack.emplace_back(&e, scope);
      continue;
    }
    if (!node->is_object()) continue;
    // A statement's WITH queries: their names reach its body; a
    // RECURSIVE list reaches every query of it, a plain one only the
    // queries after each.
    std::size_t body = scope;
    const Tree* with = node->find("withClause");
    const Tree* ctes = with && with->is_object() ? with->find("ctes") : nullptr;
    if (ctes && ctes->is_array()) {
      Scope every{scope, {}};
      for (const Tree& c : ctes->items())
        if (const Tree* e = c.find("CommonTableExpr"))
          every.names.emplace_back(e->string_member("ctename").value_or(""));
      const bool recursive =
          with->find("recursive") && with->find("recursive")->kind() == Tree::Kind::True;
      scopes.push_back(every);
      body = scopes.size() - 1;
      std::size_t i = 0;
      for (const Tree& c : ctes->items()) {
        std::size_t own = body;
        if (!recursive) {
          scopes.push_back(
              Scope{scope, std::vector<std::string>(every.names.begin(), every.names.begin() + i)});
          own = scopes.size() - 1;
        }
        stack.emplace_back(&c, own);
        ++i;
      }
    }
    for (const Tree& m : node->items()) {
      if (m.key() == "withClause" && ctes) continue;
      const std::string_view key = m.key();
      if (m.is_object()) {
        if (key == "RangeVar" || (key == "relation" && m.find("relname"))) {
          auto relname = m.string_member("relname");
          const int at = m.int_member("location", -1);
          if (relname && at >= 0 && !m.string_member("schemaname") &&
              !m.string_member("catalogname") &&
              (key == "relation" || !sees(scopes, body, *relname)))
            out.bare_relations.emplace_back(static_cast<std::size_t>(at), std::string(*relname));
        } else if (key == "A_Expr") {
          g.a_expr(m);
        } else if (key == "SubLink") {
          g.sub_link(m);
        } else if (key == "SortBy") {
          g.sort_by(m);
        } else if (key == "FuncCall") {
          g.func_call(m);
        } else if (key == "TypeName" || key == "typeName") {
          g.type_name(m);
        } else if (key == "CaseExpr" && m.find("arg")) {
          g.by_name("CASE … WHEN");
        } else if (key == "JoinExpr" &&
                   (m.find("usingClause") ||
                    (m.find("isNatural") && m.find("isNatural")->kind() == Tree::Kind::True))) {
          g.by_name(m.find("usingClause") ? "JOIN … USING" : "NATURAL JOIN");
        }
      }
      if (m.is_object() || m.is_array()) stack.emplace_back(&m, body);
    }
  }
}

namespace {

// The one statement node of a text's parse, in `tree`.
const Tree* statement_of(std::string_view text, std::shared_ptr<const PgTree>& tree) {
  const auto reading = pg_reading(text);
  if (!reading->parsed || !reading->walkable) return nullptr;
  tree = reading->nodes();
  if (!tree) return nullptr;
  const Tree* stmts = tree->root().find("stmts");
  if (!stmts || !stmts->is_array() || stmts->size() != 1) return nullptr;
  return (*stmts)[0].find("stmt");
}

bool is_bare_in(const Tree& list, const Tree& qualified) {
  return list.is_array() && qualified.is_array() && list.size() == 1 && qualified.size() == 2 &&
         name_part(list[0]) && name_part(qualified[0]) &&
         name_part(list[0]) == name_part(qualified[1]);
}

// Whether `changed` (a BoolExpr's fields) is BETWEEN `original` (an
// A_Expr's) written out as pg_catalog's comparisons; their operands to
// compare go to `stack`.
bool same_between(const Tree& original, const Tree& changed,
                  std::vector<std::pair<const Tree*, const Tree*>>& stack) {
  const std::string_view kind = original.string_member("kind").value_or("");
  const bool negated = kind == "AEXPR_NOT_BETWEEN";
  if (!negated && kind != "AEXPR_BETWEEN") return false;
  if (changed.string_member("boolop") != (negated ? "OR_EXPR" : "AND_EXPR")) return false;
  const Tree* args = changed.find("args");
  const Tree* left = original.find("lexpr");
  const Tree* list = original.find("rexpr");
  const Tree* l = list ? list->find("List") : nullptr;
  const Tree* items = l ? l->find("items") : nullptr;
  if (!args || !args->is_array() || args->size() != 2 || !left || !items || !items->is_array() ||
      items->size() != 2)
    return false;
  const char* ops[2] = {negated ? "<" : ">=", negated ? ">" : "<="};
  for (std::size_t k = 0; k < 2; ++k) {
    const Tree* op = (*args)[k].find("A_Expr");
    const Tree* name = op ? op->find("name") : nullptr;
    const Tree* lexpr = op ? op->find("lexpr") : nullptr;
    const Tree* rexpr = op ? op->find("rexpr") : nullptr;
    if (!name || !name->is_array() || name->size() != 2 || name_part((*name)[1]) != ops[k] ||
        op->string_member("kind").value_or("AEXPR_OP") != "AEXPR_OP" || !lexpr || !rexpr)
      return false;
    stack.emplace_back(left, lexpr);
    stack.emplace_back(&(*items)[k], rexpr);
  }
  return true;
}

// Whether `changed` (an A_Expr's fields) is the IN list `original` written
// as = ANY (or <> ALL) of an array literal; the operand to compare goes to
// `stack`.
bool same_in_list(const Tree& original, const Tree& changed,
                  std::vector<std::pair<const Tree*, const Tree*>>& stack) {
  auto op = bare_name(original.find("name"));
  const Tree* name = changed.find("name");
  const Tree* left = original.find("lexpr");
  const Tree* lexpr = changed.find("lexpr");
  const Tree* rexpr = changed.find("rexpr");
  const Tree* literal = rexpr ? rexpr->find("A_Const") : nullptr;
  const Tree* sval = literal ? literal->find("sval") : nullptr;
  if (!op || !name || !name->is_array() || name->size() != 2 || name_part((*name)[1]) != *op ||
      changed.string_member("kind") != (*op == "=" ? "AEXPR_OP_ANY" : "AEXPR_OP_ALL") || !left ||
      !lexpr || !sval || !sval->string_member("sval").value_or("").starts_with("{"))
    return false;
  stack.emplace_back(left, lexpr);
  return true;
}

// Whether `changed` is `original` but for the places, the schemas put in
// front of names, LIKE written as its operator, IN (subquery) as
// = ANY (subquery), IN lists as = ANY of an array and BETWEEN as its two
// comparisons.
bool same_but_schemas(const Tree& original, const Tree& changed) {
  std::vector<std::pair<const Tree*, const Tree*>> stack{{&original, &changed}};
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a->kind() != b->kind()) return false;
    if (a->is_array()) {
      if (a->size() != b->size()) return false;
      for (std::size_t i = 0; i < a->size(); ++i) stack.emplace_back(&(*a)[i], &(*b)[i]);
      continue;
    }
    if (!a->is_object()) {
      if (a->text() != b->text()) return false;
      continue;
    }
    if (a->size() == 1 && b->size() == 1 && (*a)[0].key() == "A_Expr" &&
        (*b)[0].key() == "BoolExpr") {
      if (!same_between((*a)[0], (*b)[0], stack)) return false;
      continue;
    }
    if (a->size() == 1 && b->size() == 1 && (*a)[0].key() == "A_Expr" &&
        (*b)[0].key() == "A_Expr" && (*a)[0].string_member("kind") == "AEXPR_IN" &&
        (*b)[0].string_member("kind") != "AEXPR_IN") {
      if (!same_in_list((*a)[0], (*b)[0], stack)) return false;
      continue;
    }
    std::size_t i = 0, j = 0;
    const auto skip = [](const Tree& o, std::size_t& k) {
      while (k < o.size() && o[k].key() == "location") ++k;
    };
    for (;;) {
      skip(*a, i);
      skip(*b, j);
      if (i == a->size() && j == b->size()) break;
      const Tree* x = i < a->size() ? &(*a)[i] : nullptr;
      const Tree* y = j < b->size() ? &(*b)[j] : nullptr;
      if (x && y && x->key() == y->key()) {
        const std::string_view key = x->key();
        if ((key == "funcname" || key == "name" || key == "names" || key == "operName" ||
             key == "useOp") &&
            is_bare_in(*x, *y)) {
          // a schema put in front
        } else if (key == "kind" && (x->text() == "AEXPR_LIKE" || x->text() == "AEXPR_ILIKE") &&
                   y->text() == "AEXPR_OP") {
          // LIKE as the operator it reads as
        } else {
          stack.emplace_back(x, y);
        }
        ++i;
        ++j;
        continue;
      }
      // A member only the changed text has: a relation's schema, or the
      // = of IN (subquery).
      if (y && (!x || y->key() < x->key())) {
        const bool schema = y->key() == "schemaname" && a->find("relname");
        const bool in = y->key() == "operName" &&
                        a->string_member("subLinkType") == "ANY_SUBLINK" && y->is_array() &&
                        y->size() == 2 && name_part((*y)[1]) == "=";
        if (!schema && !in) return false;
        ++j;
        continue;
      }
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace detail

std::optional<PgQualifiers> pg_relation_qualifiers(
    std::string_view text, const AgentReading& reading,
    const std::vector<std::pair<std::string, std::string>>& schemas, std::string* why) {
  const auto schema_of = [&schemas](std::string_view key) -> const std::string* {
    auto it =
        std::find_if(schemas.begin(), schemas.end(), [&](const auto& e) { return e.first == key; });
    return it == schemas.end() ? nullptr : &it->second;
  };
  PgQualifiers relations;
  for (const auto& [at, name] : reading.bare_relations) {
    const std::string* schema = schema_of(quote_ident(name, true));
    if (!schema || at > text.size()) {
      if (why) *why = "reads " + name + ", which is no table or view the read could look at";
      return std::nullopt;
    }
    relations.push_back(PgEdit{at, 0, *schema + ".", 2});
  }
  PgQualifiers all = relations;
  std::string unheld;
  for (const PgSite& site : reading.sites) {
    switch (site.kind) {
      case PgSite::Kind::Function:
        if (const std::string* s = schema_of("()" + site.name); s && !s->empty())
          all.push_back(PgEdit{site.at, 0, *s + ".", 2});
        else
          unheld = "calls " + site.name + "(), which more than one schema of its search path holds";
        break;
      case PgSite::Kind::Type:
        if (const std::string* s = schema_of("::" + site.name))
          all.push_back(PgEdit{site.at, 0, *s + ".", 2});
        else
          unheld = "names the type " + site.name + ", which the look found no type for";
        break;
      case PgSite::Kind::Operator:
        if (schema_of("op:" + site.name))
          unheld = "uses the operator " + site.name +
                   ", which a schema of its search path holds beside pg_catalog";
        else
          all.insert(all.end(), site.edits.begin(), site.edits.end());
        break;
      case PgSite::Kind::ByName:
        unheld = "uses " + site.name + ", whose comparison the server looks up by name";
        break;
    }
  }
  const auto last_first = [](const PgEdit& x, const PgEdit& y) {
    return x.at != y.at ? x.at > y.at : x.rank > y.rank;
  };
  std::stable_sort(all.begin(), all.end(), last_first);
  if (all.size() > relations.size()) {
    std::shared_ptr<const PgTree> before, after;
    const PgNode* original = detail::statement_of(text, before);
    const std::string changed = pg_apply_qualifiers(text, all);
    const PgNode* rewritten = detail::statement_of(changed, after);
    if (!original || !rewritten || !detail::same_but_schemas(*original, *rewritten)) {
      unheld =
          "could not be written with the schemas of the functions and operators its look found";
      all = relations;
      std::stable_sort(all.begin(), all.end(), last_first);
    }
  }
  if (!unheld.empty() && schema_of("open")) {
    if (why)
      *why = unheld +
             ", on a search path where roles other than superusers may make objects between "
             "the look and the statement";
    return std::nullopt;
  }
  return all;
}

std::string pg_apply_qualifiers(std::string_view text, const PgQualifiers& qualifiers) {
  std::string out(text);
  for (const PgEdit& e : qualifiers)
    if (e.at <= out.size()) out.replace(e.at, std::min(e.erase, out.size() - e.at), e.put);
  return out;
}

}  // namespace rz::sql
