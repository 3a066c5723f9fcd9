// Cells and values: the cell rules, driver row conversion, readers, the
// small text functions and the QueryResult JSON writer.
#include "engines/cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "engines/mysql/mysql_cells.h"
#include "engines/postgres/pg_cells.h"
#include "engines/redis/cli.h"
#include "engines/redis/keys.h"
#include "engines/redis/redis_cells.h"
#include "engines/redis/redis_engine.h"
#include "engines/redis/reply.h"
#include "engines/relaxed.h"
#include "engines/relaxed_json.h"
#include "engines/result_json.h"
#include "engines/sql/classify.h"

namespace rz {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(CellsTest, IntegerTextFollowsTheSafeIntegerRule) {
  // The limit is 2^53 - 1, the largest integer up to which a double holds each integer exactly.
  // 9007199254740991 stays a bare number, and one more turns it into a quoted string, the same on
  // the negative side. Text that reads as an integer is normalised (+42, 007, -0), while text that
  // does not, such as 1e3 or a doubled sign, comes back unchanged as a string.
  const std::pair<const char*, const char*> cases[] = {
      {"9007199254740991", "9007199254740991"},
      {"9007199254740992", "\"9007199254740992\""},
      {"-9007199254740991", "-9007199254740991"},
      {"-9007199254740992", "\"-9007199254740992\""},
      {"18446744073709551615", "\"18446744073709551615\""},
      {"+42", "42"},
      {"007", "7"},
      {"-0", "0"},
      {"1e3", "\"1e3\""},
      {"12abc", "\"12abc\""},
      {"18446744073709551616", "\"18446744073709551616\""},
      {"", "\"\""},
      {"+-1", "\"+-1\""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(int_text_to_json(in), J(want)) << in;
  // The value is 2^53, one past the limit, so it comes back as a string although the argument was
  // already a number.
  EXPECT_EQ(u64_cell(9007199254740992ull), Json("9007199254740992"));
  EXPECT_EQ(u64_cell(5), Json(5));
}

TEST(CellsTest, FloatsKeepNonFiniteAndUnreadableTextAsWritten) {
  EXPECT_EQ(float_text_cell("1.5"), Json(1.5));
  EXPECT_EQ(float_text_cell("-2e3"), Json(-2000.0));
  // JSON has no NaN or infinity, so these stay strings in the spelling they came in. 1e400 is too
  // large for a double and must keep its digits rather than turn into an infinity.
  for (const char* s : {"NaN", "Infinity", "-inf", "1e400", "abc", ""}) {
    EXPECT_EQ(float_text_cell(s), Json(s)) << s;
  }
  // A double brings no text of its own, so the spelling is fixed here: NaN, inf and -inf.
  EXPECT_EQ(double_cell(std::nan("")), Json("NaN"));
  EXPECT_EQ(double_cell(INFINITY), Json("inf"));
  EXPECT_EQ(double_cell(-INFINITY), Json("-inf"));
}

TEST(CellsTest, BytesAreTextOnlyWhenPrintableUtf8) {
  EXPECT_EQ(bytes_cell("hello"), Json("hello"));
  EXPECT_EQ(bytes_cell("a\tb\nc\r"), Json("a\tb\nc\r"));
  EXPECT_EQ(bytes_cell(""), Json(""));
  EXPECT_EQ(bytes_cell("caf\xC3\xA9"), Json("caf\xC3\xA9"));
  // The length is given because a view made from the bare literal would stop at the NUL and be
  // empty, which is the text case above.
  EXPECT_EQ(bytes_cell(std::string_view("\0", 1)), J(R"({"$hex":"00"})"));
  // C3 opens a two-byte sequence, but 28 is not a continuation byte, so the value is ill-formed
  // and goes out as hex.
  EXPECT_EQ(bytes_cell("\xC3\x28"), J(R"({"$hex":"c328"})"));
  // These bytes are well-formed UTF-8, yet a replacement character sends the whole value to hex,
  // the plain x in front of it included.
  EXPECT_EQ(bytes_cell("x\xEF\xBF\xBD"), J(R"({"$hex":"78efbfbd"})"));  // U+FFFD
  EXPECT_EQ(bytes_cell("\xC2\x85"), J(R"({"$hex":"c285"})"));           // U+0085 control
  // DEL is ASCII but not printable. Tab, newline and carriage return are the control characters
  // shown above to stay text.
  EXPECT_EQ(bytes_cell("\x7F"), J(R"({"$hex":"7f"})"));
}

TEST(CellsTest, JsonSafeNumber) {
  // 2^53 + 1 has no exact double, so a reader that keeps numbers as doubles would round it. The
  // string keeps the last digit.
  EXPECT_EQ(json_safe_number(Json(9007199254740993ull)), Json("9007199254740993"));
  EXPECT_EQ(json_safe_number(Json(-9007199254740993ll)), Json("-9007199254740993"));
  EXPECT_EQ(json_safe_number(Json(2.5)), Json(2.5));
  // An object is not nested in the cell: it becomes a string holding its JSON text. Null stays
  // null.
  EXPECT_EQ(json_safe_number(J(R"({"a":[1]})")), Json(R"({"a":[1]})"));
  EXPECT_EQ(json_safe_number(Json(nullptr)), Json(nullptr));
}

TEST(CellsTest, PostgresRows) {
  // Each field is a name, a type number and a type name. The name matters where the number is not
  // a known one: 88888 shows as mood, while 99999 has an empty name and shows as a question mark.
  const PgField fields[] = {{"b", 16, {}},     {"bin", 17, {}},  {"i8", 20, {}},
                            {"f", 701, {}},    {"n", 1700, {}},  {"j", 3802, {}},
                            {"arr", 1007, {}}, {"u", 99999, {}}, {"e", 88888, "mood"}};
  auto cols = pg_columns(fields);
  std::vector<std::string> names;
  for (auto& c : cols) names.push_back(c.type_name);
  EXPECT_EQ(names, (std::vector<std::string>{"BOOL", "BYTEA", "INT8", "FLOAT8", "NUMERIC", "JSONB",
                                             "INT4[]", "?", "mood"}));
  // The quotes are part of the name: they keep the one-byte "char" type apart from the ordinary
  // CHAR, whose array type is 1014.
  EXPECT_EQ(pg_type_name(18), "\"CHAR\"");
  EXPECT_EQ(pg_type_name(1014), "CHAR[]");

  // The col member is an index into fields, and want is JSON text that goes through J, so a string
  // cell needs its own quotes inside the literal.
  struct Case {
    std::size_t col;
    RawValue v;
    const char* want;
  };
  // The column type decides the form. BYTEA is hex even when the bytes are readable, with the
  // digits in lower case, and hex text that does not decode gives an empty $hex. NUMERIC stays a
  // string so no digit is lost, and JSONB and arrays stay strings of the server's text. Ill-formed
  // UTF-8 in a text-like column gives hex of the whole cell.
  const Case cases[] = {
      {0, RawValue::of("t"), "true"},
      {0, RawValue::of("f"), "false"},
      {0, RawValue::of("x"), "\"x\""},
      {1, RawValue::of("\\x48656c6c6f"), R"({"$hex":"48656c6c6f"})"},
      {1, RawValue::of("\\xABCD"), R"({"$hex":"abcd"})"},
      {1, RawValue::of("\\xabc"), R"({"$hex":""})"},
      {1, RawValue::of("\\xzz"), R"({"$hex":""})"},
      {2, RawValue::of("9223372036854775807"), "\"9223372036854775807\""},
      {2, RawValue::of("12"), "12"},
      {2, RawValue::of("+42"), "42"},
      {2, RawValue::of("-007"), "-7"},
      {2, RawValue::of("18446744073709551615"), "\"18446744073709551615\""},
      // The digits go as they are only in the form the server prints.
      {2, RawValue::of("0"), "0"},
      {2, RawValue::of("-0"), "0"},
      {2, RawValue::of("-42"), "-42"},
      {2, RawValue::of("00"), "0"},
      {2, RawValue::of("999999999999999"), "999999999999999"},
      {2, RawValue::of("-9007199254740991"), "-9007199254740991"},
      {2, RawValue::of("9007199254740992"), "\"9007199254740992\""},
      {2, RawValue::of("12a"), "\"12a\""},
      {2, RawValue::of("-"), "\"-\""},
      {2, RawValue::of(""), "\"\""},
      {3, RawValue::of("NaN"), "\"NaN\""},
      {3, RawValue::of("0.25"), "0.25"},
      {4, RawValue::of("123456789012345678901234.5"), "\"123456789012345678901234.5\""},
      {4, RawValue::of("q\" b\\ n\n c\x01 \xC3\xA9"), R"("q\" b\\ n\n c\u0001 \u00e9")"},
      {4, RawValue::of("bad \xC3"), R"({"$hex":"62616420c3"})"},
      // Text is copied eight bytes at a time while it needs no escape: a
      // byte to escape at either end of a word, or in the bytes after the
      // last whole word, writes the cell again, escaped.
      {4, RawValue::of("abcdefgh"), R"("abcdefgh")"},
      {4, RawValue::of("abcdefg\""), R"("abcdefg\"")"},
      {4, RawValue::of("\\bcdefghijklmnop"), R"("\\bcdefghijklmnop")"},
      {4, RawValue::of("abcdefghijklmno\t"), R"("abcdefghijklmno\t")"},
      {4, RawValue::of("abcdefgh\x7f\x1f"), "\"abcdefgh\x7f\\u001f\""},
      {4, RawValue::of("abcdefghij\xC3\xA9"), R"("abcdefghij\u00e9")"},
      {4, RawValue::of("abcdefghij\xC3"), R"({"$hex":"6162636465666768696ac3"})"},
      {4, RawValue::of(""), R"("")"},
      {5, RawValue::of(R"({"a":1})"), R"("{\"a\":1}")"},
      {6, RawValue::of("{1,2}"), "\"{1,2}\""},
      {7, RawValue::of("\xff\xfe"), R"({"$hex":"fffe"})"},
      {7, RawValue::of("\x01\x02", true), R"({"$hex":"0102"})"},
      {8, RawValue::null(), "null"},
  };
  // The plan is built once from the columns and serves each row of the loop, so it must not keep
  // anything from one row to the next.
  const PgRowPlan plan(cols);
  for (const auto& c : cases) {
    // The other columns are null, so a failure points at the one column under test.
    std::vector<RawValue> row(cols.size(), RawValue::null());
    row[c.col] = c.v;
    auto cells = pg_row_cells(cols, row);
    ASSERT_EQ(cells.size(), cols.size());
    EXPECT_EQ(cells[c.col], J(c.want)) << c.col << " " << c.v.bytes();
    // Written straight to text as rows arrive, the row is the same cells.
    ResultRows text;
    pg_row_cells(plan, row, text);
    // This compares bytes, where the check on the value above would let a different spelling of
    // the same JSON pass.
    EXPECT_EQ(text.row_text(0), to_text(Json(cells))) << c.col << " " << c.v.bytes();
  }
  // A row shorter than the columns gives null for the missing ones.
  std::vector<RawValue> short_row = {RawValue::of("t")};
  auto cells = pg_row_cells(cols, short_row);
  EXPECT_EQ(cells.size(), cols.size());
  EXPECT_TRUE(cells.back().is_null());
}

TEST(CellsTest, MySqlTypeNames) {
  struct Case {
    std::uint8_t type;
    std::uint32_t flags;
    std::uint64_t len;
    const char* want;
  };
  // The type number alone does not settle the name. Flag 0x80 turns VARCHAR, TEXT and CHAR into
  // VARBINARY, BLOB and BINARY, 0x20 goes with UNSIGNED, and 0x100 makes type 254 an ENUM. Type 1
  // with length 1 is BOOLEAN.
  const Case cases[] = {{1, 0, 1, "BOOLEAN"},
                        {1, 0x20, 3, "TINYINT UNSIGNED"},
                        {8, 0x20, 20, "BIGINT UNSIGNED"},
                        {246, 0, 10, "DECIMAL"},
                        {253, 0x80, 10, "VARBINARY"},
                        {253, 0, 10, "VARCHAR"},
                        {252, 0x80, 0, "BLOB"},
                        {252, 0, 0, "TEXT"},
                        {254, 0x100, 0, "ENUM"},
                        {254, 0x80, 0, "BINARY"},
                        {254, 0, 0, "CHAR"},
                        {255, 0, 0, "GEOMETRY"}};
  for (const auto& c : cases) EXPECT_EQ(mysql_type_name(c.type, c.flags, c.len), c.want);
}

TEST(CellsTest, MySqlRows) {
  // The members are name, type, flags and length, and the last three are what mysql_type_name
  // takes above.
  const MySqlField fields[] = {{"flag", 1, 0, 1},      {"bit", 16, 0, 1},  {"big", 8, 0x20, 20},
                               {"dec", 246, 0, 10},    {"js", 245, 0, 0},  {"dt", 12, 0, 19},
                               {"blob", 252, 0x80, 0}, {"geo", 255, 0, 0}, {"txt", 252, 0, 0},
                               {"f", 5, 0, 22}};
  MySqlRowPlan plan(fields);
  struct Case {
    std::size_t col;
    RawValue v;
    const char* want;
  };
  // BIT bytes become a number while they fit in 64 bits; nine bytes do not and give hex. A zero
  // date sent as text is kept, but four zero bytes in the date column give null. A blob is text
  // when printable, whereas geometry is hex even for "ab". Ill-formed UTF-8 in a TEXT column is
  // repaired with U+FFFD, unlike the PostgreSQL rows, which give hex.
  const Case cases[] = {
      {0, RawValue::of("1"), "1"},
      {1, RawValue::of("\x01"), "1"},
      {1, RawValue::of(std::string_view("\x01\x00\x00\x00\x00\x00\x00\x00\x01", 9)),
       R"({"$hex":"010000000000000001"})"},
      {2, RawValue::of("18446744073709551615"), "\"18446744073709551615\""},
      {3, RawValue::of("10.50"), "\"10.50\""},
      {4, RawValue::of(R"({"k":[1,2]})"), R"("{\"k\":[1,2]}")"},
      {5, RawValue::of("0000-00-00 00:00:00"), "\"0000-00-00 00:00:00\""},
      {5, RawValue::of(std::string_view("\0\0\0\0", 4)), "null"},
      {6, RawValue::of("plain"), "\"plain\""},
      {6, RawValue::of("\x89PNG"), R"({"$hex":"89504e47"})"},
      {7, RawValue::of("ab"), R"({"$hex":"6162"})"},
      {8, RawValue::of("bad \xC3"), "\"bad \xEF\xBF\xBD\""},
      {8, RawValue::of("t\tq\"\x1f"), R"("t\tq\"\u001f")"},
      {2, RawValue::of("9007199254740991"), "9007199254740991"},
      {6, RawValue::of("a\x01"), R"({"$hex":"6101"})"},
      {9, RawValue::of("-1.25"), "-1.25"},
  };
  // The same vector is handed to each call, so the size check in the loop also proves that cells
  // of the previous row are replaced and not added to.
  std::vector<Json> out;
  for (const auto& c : cases) {
    std::vector<RawValue> row(std::size(fields), RawValue::null());
    row[c.col] = c.v;
    mysql_row_cells(plan, row, out);
    // This stops the test before out is indexed, since a short row would make the next line read
    // past the end.
    ASSERT_EQ(out.size(), std::size(fields));
    EXPECT_EQ(out[c.col], J(c.want)) << c.col;
    ResultRows text;
    mysql_row_cells(plan, row, text);
    EXPECT_EQ(text.row_text(0), to_text(Json(out))) << c.col;
  }
}

TEST(CellsTest, RedisReplies) {
  EXPECT_EQ(resp_cell(RespReply::integer_reply(9007199254740993)), Json("9007199254740993"));
  EXPECT_EQ(resp_cell(RespReply::error("ERR x")), Json("(error) ERR x"));
  EXPECT_EQ(resp_cell(RespReply::nil_bulk()), Json(nullptr));
  EXPECT_EQ(resp_cell(RespReply::double_reply(INFINITY)), Json("inf"));
  EXPECT_EQ(resp_cell(RespReply::simple("OK")), Json("OK"));
  EXPECT_EQ(resp_cell(RespReply::boolean_reply(true)), Json(true));
  // A nested reply becomes one string in the numbered style of the Redis command line, with one
  // item per line.
  EXPECT_EQ(resp_cell(RespReply::array({RespReply::bulk("a"), RespReply::integer_reply(2)})),
            Json("1) \"a\"\n2) (integer) 2"));
  EXPECT_EQ(resp_as_text(RespReply::double_reply(3.0)), "3");
  EXPECT_EQ(resp_as_text(RespReply::double_reply(0.1)), "0.1");
  // Doubles are written out in full digits with no exponent, and 3.0 above loses its fraction.
  EXPECT_EQ(resp_as_text(RespReply::double_reply(1e21)), "1000000000000000000000");
  EXPECT_EQ(resp_as_text(RespReply::integer_reply(-4)), "-4");
  // The result is an optional, so these lines check that there is no text at all. Nil, error and
  // boolean replies have none.
  EXPECT_FALSE(resp_as_text(RespReply::nil_bulk()));
  EXPECT_FALSE(resp_as_text(RespReply::error("x")));
  EXPECT_FALSE(resp_as_text(RespReply::boolean_reply(true)));
}

TEST(CellsTest, Readers) {
  // Strings are read more leniently than numbers: blanks and a plus sign are accepted, a fraction
  // is cut off, "-5" becomes 0 and a value too large becomes the 64-bit maximum. A negative number
  // gives nothing, even -0.5, which is not cut to 0.
  const std::pair<Json, std::optional<std::uint64_t>> u64_cases[] = {
      {Json(" 42 "), 42u},
      {Json("-5"), 0u},
      {Json("3.9"), 3u},
      {Json("abc"), std::nullopt},
      {Json(-1), std::nullopt},
      {Json(7u), 7u},
      {Json(2.5), 2u},
      {Json(-0.5), std::nullopt},
      {Json("99999999999999999999"), std::numeric_limits<std::uint64_t>::max()},
      {Json("+8"), 8u},
      {Json(nullptr), std::nullopt},
      {Json(true), std::nullopt},
  };
  for (const auto& [cell, want] : u64_cases) EXPECT_EQ(cell_as_u64(cell), want) << cell.dump();

  // The accepted words are matched by spelling, so yes and YES count but Yes does not. A nonzero
  // integer such as 2 is true, while the floating 1.0 is false, as is the largest unsigned value,
  // which lies beyond the signed 64-bit range.
  const std::pair<Json, bool> bool_cases[] = {
      {Json("yes"), true},    {Json("YES"), true},
      {Json("Yes"), false},   {Json("True"), false},
      {Json("t"), true},      {Json("on"), true},
      {Json(2), true},        {Json(1.0), false},
      {Json(0), false},       {Json(std::numeric_limits<std::uint64_t>::max()), false},
      {Json(nullptr), false}, {Json(true), true},
  };
  for (const auto& [cell, want] : bool_cases) EXPECT_EQ(cell_as_bool(cell), want) << cell.dump();

  EXPECT_FALSE(cell_text(Json(nullptr)));
  EXPECT_EQ(cell_text(Json(false)), "false");
  // The fraction is kept here, unlike in resp_as_text, which gives 3 for 3.0.
  EXPECT_EQ(cell_text(Json(1.0)), "1.0");
  EXPECT_EQ(cell_text(J(R"({"a":1})")), R"({"a":1})");
}

TEST(CellsTest, RelaxedToJson) {
  RelaxedValue obj;
  obj.kind = RelaxedValue::Kind::Object;
  RelaxedValue one, two, re;
  one.kind = two.kind = RelaxedValue::Kind::Integer;
  one.integer = 1;
  two.integer = 2;
  re.kind = RelaxedValue::Kind::Regex;
  re.text = "ab+c";
  re.flags = "i";
  // The key a appears twice and the later value wins, so the result holds 2. The regex keeps only
  // its pattern, and the flag i is dropped.
  obj.members = {{"a", one}, {"r", re}, {"a", two}};
  EXPECT_EQ(to_text(*relaxed_to_json(obj)), R"({"a":2,"r":"ab+c"})");

  RelaxedValue call;
  call.kind = RelaxedValue::Kind::Call;
  call.text = "ObjectId";
  RelaxedValue arr;
  arr.kind = RelaxedValue::Kind::Array;
  // The call comes after a valid item, which shows that one bad element fails the whole array and
  // no partial result is returned.
  arr.items = {one, call};
  auto r = relaxed_to_json(arr);
  // Stops here on success, because error() below may only be read when the conversion failed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "parse error: ObjectId() is not valid in a JSON body");
  RelaxedValue nan;
  nan.kind = RelaxedValue::Kind::Double;
  nan.number = std::nan("");
  EXPECT_EQ(relaxed_to_json(nan).error().message, "NaN / Infinity are not JSON");
}

TEST(CellsTest, SmallTextFunctions) {
  using V = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(parse_version("8.0.34-log"), V(8, 0));
  EXPECT_EQ(parse_version("16.2 (Debian 16.2-1)"), V(16, 2));
  EXPECT_EQ(parse_version("unknown"), V(0, 0));
  // Empty parts between the dots are skipped, so 7 and 3 are still found as major and minor.
  EXPECT_EQ(parse_version(" ..7..3"), V(7, 3));
  // 99999999999 does not fit in 32 bits and counts as 0, but the minor part is still read.
  EXPECT_EQ(parse_version("99999999999.4"), V(0, 4));

  // The second argument is the database to use when the text is blank. It does not stand in for
  // bad text, which is an error.
  EXPECT_EQ(*parse_redis_db("  ", 3), 3u);
  EXPECT_EQ(*parse_redis_db("15", 0), 15u);
  EXPECT_EQ(*parse_redis_db(" +2 ", 0), 2u);
  EXPECT_EQ(parse_redis_db("-1", 0).error().message, "invalid redis db -1");
  // 2^32 is the first value that does not fit in 32 bits, and it is refused rather than wrapped to
  // 0.
  EXPECT_FALSE(parse_redis_db("4294967296", 0));

  // The object keeps its place between calls, so the checks below depend on their order. Blank
  // lines and lines starting with # or // are skipped, blanks and the carriage return are trimmed
  // from the ends, and the last line counts without a newline.
  CommandLines lines("  # c\r\n\n// x\n  SET a 1  \r\nGET a");
  EXPECT_EQ(next_command_line(lines), "SET a 1");
  EXPECT_EQ(next_command_line(lines), "GET a");
  EXPECT_FALSE(next_command_line(lines));

  EXPECT_EQ(sql::strip_explain_prefix("  explain select 1"), "select 1");
  EXPECT_EQ(sql::strip_explain_prefix("EXPLAIN\nselect 1"), "select 1");
  // The keyword is removed only before a space or a newline in these cases. With a tab, or with no
  // gap at all, the statement comes back untouched.
  EXPECT_EQ(sql::strip_explain_prefix("EXPLAIN\tselect 1"), "EXPLAIN\tselect 1");
  EXPECT_EQ(sql::strip_explain_prefix("EXPLAINSELECT"), "EXPLAINSELECT");

  // The list type is spelled out because a range-for cannot deduce it from nested braces. Segments
  // that look like generated ids become a star: all digits, a UUID, or a long mix of letters and
  // digits. The short mix abc123 and the all-letter deadbeef stay.
  for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"12345", "*"},
           {"user", "user"},
           {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "*"},
           {"deadbeef", "deadbeef"},
           {"abc123", "abc123"},
           {"abcdefghijklmnopqrstuv12", "*"},
           {"", ""}}) {
    EXPECT_EQ(key_pattern_segment(in), want) << in;
  }

  // The colon must be encoded because it separates user and password in a URL. Encoding goes byte
  // by byte, so a two-byte character gives two escapes.
  EXPECT_EQ(encode_userinfo("a b:c"), "a%20b%3Ac");
  EXPECT_EQ(encode_userinfo("\xC3\xA9"), "%C3%A9");
}

// The streaming writer must give the very bytes of the tree writer, for every
// kind of cell, including strings that need escaping and ill-formed UTF-8.
TEST(CellsTest, StreamingJsonMatchesTheTreeWriter) {
  QueryResult r;
  r.columns = {Column::make("id", "INT4"), Column::make("n\"ame", "TEXT")};
  const std::vector<std::vector<Json>> rows = {
      {Json(1), Json("plain")},
      {Json(-9007199254740991ll),
       Json("quote\" back\\ nl\n tab\t ctl\x01 \x7f bad\xC3 ok\xC3\xA9")},
      {Json(18446744073709551615ull), Json(1.0)},
      {Json(0.1), Json(-1e300)},
      {Json(nullptr), J(R"({"$hex":"00ff","nested":[true,false,{"x":[]}]})")},
  };
  r.rows = rows;
  r.affected = 3;
  r.truncated = true;
  r.elapsed_ms = 12;
  r.statement = "SELECT 'é'";
  // The tree made from the cells themselves, not from the rows' own text.
  Json tree = r.to_json();
  // If the rows in to_json came from the stored row text, an error in that text would sit on both
  // sides and go unseen.
  tree["rows"] = Json(rows);
  EXPECT_EQ(query_result_json_text(r), to_text(tree));
  EXPECT_EQ(to_text(r.to_json()), to_text(tree));
  // Handing the rows over to the text gives the same bytes.
  QueryResult given_up = r;
  EXPECT_EQ(to_text(query_result_text_value(std::move(given_up))), to_text(tree));

  auto d = QueryResult::from_docs("db.c.find()", false, {J(R"({"a":1})")}, 5);
  EXPECT_EQ(query_result_json_text(d), to_text(d.to_json()));
  // The literal pins the order of the keys and shows that missing values are written as null and
  // empty lists as []. The line with the statement uses the delimiter x because its text contains
  // a closing parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(query_result_json_text(d),
            R"({"columns":[],"rows":[],"docs":[{"a":1}],"text":null,"affected":null,)"
            R"x("total":null,"truncated":false,"elapsedMs":5,"statement":"db.c.find()",)x"
            R"("write":false,"limited":null})");
}

// The string writers take plain bytes eight at a time, and the last few
// as one word: every byte that needs a look of its own (an escape, a
// control, each kind of multi-byte sequence, an ill-formed one) at every
// place in and across those eight, and near the end, in short strings of
// lengths around the word's and in long ones (which are measured first),
// gives the tree writer's bytes; the strict writer refuses exactly the
// ill-formed.
TEST(CellsTest, StringWritersMatchTheTreeWriterAtEveryPlace) {
  // The last four entries are ill-formed: a lone lead byte, a sequence cut short, a byte that
  // never occurs in UTF-8, and an encoded surrogate.
  const std::string_view specials[] = {"\"",          "\\",           "\n",
                                       "\x01",        "\x1f",         "\x7f",
                                       "\xC3\xA9",    "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                       "\xC3",        "\xE2\x82",     "\xFF",
                                       "\xED\xA0\x80"};
  for (std::size_t length : {9, 12, 15, 16, 17, 20, 31, 5000}) {
    for (std::string_view special : specials) {
      // Offsets 0 to 16 cover two whole words and the start of a third. The second condition keeps
      // the sequence inside short strings: with length 9 and four bytes, the last offset is 5.
      for (std::size_t at = 0; at < 17 && at + special.size() <= length; ++at) {
        std::string s(length, 'p');
        s.replace(at, special.size(), special);
        // Puts a second special byte within the last nine places: length 20 and offset 10 give
        // index 20 - 1 - 1 = 18. For a multi-byte sequence this is a lone lead byte, so the string
        // becomes ill-formed, unless it lands on the sequence's own first byte, as with length 9
        // and offset 4.
        s.replace(length - 1 - at % 9, 1, special.substr(0, 1));
        // Without the cast, a byte above 0x7F would print as a negative number where char is
        // signed.
        SCOPED_TRACE(std::to_string(length) + " " + std::to_string(at) + " " +
                     std::to_string(static_cast<unsigned char>(special[0])));
        const std::string tree = to_text(Json(s));
        std::string written;
        write_json_string(s, written);
        EXPECT_EQ(written, tree);
        // The x already in the buffer shows that the writer appends, and that a refusal leaves the
        // buffer as it was, with no half-written string.
        std::string strict = "x";
        // The lossy copy differs from its input only where something ill-formed was replaced, so
        // equality means the string is well-formed.
        const bool valid = utf8_lossy(s) == s;
        EXPECT_EQ(write_json_string_strict(s, strict), valid);
        EXPECT_EQ(strict, valid ? "x" + tree : "x");
        // The room is an upper bound on the written text, quotes and escapes included. It may be
        // too large but never too small.
        EXPECT_GE(json_string_room(s), tree.size());
      }
    }
  }
}

}  // namespace
}  // namespace rz
