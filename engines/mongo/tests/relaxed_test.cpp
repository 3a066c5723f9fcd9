// The relaxed JSON reader: a table of texts with the tree each gives (in a
// compact rendering) or the exact error message, then the cursor as a
// statement parser drives it, the nesting bound and the quoted form.
#include "engines/mongo/relaxed.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "base/json.h"

namespace rz {
namespace {

// Integers bare, doubles as d:shortest, strings as JSON strings, regexes
// as /pattern/flags, calls as Name(args), object keys as JSON strings.
std::string render(const RelaxedValue& v) {
  using K = RelaxedValue::Kind;
  // Arrays, calls and objects recurse into their children, so the stack used here grows with the
  // depth of the tree. The trees come from the parser, which stops at kMaxRelaxedDepth levels.
  switch (v.kind) {
    case K::Null:
      return "null";
    case K::Undefined:
      return "undefined";
    case K::Boolean:
      return v.boolean ? "true" : "false";
    case K::Integer:
      return std::to_string(v.integer);
    case K::Double: {
      // The special doubles get fixed spellings before to_chars is asked. The sign of a NaN is
      // dropped, so its rows compare equal whatever its bits are.
      if (std::isnan(v.number)) return "d:nan";
      if (std::isinf(v.number)) return v.number < 0 ? "d:-inf" : "d:inf";
      char buf[64];
      // With no precision given, to_chars writes the shortest text that reads back as the same
      // double, so 4.9e-324 becomes 5e-324. That takes at most 24 characters, well within buf.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.number);
      // The prefix keeps a double apart from an integer of the same value: the text 5. gives d:5,
      // and 1e3 gives d:1000 where 1_000 gives 1000.
      return "d:" + std::string(buf, end);
    }
    case K::String:
      return Json(v.text).dump();
    case K::Regex:
      // The pattern goes out raw, so the row for a\/b also proves that the reader keeps the
      // backslash in front of the slash.
      return "/" + v.text + "/" + v.flags;
    case K::Array:
    case K::Call: {
      // A call has its name in text and its arguments in items, which lets it share the loop with
      // arrays. A bare MinKey is a call with no arguments and comes out as MinKey().
      std::string out = v.kind == K::Call ? v.text + "(" : "[";
      for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + render(v.items[i]);
      return out + (v.kind == K::Call ? ")" : "]");
    }
    case K::Object: {
      std::string out = "{";
      // Members are pairs in stored order, not a map, so {a: 1, a: 2} shows both entries and a
      // reader that merged repeated keys would fail its row.
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        out += (i ? "," : "") + Json(v.members[i].first).dump() + ":" + render(v.members[i].second);
      }
      return out + "}";
    }
  }
  return "?";
}

// One row of the table. Renderings start with a letter, digit, minus, quote, slash or bracket, so
// a leading exclamation mark is enough to tell an error from a value.
struct Case {
  std::string text;
  std::string want;  // a rendering, or "!" followed by the error message
};

// Error positions count from 1 and columns count characters, not bytes: in {名前 1} the 1 is at
// column 5. Only a line feed starts a new line, so a lone carriage return takes up a column. The
// hex number errors carry no position. An integer that does not fit 64 bits signed becomes a
// double, as 9223372036854775808 shows, but a hex one is an error. Numeric keys are rewritten from
// their value, so 2.50 becomes "2.5" and 0x10 becomes "16".
const Case kValues[] = {
    // Shapes, comments, trailing commas, repeated keys.
    {"{a:1}", R"({"a":1})"},
    {"[1, 2, ] // done", "[1,2]"},
    {"{a: 1, a: 2}", R"({"a":1,"a":2})"},
    {"{}", "{}"},
    {"[]", "[]"},
    {"{a: 1,}", R"({"a":1})"},
    {"/*/ still a comment */ 1", "1"},
    {"// first\n  5", "5"},
    {"\u3000\u00a0\t7\u2028", "7"},
    {"{$match: {a.b.c: 1, _id: 2, .x: 3}}", R"({"$match":{"a.b.c":1,"_id":2,".x":3}})"},
    {"{名前: 'x', é: 1}", R"({"名前":"x","é":1})"},
    {"{1: \"x\", 2.50: \"y\", -1: \"z\", 1e2: 0, 0x10: 0, -Infinity: 0}",
     R"({"1":"x","2.5":"y","-1":"z","100":0,"16":0,"-inf":0})"},
    {"{'q k': 1, \"\"\"t\"\"\": 2}", R"({"q k":1,"t":2})"},
    // Numbers.
    {"1_000", "1000"},
    {"1e3", "d:1000"},
    {"-0", "0"},
    {"-0.0", "d:-0"},
    {".5", "d:0.5"},
    {"5.", "d:5"},
    {"-5.e1", "d:-50"},
    {"+7", "7"},
    {"-0x10", "-16"},
    {"0x7FFFFFFFFFFFFFFF", "9223372036854775807"},
    {"9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"9223372036854775808", "d:9223372036854775808"},
    {"1e400", "d:inf"},
    {"-1e400", "d:-inf"},
    {"1e-400", "d:0"},
    {"4.9e-324", "d:5e-324"},
    {"2E+3", "d:2000"},
    {"-Infinity", "d:-inf"},
    {"+Infinity", "d:inf"},
    {"[NaN, Infinity, undefined, null, true, false]", "[d:nan,d:inf,undefined,null,true,false]"},
    // Strings and escapes.
    {R"('it\'s')", R"("it's")"},
    {"`back`", R"("back")"},
    {R"("\x41\u0042\u{43}")", R"("ABC")"},
    {R"("\x+4")", R"("\u0004")"},
    {R"("\uD83D\uDE00")", R"("😀")"},
    {R"("\u{1F600}")", R"("😀")"},
    {R"("\uD800x")", R"("�x")"},
    {R"("\uDC00")", R"("�")"},
    {R"("\u{110000}")", R"("�")"},
    {R"("\q\/\\\`")", R"("q/\\`")"},
    {R"("\0\b\f\n\r\t\v")", R"("\u0000\b\f\n\r\t\u000b")"},
    {"\"a\\\nb\"", R"("ab")"},
    {"\"a\\\r\nb\"", R"("a\r\nb")"},
    {"'two\nlines'", R"("two\nlines")"},
    {R"("""a "quoted" word""")", R"("a \"quoted\" word")"},
    {R"("""no \n escape""")", R"("no \\n escape")"},
    {"\"\"", R"("")"},
    {"\"\xff\"", R"("�")"},
    // Regular expressions.
    {"/a[/]b/gi", "/a[/]b/gi"},
    {R"(/a\/b/)", R"(/a\/b/)"},
    {"/^ab+c/i", "/^ab+c/i"},
    // Calls and keywords.
    {"new Date()", "Date()"},
    {"Date()", "Date()"},
    {"new /* c */ Date ( )", "Date()"},
    {"new true", "true"},
    {"MinKey", "MinKey()"},
    {"[MaxKey, 1]", "[MaxKey(),1]"},
    {"ObjectId(\"abc\", 1,)", R"(ObjectId("abc",1))"},
    {"ISODate('2024-01-01')", R"(ISODate("2024-01-01"))"},

    // Errors, with the position of each.
    {"{a: 1} x", "!unexpected trailing input at line 1, column 8"},
    {"12abc", "!unexpected trailing input at line 1, column 3"},
    {"true(1)", "!unexpected trailing input at line 1, column 5"},
    {"", "!expected a value but the input ended at line 1, column 1"},
    {"/* unterminated", "!expected a value but the input ended at line 1, column 16"},
    {"[1,,2]", "!unexpected character ',' at line 1, column 4"},
    {"[1, §]", "!unexpected character '§' at line 1, column 5"},
    {"Foo", "!unknown identifier 'Foo' (quote strings) at line 1, column 4"},
    {"[Foo  ]", "!unknown identifier 'Foo' (quote strings) at line 1, column 7"},
    {"new  1", "!expected a constructor after 'new' at line 1, column 6"},
    {"{+1: 0}", "!expected a key but found '+' at line 1, column 2"},
    {"{", "!expected a key at line 1, column 2"},
    {"[1 2]", "!expected ']' but found '2' at line 1, column 4"},
    {"{\n  a 1}", "!expected ':' but found '1' at line 2, column 5"},
    {"{名前 1}", "!expected ':' but found '1' at line 1, column 5"},
    {"[1\r2]", "!expected ']' but found '2' at line 1, column 4"},
    {"[1,\r\n 2 3]", "!expected ']' but found '3' at line 2, column 4"},
    {"[1", "!expected ']' but the input ended at line 1, column 3"},
    {"f(1", "!expected ')' but the input ended at line 1, column 4"},
    {"\"abc", "!unterminated string at line 1, column 5"},
    {"'ab\\", "!unterminated string at line 1, column 5"},
    {"\"\"\"abc\"\"", "!unterminated \"\"\" string at line 1, column 9"},
    {R"("\xZZ")", R"(!bad \x escape at line 1, column 6)"},
    {R"("\x4")", R"(!bad \x escape at line 1, column 6)"},
    {R"("\u{}")", R"(!bad \u escape at line 1, column 6)"},
    {R"("\u{FFFFFFFFF}")", R"(!bad \u escape at line 1, column 15)"},
    {R"("\u12")", R"(!bad \u escape at line 1, column 7)"},
    {"/ab\n", "!unterminated regex at line 2, column 1"},
    {"/ab", "!unterminated regex at line 1, column 4"},
    {"-Inf", "!bad number at line 1, column 5"},
    {"1.2.3", "!bad number \"1.2.3\" at line 1, column 1"},
    {"-", "!bad number \"-\" at line 1, column 1"},
    {"-NaN", "!bad number \"-\" at line 1, column 1"},
    {"[1, 1e]", "!bad number \"1e\" at line 1, column 5"},
    {"0x", "!bad hex number"},
    {"0x8000000000000000", "!bad hex number"},
    {"{a: 0xg}", "!bad hex number"},
};

TEST(RelaxedReader, ValuesAndErrors) {
  // A row that succeeds where it should fail, or the reverse, ends the whole test through ASSERT,
  // and the rows after it do not run. A wrong tree or message is only an EXPECT, and the loop goes
  // on.
  for (const auto& c : kValues) {
    auto r = parse_relaxed(c.text);
    if (c.want.starts_with("!")) {
      // The streamed text is evaluated only when the assertion fails, which is when r holds a
      // value, so *r is valid there. The next line needs the error and relies on this check.
      ASSERT_FALSE(r) << c.text << " gave " << render(*r);
      // substr(1) drops the exclamation mark. The whole error object is compared, not just its
      // message.
      EXPECT_EQ(r.error(), EngineError::parse(c.want.substr(1))) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(render(*r), c.want) << c.text;
    }
  }
}

// The statement parser reads its own syntax between values with the
// cursor's operations.
TEST(RelaxedReader, CursorOperations) {
  // Each call starts where the one before it stopped, so the order of these lines is part of the
  // test, and a line added in between shifts every position checked later.
  RelaxedParser p("db . users.find( {a: 1} /* c */, [2] )\n  .x");
  EXPECT_EQ(p.identifier(), "db");
  EXPECT_TRUE(p.expect('.'));
  EXPECT_EQ(p.identifier(), "users");
  EXPECT_TRUE(p.eat('.'));
  EXPECT_EQ(p.identifier(), "find");
  // A failed eat consumes nothing: the opening parenthesis is still there for the expect that
  // follows.
  EXPECT_FALSE(p.eat(')'));
  EXPECT_TRUE(p.expect('('));
  auto first = p.value();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(render(*first), R"({"a":1})");
  EXPECT_EQ(p.pos(), 23u);  // right after the value, blanks unread
  // The blank and the comment that value() left unread are skipped here, before the comma is
  // matched.
  EXPECT_TRUE(p.eat(','));
  EXPECT_EQ(render(*p.value()), "[2]");
  EXPECT_TRUE(p.expect(')'));
  p.skip_blank();
  EXPECT_EQ(p.line_col(), (LineCol{2, 3}));
  auto wrong = p.expect(';');
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), EngineError::parse("expected ';' but found '.' at line 2, column 3"));
  // The failed expect did not move the cursor, so a caller's own message gets the same position.
  EXPECT_EQ(p.error_at("custom").message, "custom at line 2, column 3");

  // No name: the position stays after the blanks.
  RelaxedParser digits("  1x");
  EXPECT_EQ(digits.identifier(), std::nullopt);
  EXPECT_EQ(digits.pos(), 2u);
  // The number ends at the first character that cannot belong to it. The x stays unread, which is
  // how 12abc comes to be reported as trailing input at column 3.
  auto n = digits.number();
  ASSERT_TRUE(n);
  EXPECT_EQ(render(*n), "1");
  EXPECT_EQ(digits.peek(), U'x');

  // A bad number leaves the position at its start.
  RelaxedParser bad("[1.2.3]");
  EXPECT_TRUE(bad.expect('['));
  // All of 1.2.3 is taken as one number and refused, rather than read as 1.2 with a rest. The
  // cursor goes back to index 1, just after the bracket.
  EXPECT_FALSE(bad.number());
  EXPECT_EQ(bad.pos(), 1u);

  // true(1) reads true and leaves the parenthesis; a bare MinKey takes the
  // blanks behind it.
  RelaxedParser kw("true(1)");
  EXPECT_EQ(render(*kw.value()), "true");
  EXPECT_EQ(kw.pos(), 4u);
  RelaxedParser mk("MinKey  ,");
  EXPECT_EQ(render(*mk.value()), "MinKey()");
  // Six letters and two blanks: index 8 is the comma.
  EXPECT_EQ(mk.pos(), 8u);

  // A malformed escape at the very end may leave the position past the
  // text; it still counts as the end.
  RelaxedParser tail("'\\u{12");
  auto s = tail.string();
  ASSERT_FALSE(s);
  EXPECT_TRUE(tail.at_end());
  // The text has six characters, so the end is column 7. The reported column stops there even if
  // the raw position went further.
  EXPECT_EQ(tail.line_col(), (LineCol{1, 7}));
}

TEST(RelaxedReader, NestingIsBounded) {
  // Builds depth openers, a 1 and depth closers: depth 2 with "{a:" and "}" gives {a:{a:1}}.
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly the limit is still accepted. Arrays, objects and calls are tried apart because each
  // kind has to count its own levels.
  EXPECT_TRUE(parse_relaxed(nested(kMaxRelaxedDepth, "[", "]")));
  EXPECT_TRUE(parse_relaxed(nested(kMaxRelaxedDepth, "{a:", "}")));
  EXPECT_TRUE(parse_relaxed(nested(kMaxRelaxedDepth, "f(", ")")));

  auto deep = parse_relaxed(nested(kMaxRelaxedDepth + 1, "[", "]"));
  ASSERT_FALSE(deep);
  // The error points at the opener that goes too deep, here the 129th bracket. The 128 is spelled
  // out in the text, so a change of kMaxRelaxedDepth has to be made in these messages too.
  EXPECT_EQ(deep.error(),
            EngineError::parse("nesting deeper than 128 levels at line 1, column 129"));
  auto calls = parse_relaxed(nested(kMaxRelaxedDepth + 1, "f(", ")"));
  ASSERT_FALSE(calls);
  // Each f( is two characters wide, so the 129th parenthesis is at column 2 * 129 = 258.
  EXPECT_EQ(calls.error(),
            EngineError::parse("nesting deeper than 128 levels at line 1, column 258"));
  // Far deeper text, mixed, unclosed: an error, not a stack overflow.
  auto hostile = parse_relaxed(std::string(1'000'000, '[') + std::string(1'000'000, '{'));
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().kind, EngineErrorKind::Parse);
}

TEST(RelaxedReader, SizeIsBounded) {
  // Two quotes and the limit less two letters make a text of exactly kMaxRelaxedTextBytes bytes,
  // the longest one accepted.
  const std::string at_limit = "'" + std::string(kMaxRelaxedTextBytes - 2, 'x') + "'";
  auto fits = parse_relaxed(at_limit);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->text.size(), kMaxRelaxedTextBytes - 2);
  // One blank more is refused although it adds nothing to the value: the bound is on the raw
  // input, and the error points at its start.
  auto over = parse_relaxed(at_limit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            EngineError::parse("input longer than 16777216 bytes at line 1, column 1"));
}

TEST(RelaxedReader, QuotedForm) {
  EXPECT_EQ(quoted_form("a\"b\\c"), R"("a\"b\\c")");
  // The length is given because the string holds a NUL, at which the constructor from a plain
  // literal would stop.
  EXPECT_EQ(quoted_form(std::string("\t\r\n\0", 4)), R"("\t\r\n\0")");
  EXPECT_EQ(quoted_form("\x01\x7f"), R"("\u{1}\u{7f}")");
  // Combining marks and invisible separators are written as codes; other
  // characters stand as they are.
  EXPECT_EQ(quoted_form("e\u0301 \u2028\u00a0é名"), "\"e\\u{301} \\u{2028}\\u{a0}é名\"");
}

}  // namespace
}  // namespace rz
