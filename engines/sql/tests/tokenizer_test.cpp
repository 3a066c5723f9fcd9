// SQL tokenizer: dialect quoting, comments, literals, and lossless tokens.
#include "engines/sql/tokenizer.h"

#include <gtest/gtest.h>

namespace rz::sql {
namespace {

// The value tokens of a text, in order.
std::vector<std::string> values(Dialect d, std::string_view text, TokenizeOptions o = {}) {
  auto toks = tokenize(d, text, o);
  EXPECT_TRUE(toks.has_value()) << text;
  std::vector<std::string> out;
  std::string joined;
  for (const auto& t : toks.value_or(std::vector<Token>{})) {
    joined.append(t.text);
    if (t.is_value()) out.emplace_back(t.text);
  }
  EXPECT_EQ(joined, text);  // tokens give the text back unchanged
  return out;
}

using V = std::vector<std::string>;

TEST(SqlTokenizerTest, ValuesPerDialect) {
  struct Case {
    Dialect d;
    const char* text;
    V want;
  };
  const Case cases[] = {
      {Dialect::MySql, "SELECT 'it''s', \"dq\", `id` FROM t", {"'it''s'", "\"dq\""}},
      {Dialect::MySql, R"(SELECT 'a\'b', 1)", {R"('a\'b')", "1"}},
      {Dialect::MySql,
       "SELECT x'4142', b'01', N'n', 0x1F, 1.5e-3 # c 'not'",
       {"x'4142'", "b'01'", "N'n'", "0x1F", "1.5e-3"}},
      {Dialect::MySql, "SELECT 1--2", {"1", "2"}},  // "--" without a blank is two minus signs
      {Dialect::MySql, "SELECT _utf8mb4'x' -- 'c'\n", {"'x'"}},
      {Dialect::Postgres, R"(SELECT 'a\', "id""x" FROM t)", {R"('a\')"}},
      {Dialect::Postgres,
       R"(SELECT E'a\'b', U&'d\0061t', $$body 'x'$$, $f$ $$ $f$, $1)",
       {R"(E'a\'b')", R"(U&'d\0061t')", "$$body 'x'$$", "$f$ $$ $f$"}},
      {Dialect::Postgres, "SELECT /* a /* nested */ 'no' */ .5 # 2", {".5", "2"}},
      {Dialect::Postgres, "SELECT U&\"col\" FROM t", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(c.d, c.text), c.want) << c.text;
}

// The words and numbers of a text, "w:" or "n:" before each, in order.
V words_and_numbers(Dialect d, std::string_view text) {
  auto toks = tokenize(d, text);
  EXPECT_TRUE(toks.has_value()) << text;
  V out;
  std::string joined;
  for (const auto& t : toks.value_or(std::vector<Token>{})) {
    joined.append(t.text);
    if (t.kind == TokenKind::Word) out.push_back("w:" + std::string(t.text));
    if (t.kind == TokenKind::Number) out.push_back("n:" + std::string(t.text));
  }
  EXPECT_EQ(joined, text);
  return out;
}

// MySQL reads a bare name that begins with a digit or "$" as a name (a
// stored function 1rt_kill is called as 1rt_kill(...)), and keeps the
// all-digit, fraction, exponent, hex and binary forms numbers, as its
// server does.
TEST(SqlTokenizerTest, MySqlNamesMayBeginWithDigits) {
  struct Case {
    const char* text;
    V want;
  };
  const Case cases[] = {
      {"1rt_kill(id)", {"w:1rt_kill", "w:id"}},
      {"123 1abc 12$ab 1_2", {"n:123", "w:1abc", "w:12$ab", "w:1_2"}},
      {"0x1f 0b01 0x1F", {"n:0x1f", "n:0b01", "n:0x1F"}},
      {"0x1g 0X1f 0B01 0b2 0x", {"w:0x1g", "w:0X1f", "w:0B01", "w:0b2", "w:0x"}},
      {"1e5 1.5e-3 2E+3 .5e1 1. 3.25", {"n:1e5", "n:1.5e-3", "n:2E+3", "n:.5e1", "n:1.", "n:3.25"}},
      {"1ex 1e", {"w:1ex", "w:1e"}},
      {"1e+x", {"w:1e", "w:x"}},
      // A number's end is where a name may start: 1e5 AS abc.
      {"1e5abc 1.5abc", {"n:1e5", "w:abc", "n:1.5", "w:abc"}},
      // After "name." a name, whatever its first character.
      {"db.2f(1) db.123 t.1e5 db . 2f",
       {"w:db", "w:2f", "n:1", "w:db", "w:123", "w:t", "w:1e5", "w:db", "w:2f"}},
      {"$f(1) db.$v", {"w:$f", "n:1", "w:db", "w:$v"}},
      {"1=1and 1", {"n:1", "w:1and", "n:1"}},
      {"x .5 `q`.5", {"w:x", "n:.5", "n:.5"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(words_and_numbers(Dialect::MySql, c.text), c.want) << c.text;
  // PostgreSQL keeps a run of digits and letters one value.
  EXPECT_EQ(words_and_numbers(Dialect::Postgres, "1abc 0x1f $1"), (V{"n:1abc", "n:0x1f"}));
}

TEST(SqlTokenizerTest, UnclosedPartsFail) {
  for (auto [d, text] : std::initializer_list<std::pair<Dialect, const char*>>{
           {Dialect::MySql, "SELECT 'abc"},
           {Dialect::MySql, "SELECT /* x"},
           {Dialect::MySql, R"(SELECT 'a\')"},
           {Dialect::Postgres, "SELECT $$x"},
           {Dialect::Postgres, "SELECT \"id"},
           {Dialect::Postgres, "SELECT /* /* */"},
       }) {
    EXPECT_FALSE(tokenize(d, text).has_value()) << text;
  }
}

TEST(SqlTokenizerTest, PostgresBackslashSettingChangesPlainStrings) {
  // With backslash escapes on, 'a\' does not end at its second quote.
  EXPECT_FALSE(tokenize(Dialect::Postgres, R"(SELECT 'a\')", {true}).has_value());
  EXPECT_EQ(values(Dialect::Postgres, R"(SELECT 'a\'b')", {true}), V{R"('a\'b')"});
}

TEST(SqlTokenizerTest, QuoteIdentDoublesTheQuote) {
  EXPECT_EQ(quote_ident("a\"b", true), "\"a\"\"b\"");
  EXPECT_EQ(quote_ident("a`b", false), "`a``b`");
}

}  // namespace
}  // namespace rz::sql
