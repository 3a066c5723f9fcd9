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
