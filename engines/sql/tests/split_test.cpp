// Statement splitting and the statement tokenizer. The splitting cases of
// each dialect are data: engines/sql/tests/data/split_<dialect>.txt.
#include "engines/sql/split.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/turkish_locale.h"

namespace rz::sql {
namespace {}  // namespace

// gtest finds this printer by argument-dependent lookup, which does not look into unnamed
// namespaces. It therefore stands in rz::sql itself, between the two unnamed blocks. Moved into
// either one, it would no longer be used for failure messages.
void PrintTo(const SqlToken& t, std::ostream* os) {
  *os << static_cast<int>(t.kind) << ":" << t.text;
}

namespace {

// An empty `want` is a real expectation: the input must give no statement at all.
struct SplitCase {
  std::string name;
  std::string input;
  std::vector<std::string> want;
};

// Puts a newline between lines but none after the last, so {"a", "b"} gives "a\nb". A case whose
// input must end in a newline needs an empty line at the end of its block.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Reads ">>> name / input / <<< / stmt (--- stmt)* / ===" blocks.
std::vector<SplitCase> load_cases(const std::string& file) {
  std::ifstream in(std::string(RZ_ENGINES_TEST_DATA) + "/" + file);
  // ASSERT_* can't be used in a function that returns a value. A file that can't be opened is
  // noted here and gives an empty list, on which run_table then stops.
  EXPECT_TRUE(in.good()) << file;
  std::vector<SplitCase> out;
  std::string line;
  enum { Outside, Input, Want } state = Outside;
  std::vector<std::string> buf;
  SplitCase cur;
  while (std::getline(in, line)) {
    if (state == Outside) {
      // Lines outside a block are passed over, so notes may stand between cases.
      if (line.starts_with(">>> ")) {
        cur = SplitCase{line.substr(4), {}, {}};
        buf.clear();
        state = Input;
      }
    } else if (state == Input) {
      if (line == "<<<") {
        cur.input = join_lines(buf);
        buf.clear();
        state = Want;
      } else {
        buf.push_back(line);
      }
    } else if (line == "---" || line == "===") {
      // "---" stores a statement even when it is empty, while "===" stores one only if lines came
      // before it. So "<<<" followed at once by "===" expects nothing, and "a", "---", "b", "==="
      // expects {"a", "b"}. An expected statement can't itself hold a line that is just "---" or
      // "===".
      if (line == "---" || !buf.empty()) cur.want.push_back(join_lines(buf));
      buf.clear();
      if (line == "===") {
        out.push_back(cur);
        state = Outside;
      }
    } else {
      buf.push_back(line);
    }
  }
  // A case is stored only at its "===", so without this check an unfinished last one would be
  // dropped unnoticed.
  EXPECT_EQ(state, Outside) << file << ": unfinished case";
  return out;
}

// Every statement stands at its span, in order, and the text around the
// spans holds no token of its own beyond delimiters.
void expect_spans_consistent(SqlDialect d, std::string_view text) {
  const auto spans = split_statement_spans(d, text);
  const auto stmts = split_statements(d, text);
  // The loop indexes both lists with one counter, so unequal sizes must end the check here.
  ASSERT_EQ(spans.size(), stmts.size());
  std::size_t end = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // A span may start right where the previous one ended, but not before it.
    ASSERT_GE(spans[i].offset, end);
    // This has to come before the substr below, which throws when the offset lies past the end of
    // the text.
    ASSERT_LE(spans[i].offset + spans[i].length, text.size());
    EXPECT_EQ(text.substr(spans[i].offset, spans[i].length), stmts[i]);
    EXPECT_FALSE(stmts[i].empty());
    end = spans[i].offset + spans[i].length;
  }
}

void run_table(SqlDialect d, const std::string& file) {
  const auto cases = load_cases(file);
  // With no cases the loop would check nothing and the test would pass.
  ASSERT_FALSE(cases.empty());
  for (const SplitCase& c : cases) {
    EXPECT_EQ(split_statements(d, c.input), c.want) << file << ": " << c.name;
    expect_spans_consistent(d, c.input);
  }
}

TEST(SqlSplitTest, MySqlTable) { run_table(SqlDialect::MySql, "split_mysql.txt"); }
TEST(SqlSplitTest, PostgresTable) { run_table(SqlDialect::Postgres, "split_postgres.txt"); }
TEST(SqlSplitTest, TablesUnderATurkishLocale) {
  // Turkish case rules pair "i" with a dotted capital, so keyword matching that followed the
  // locale would miss words such as DELIMITER.
  RZ_UNDER_TURKISH_LOCALE(turkish);
  run_table(SqlDialect::MySql, "split_mysql.txt");
  run_table(SqlDialect::Postgres, "split_postgres.txt");
}

TEST(SqlSplitTest, DelimiterLastsForOneCallOnly) {
  // With "//" as delimiter the semicolon is plain text, so one statement comes back. The second
  // call must cut at ";" again; a delimiter kept from the first would leave its text whole.
  const std::string text = "DELIMITER //\nSELECT 1; SELECT 2//";
  EXPECT_EQ(split_statements(SqlDialect::MySql, text),
            (std::vector<std::string>{"SELECT 1; SELECT 2"}));
  EXPECT_EQ(split_statements(SqlDialect::MySql, "SELECT 1; SELECT 2"),
            (std::vector<std::string>{"SELECT 1", "SELECT 2"}));
}

// Random scripts from fragments that open and close every construct: no
// crash, spans consistent, and the splitter and tokenizer agree that no
// piece is only comments.
TEST(SqlSplitTest, RandomScriptsKeepSpansConsistent) {
  const std::vector<std::string> frags = {"SELECT ", "'",        "\"",
                                          "`",       "\\",       ";",
                                          "--",      "-- ",      "#",
                                          "/*",      "*/",       "/*!",
                                          "$$",      "$a$",      "E'",
                                          "e",       "\n",       " ",
                                          "BEGIN ",  "END ",     "CREATE PROCEDURE ",
                                          "CASE ",   "IF ",      "DELIMITER ",
                                          "//",      "\xc2\xa0", "\xe3\x80\x80",
                                          "\xff",    "x",        "1",
                                          "$1",      ".",        "@"};
  // The fixed seed, and plain remainders instead of a library distribution, give the same scripts
  // on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // From 0 to 23 fragments, so the empty script is tried too.
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) text += frags[rng() % frags.size()];
    for (SqlDialect d : {SqlDialect::MySql, SqlDialect::Postgres}) {
      expect_spans_consistent(d, text);
      // The tokenizer drops comments, so a piece made only of them would give no tokens.
      for (const std::string& s : split_statements(d, text))
        EXPECT_FALSE(tokenize_statement(d, s).empty()) << text;
    }
  }
}

using K = SqlTokenKind;

TEST(SqlTokenizeTest, WordsStringsAndPunctuationOnBothDialects) {
  const std::vector<SqlToken> want = {{K::Word, "SELECT"}, {K::Word, "@@GLOBAL.X"}, {K::Punct, ","},
                                      {K::Word, "T.COL"},  {K::Word, "FROM"},       {K::Word, "T"},
                                      {K::Word, "WHERE"},  {K::Word, "A"},          {K::Punct, "="},
                                      {K::String, "q's"}};
  for (SqlDialect d : {SqlDialect::MySql, SqlDialect::Postgres})
    EXPECT_EQ(tokenize_statement(d, "select @@global.x, t.col from t where a = 'q''s'"), want);
}

TEST(SqlTokenizeTest, DialectRules) {
  struct Case {
    SqlDialect d;
    const char* text;
    std::vector<SqlToken> want;
  };
  const SqlDialect my = SqlDialect::MySql, pg = SqlDialect::Postgres;
  // An "e" that ends a longer word is no string prefix: name'\' is NAME and a plain string. After
  // "t." it is one, so the backslash escapes the quote. Only ASCII letters are upper-cased, hence
  // GRößE, and an unclosed string still gives a token.
  const std::vector<Case> cases = {
      {pg, "\"a\"\"b\"", {{K::QuotedIdent, "a\"b"}}},
      {my, "\"a\\\"b\"", {{K::String, "a\"b"}}},
      {my, "`x``y`", {{K::QuotedIdent, "x`y"}}},
      {pg, "'a\\'", {{K::String, "a\\"}}},
      {pg, "E'a\\'b'", {{K::String, "a'b"}}},
      {pg, "name'\\'", {{K::Word, "NAME"}, {K::String, "\\"}}},
      {pg, "t.e'\\''", {{K::Word, "T."}, {K::String, "'"}}},
      {pg, "$1", {{K::Punct, "$"}, {K::Number, "1"}}},
      {pg, "$f$ x $f$", {{K::String, " x "}}},
      {my, "$1", {{K::Punct, "$"}, {K::Number, "1"}}},
      {my,
       "# c\n-- c\n1.5e3 /* c */ 0x1F 12abc",
       {{K::Number, "1.5e3"}, {K::Number, "0x1F"}, {K::Number, "12abc"}}},
      {my, "1--1", {{K::Number, "1"}, {K::Punct, "-"}, {K::Punct, "-"}, {K::Number, "1"}}},
      {pg, "1--1", {{K::Number, "1"}}},
      {pg, "/* a /* b */ c */ x", {{K::Word, "X"}}},
      {my, "/* a /* b */ c */", {{K::Word, "C"}, {K::Punct, "*"}, {K::Punct, "/"}}},
      {pg, "# x", {{K::Punct, "#"}, {K::Word, "X"}}},
      {pg, "größe", {{K::Word, "GRößE"}}},
      {pg, "'open", {{K::String, "open"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_statement(c.d, c.text), c.want) << c.text;
}

TEST(SqlTokenizeTest, Scanners) {
  EXPECT_EQ(skip_block_comment(SqlDialect::Postgres, "/* /* */ */x", 0), 11u);
  EXPECT_EQ(skip_block_comment(SqlDialect::MySql, "/* /* */ */x", 0), 8u);
  EXPECT_EQ(skip_block_comment(SqlDialect::Postgres, "/*/ x", 0), 5u);
  // The scan starts on the opening quote at 1, passes the escaped one at 4 and ends just past the
  // closing quote at 6.
  const ScanResult q = scan_quoted("x'a\\'b'c", 1, '\'', true);
  EXPECT_EQ(q.end, 7u);
  EXPECT_EQ(q.content, "a'b");
  const auto dq = scan_dollar_quoted("$t$ $ $t$;", 0);
  ASSERT_TRUE(dq.has_value());
  EXPECT_EQ(dq->end, 9u);
  EXPECT_EQ(dq->content, " $ ");
  // A tag can't begin with a digit, and one without its second "$" opens nothing.
  EXPECT_FALSE(scan_dollar_quoted("$1$", 0).has_value());
  EXPECT_FALSE(scan_dollar_quoted("$ab", 0).has_value());
}

}  // namespace
}  // namespace rz::sql
