// Typed values to BSON: a table of relaxed texts with the BSON value each
// gives (as libbson's canonical Extended JSON, so every type shows) or the
// exact error, then the values that differ run to run (new ObjectIds,
// random UUIDs, the present time).
#include "engines/mongo/bson_forms.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "engines/mongo/relaxed.h"
#include "engines/mongo/tests/bson_text.h"

namespace rz {
namespace {

using mongo_test::canonical;

// Checks how typed text becomes BSON, mostly by running table rows through the relaxed reader and
// the converter and comparing the canonical text or the error. Dates have their own table, which
// calls the date parser directly and compares milliseconds. Values that change from run to run are
// tested for type, shape and closeness to the clock instead of for equality. The last test calls
// single helpers with inputs that are easier to build by hand than to type.
struct Case {
  // A NUL is written as a backslash and a zero for the reader to decode. A real NUL in the C++
  // literal would end the string at that point, since it is built from a plain character pointer.
  std::string text;
  // No JSON text starts with "!", so the mark cannot be mistaken for an expected value.
  std::string want;  // canonical Extended JSON, or "!" and the error message
};

// A failure of either step comes back the same way. The errors expected in the table carry no line
// and column, which places them in the conversion and not in the reader.
EngineResult<BsonValue> convert(std::string_view text) {
  auto v = parse_relaxed(text);
  if (!v) return std::unexpected(v.error());
  return relaxed_to_bson(std::move(*v));
}

// Rows often come in pairs around a limit. 2147483648 is one above the 32-bit maximum and turns
// into a long, while -2147483648 still fits. A repeated key keeps its first place and takes its
// last value. A "$" object whose members do not fit the form stays a plain document, as {$oid: 5}
// does, but a fitting one with a bad string is an error. Constructors are looser: ObjectID() trims
// blanks that $oid refuses, BinData(260, '') keeps the low eight bits, 260 - 256 = 4, and
// Timestamp(4294967297, 1.5) wraps to 1 and cuts the fraction to 1.
const Case kCases[] = {
    // Plain values.
    {"5", R"({"$numberInt":"5"})"},
    {"2147483648", R"({"$numberLong":"2147483648"})"},
    {"-2147483648", R"({"$numberInt":"-2147483648"})"},
    {"-2147483649", R"({"$numberLong":"-2147483649"})"},
    {"5.0", R"({"$numberDouble":"5.0"})"},
    {"undefined", "null"},
    {"null", "null"},
    {"[true, 'x', [], {}]", R"([true,"x",[],{}])"},
    {"{a: 1, b: 2, a: 3}", R"({"a":{"$numberInt":"3"},"b":{"$numberInt":"2"}})"},
    {"/a+/igg", R"({"$regularExpression":{"pattern":"a+","options":"gi"}})"},
    // Extended JSON forms.
    {"{$undefined: true}", R"({"$undefined":true})"},
    {"{$undefined: false}", R"({"$undefined":false})"},
    {"{$oid: '507f1f77bcf86cd799439011'}", R"({"$oid":"507f1f77bcf86cd799439011"})"},
    {"{$oid: '507F1F77BCF86CD799439011'}", R"({"$oid":"507f1f77bcf86cd799439011"})"},
    {"{$oid: ' 507f1f77bcf86cd799439011'}", R"(!invalid $oid " 507f1f77bcf86cd799439011")"},
    {"{$oid: 5}", R"({"$oid":{"$numberInt":"5"}})"},
    {"{$oid: 'x', other: 1}", R"({"$oid":"x","other":{"$numberInt":"1"}})"},
    {"{$type: '00', $binary: 'AA=='}", R"({"$type":"00","$binary":"AA=="})"},
    {"{$binary: 'AQID', $type: '80'}", R"({"$binary":{"base64":"AQID","subType":"80"}})"},
    {"{$binary: 'AQID', $type: ''}", "!bad $type"},
    {"{$binary: 'AQID', $type: 'zz'}", "!bad $type"},
    {"{$binary: '*', $type: '0'}", "!invalid base64"},
    {"{$binary: {base64: 'AQID', subType: '00'}}",
     R"({"$binary":{"base64":"AQID","subType":"00"}})"},
    {"{$binary: {subType: '+4', base64: ' AQI= ', extra: 1}}",
     R"({"$binary":{"base64":"AQI=","subType":"04"}})"},
    {"{$binary: {base64: 'AQID'}}", R"({"$binary":{"base64":"AQID"}})"},
    {"{$binary: {base64: 'AQID', subType: 4}}",
     R"({"$binary":{"base64":"AQID","subType":{"$numberInt":"4"}}})"},
    {"{$binary: {base64: 'AQID', subType: '100'}}", "!bad subType"},
    {"{$binary: {base64: 'AQID', subType: ''}}", "!bad subType"},
    {"{$binary: {base64: '-_8', subType: '0'}}", "!invalid base64"},
    {"{$date: 0}", R"({"$date":{"$numberLong":"0"}})"},
    {"{$date: -1}", R"({"$date":{"$numberLong":"-1"}})"},
    {"{$date: '1970-01-01T00:00:00Z'}", R"({"$date":{"$numberLong":"0"}})"},
    {"{$date: {$numberLong: '0'}}", R"({"$date":{"$numberLong":"0"}})"},
    {"{$date: {$numberLong: 'x'}}", "!bad $date"},
    {"{$date: {$numberLong: 0}}", R"({"$date":{"$numberLong":{"$numberInt":"0"}}})"},
    {"{$date: 0.0}", R"({"$date":{"$numberDouble":"0.0"}})"},
    {"{$date: 'soon'}", R"(!invalid date "soon")"},
    {"{$uuid: '01234567-89ab-cdef-0123-456789abcdef'}",
     R"({"$binary":{"base64":"ASNFZ4mrze8BI0VniavN7w==","subType":"04"}})"},
    {"{$uuid: '0123'}", R"(!invalid UUID "0123")"},
    {"{$code: 'f()'}", R"x({"$code":"f()"})x"},
    {"{$code: 'a\\0b'}", "!$code holds a NUL character"},
    {"{$symbol: 's'}", R"({"$symbol":"s"})"},
    {"{$minKey: 1}", R"({"$minKey":1})"},
    {"{$maxKey: 1}", R"({"$maxKey":1})"},
    {"{$minKey: 2}", R"({"$minKey":{"$numberInt":"2"}})"},
    {"{$numberInt: '-7'}", R"({"$numberInt":"-7"})"},
    {"{$numberInt: '+7'}", R"({"$numberInt":"7"})"},
    {"{$numberInt: '2147483648'}", R"(!bad $numberInt "2147483648")"},
    {"{$numberInt: ' 1'}", R"(!bad $numberInt " 1")"},
    {"{$numberLong: '5'}", R"({"$numberLong":"5"})"},
    {"{$numberLong: '9223372036854775808'}", R"(!bad $numberLong "9223372036854775808")"},
    {"{$numberDouble: '-Infinity'}", R"({"$numberDouble":"-Infinity"})"},
    {"{$numberDouble: 'NaN'}", R"({"$numberDouble":"NaN"})"},
    {"{$numberDouble: '-INF'}", R"({"$numberDouble":"-Infinity"})"},
    {"{$numberDouble: 'infinity'}", R"({"$numberDouble":"Infinity"})"},
    {"{$numberDouble: '1.5e3'}", R"({"$numberDouble":"1500.0"})"},
    {"{$numberDouble: ' 1'}", R"(!bad $numberDouble " 1")"},
    {"{$numberDouble: '1_0'}", R"(!bad $numberDouble "1_0")"},
    {"{$numberDecimal: '1.50'}", R"({"$numberDecimal":"1.50"})"},
    {"{$numberDecimal: '-Infinity'}", R"({"$numberDecimal":"-Infinity"})"},
    {"{$numberDecimal: '1.5x'}", R"(!bad $numberDecimal "1.5x")"},
    {"{$timestamp: {t: 1, i: 2}}", R"({"$timestamp":{"t":1,"i":2}})"},
    {"{$timestamp: {i: -1, t: 'x'}}", R"({"$timestamp":{"t":0,"i":4294967295}})"},
    {"{$timestamp: 5}", R"({"$timestamp":{"$numberInt":"5"}})"},
    {"{$regularExpression: {pattern: 'a', options: 'xmi'}}",
     R"({"$regularExpression":{"pattern":"a","options":"imx"}})"},
    {"{$regularExpression: {options: 5}}", R"({"$regularExpression":{"pattern":"","options":""}})"},
    {"{$regex: 'a'}", R"({"$regex":"a"})"},
    // A form inside a document inside an array is still a form.
    {"[{a: {$numberLong: '1'}}]", R"([{"a":{"$numberLong":"1"}}])"},
    {"{a: {b: {$oid: 'bad'}}}", R"(!invalid $oid "bad")"},
    // Constructors.
    {"ObjectId('507f1f77bcf86cd799439011')", R"({"$oid":"507f1f77bcf86cd799439011"})"},
    {"ObjectID(' 507F1F77BCF86CD799439011 ')", R"({"$oid":"507f1f77bcf86cd799439011"})"},
    {"ObjectId('xyz ')", R"(!invalid ObjectId "xyz ")"},
    {"ObjectId({})", "!ObjectId() expects a string argument"},
    {"ISODate('1970-01-01')", R"({"$date":{"$numberLong":"0"}})"},
    {"Date(0)", R"({"$date":{"$numberLong":"0"}})"},
    {"new Date('1970-01-01 00:00')", R"({"$date":{"$numberLong":"0"}})"},
    {"Date(-1.9)", R"({"$date":{"$numberLong":"-1"}})"},
    {"Date(NaN)", R"({"$date":{"$numberLong":"0"}})"},
    {"Date(1e300)", R"({"$date":{"$numberLong":"9223372036854775807"}})"},
    {"Date(-Infinity)", R"({"$date":{"$numberLong":"-9223372036854775808"}})"},
    {"Date(true)", "!Date() expects a date string or milliseconds"},
    {"ISODate('2024-02-30')", R"(!invalid date "2024-02-30")"},
    {"NumberLong(5)", R"({"$numberLong":"5"})"},
    {"Long('-5')", R"({"$numberLong":"-5"})"},
    {"NumberLong(1e300)", R"({"$numberLong":"9223372036854775807"})"},
    {"NumberLong(Infinity)", "!NumberLong() expects an integer argument"},
    {"NumberLong()", "!NumberLong() expects an integer argument"},
    {"NumberInt('42')", R"({"$numberInt":"42"})"},
    {"NumberInt(42.0)", R"({"$numberInt":"42"})"},
    {"NumberInt(' 42 ')", R"({"$numberInt":"42"})"},
    {"Int32(-1)", R"({"$numberInt":"-1"})"},
    {"NumberInt(42.5)", "!NumberInt() expects an integer argument"},
    {"NumberInt(3000000000)", "!NumberInt(3000000000) out of range"},
    {"Int32(-2147483649)", "!Int32(-2147483649) out of range"},
    {"NumberInt('4x')", R"(!NumberInt(): not an integer: "4x")"},
    {"NumberInt([])", "!NumberInt() expects an integer argument"},
    {"NumberDecimal(' 1.50 ')", R"({"$numberDecimal":"1.50"})"},
    {"Decimal128(7)", R"({"$numberDecimal":"7"})"},
    {"NumberDecimal('x ')", R"(!invalid decimal "x ")"},
    {"Double(2)", R"({"$numberDouble":"2.0"})"},
    {"Double(2.5)", R"({"$numberDouble":"2.5"})"},
    {"Double('1e3')", R"({"$numberDouble":"1000.0"})"},
    {"Double(' -inf ')", R"({"$numberDouble":"-Infinity"})"},
    {"Double('inf')", R"({"$numberDouble":"Infinity"})"},
    {"Double('x')", R"(!Double("x"))"},
    {"Double(true)", "!Double() expects a number"},
    {"Double()", "!Double() expects a number"},
    {"UUID('0123456789abcdef0123456789abcdef')",
     R"({"$binary":{"base64":"ASNFZ4mrze8BI0VniavN7w==","subType":"04"}})"},
    {"UUID('{01234567-89ab-cdef-0123-456789abcdef}')",
     R"({"$binary":{"base64":"ASNFZ4mrze8BI0VniavN7w==","subType":"04"}})"},
    {"UUID('0123')", R"(!invalid UUID "0123")"},
    {"UUID('01234567 89ab-cdef-0123-456789abcdef')",
     R"(!invalid UUID "01234567 89ab-cdef-0123-456789abcdef")"},
    {"BinData(0, 'AQID')", R"({"$binary":{"base64":"AQID","subType":"00"}})"},
    {"BinData(0, 'AQI')", R"({"$binary":{"base64":"AQI=","subType":"00"}})"},
    {"BinData(260, '')", R"({"$binary":{"base64":"","subType":"04"}})"},
    {"BinData(0, 'AQI=x')", "!invalid base64"},
    {"BinData('a', 'AQID')", R"(!BinData(): not an integer: "a")"},
    {"BinData(0)", "!BinData() expects a string argument"},
    {"HexData(128, ' 0a0B ')", R"({"$binary":{"base64":"Cgs=","subType":"80"}})"},
    {"HexData(0, 'abc')", "!invalid hex"},
    {"RegExp('a+', 'gig')", R"({"$regularExpression":{"pattern":"a+","options":"gi"}})"},
    {"RegExp('a+')", R"({"$regularExpression":{"pattern":"a+","options":""}})"},
    {"RegExp(5, 1)", R"({"$regularExpression":{"pattern":"5","options":"1"}})"},
    {"RegExp()", "!RegExp() expects a string argument"},
    {"RegExp('a\\0')", R"(!regular expression "a\0" holds a NUL character)"},
    {"Timestamp(1, 2)", R"({"$timestamp":{"t":1,"i":2}})"},
    {"Timestamp({t: 1, i: 2})", R"({"$timestamp":{"t":1,"i":2}})"},
    {"Timestamp()", R"({"$timestamp":{"t":0,"i":0}})"},
    {"Timestamp('x', 2)", R"({"$timestamp":{"t":0,"i":2}})"},
    {"Timestamp(-1, 0)", R"({"$timestamp":{"t":4294967295,"i":0}})"},
    {"Timestamp(4294967297, 1.5)", R"({"$timestamp":{"t":1,"i":0}})"},
    {"MinKey", R"({"$minKey":1})"},
    {"MinKey()", R"({"$minKey":1})"},
    {"MinKey(1, 2)", R"({"$minKey":1})"},
    {"MaxKey", R"({"$maxKey":1})"},
    {"Foo(1)", "!unknown function Foo()"},
    {"objectid('507f1f77bcf86cd799439011')", "!unknown function objectid()"},
    {"[1, Foo()]", "!unknown function Foo()"},
    // A key BSON cannot hold.
    {"{'a\\0b': 1}", R"(!key "a\0b" holds a NUL character)"},
};

// Uses checks that do not stop the test, so one run reports every failing row. Each message
// carries the typed text, because the rows have no names.
TEST(BsonForms, Table) {
  for (const auto& c : kCases) {
    auto r = convert(c.text);
    if (c.want.starts_with("!")) {
      // An unexpected success is reported with the value it gave and the row is left, since
      // error() may be read only on a failed result.
      if (r) {
        ADD_FAILURE() << c.text << " gave " << canonical(*r);
        continue;
      }
      // Compares the whole error with a Parse error built from the text after the "!", so an error
      // of another kind fails even with the same message.
      EXPECT_EQ(r.error(), EngineError::parse(c.want.substr(1))) << c.text;
    } else {
      if (!r) {
        // The mirror case: the result must not be dereferenced when it holds an error, so the
        // message is reported and the row is left.
        ADD_FAILURE() << c.text << ": " << r.error().message;
        continue;
      }
      // This is a comparison of text, so the order of keys and of regular expression options
      // counts: /a+/igg must come back with exactly "gi", sorted and without the repeat.
      EXPECT_EQ(canonical(*r), c.want) << c.text;
    }
  }
}

// Calls the date parser directly, without the reader or a constructor around it, so each row shows
// what the parser itself accepts.
TEST(BsonForms, ShellDates) {
  struct Date {
    std::string text;
    // The marker works because no row expects a time of 42 milliseconds before 1970; such a date
    // could not be listed here.
    std::int64_t millis;  // or -42 for an error
  };
  // Most rows spell one instant: midnight of 2024-03-01 is 1709251200000, and nine hours add
  // 32400000, giving 1709283600000. A time of 10:00 at +01:00 is the same moment, and a text
  // without an offset is read as UTC. Digits past the millisecond are cut, not rounded, so .999999
  // gives 999. Second 60 runs on into the next minute, here the first instant of 2017. An offset
  // of -00:30 moves the result half an hour later, to 1800000. A year of five digits needs a sign.
  const Date dates[] = {
      {"2024-03-01T10:00:00+01:00", 1709283600000},
      {"2024-03-01t09:00:00z", 1709283600000},
      {"2024-03-01 09:00:00Z", 1709283600000},
      {"2024-03-01T10:00+0100", 1709283600000},
      {"2024-03-01 10:00:00 +01:00", 1709283600000},
      {"2024-03-01T10:00:00 +01:00", -42},  // the space became a T
      {"2024-03-01T10:00:00+01", 1709283600000},
      {"2024-03-01T10:00:00.000+01", 1709283600000},
      {"2024-03-01T09:00:00.999999Z", 1709283600999},
      {"2024-03-01T09:00:00.9999999999Z", 1709283600999},
      {"1969-12-31T23:59:59.0001Z", -1000},
      {"2016-12-31T23:59:60Z", 1483228800000},
      {"2024-03-01T09:00:00", 1709283600000},
      {"2024-03-01T09:00:00.5", 1709283600500},
      {"2024-03-01T09:00", 1709283600000},
      {"2024-03-01T09:00ZZ", 1709283600000},
      {"2024-03-01", 1709251200000},
      {"  2024-3-1  ", 1709251200000},
      {"2024-03-01T9:0:0", 1709283600000},
      {"0024-03-01", -61404652800000},
      {"+12024-03-01", 317278771200000},
      {"1970-01-01T00:00:00-00:30", 1800000},
      {"2024-02-29", 1709164800000},
      {"2023-02-29", -42},
      {"2024-13-01", -42},
      {"2024-03-01T24:00:00Z", -42},
      {"2024-03-01T10:00:00+25:00", -42},
      {"2024-03-01T10:00:00.Z", -42},
      {"2024-03-01T10", -42},
      {"12024-03-01", -42},
      {"today", -42},
      {"", -42},
  };
  for (const auto& d : dates) {
    auto r = parse_shell_date(d.text);
    if (d.millis == -42) {
      // Stops the test at the first wrong row, because the next line reads the error and would
      // have none to read.
      ASSERT_FALSE(r) << d.text << " gave " << *r;
      // The expected message quotes the text with outer blanks trimmed, so an empty text is
      // reported as a pair of quotes with nothing between them.
      EXPECT_EQ(r.error().message, "invalid date " + quoted_form(std::string(trim_space(d.text))));
    } else {
      ASSERT_TRUE(r) << d.text << ": " << r.error().message;
      EXPECT_EQ(*r, d.millis) << d.text;
    }
  }
}

// The values that differ from run to run: of the right kind and shape.
TEST(BsonForms, FreshValues) {
  // The two lines cover both spellings of the name, with and without new. Each call must make its
  // own id, which the inequality below checks.
  auto a = convert("ObjectId()");
  auto b = convert("new ObjectID()");
  ASSERT_TRUE(a && b);
  // The type is asserted before the raw value is read: the value is a union, and v_oid means
  // something only for this type.
  ASSERT_EQ(a->type(), BSON_TYPE_OID);
  EXPECT_NE(*a, *b);
  // The clock is read after the ids are made, and the same reading serves the dates further down.
  // The five seconds allowed must therefore cover all the steps between them.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // An ObjectId starts with its creation time in whole seconds, so it can be compared with the
  // clock directly. The casts are there because EXPECT_NEAR works on doubles, which hold such
  // counts exactly.
  EXPECT_NEAR(static_cast<double>(bson_oid_get_time_t(&a->raw().value.v_oid)),
              static_cast<double>(now), 5);

  for (const char* text : {"Date()", "new ISODate()"}) {
    auto d = convert(text);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->type(), BSON_TYPE_DATE_TIME);
    // BSON dates count milliseconds, so the value is divided by 1000 to match the clock reading in
    // seconds. The cast comes first, which keeps the fraction.
    EXPECT_NEAR(static_cast<double>(d->raw().value.v_datetime) / 1000, static_cast<double>(now), 5);
  }

  auto u1 = convert("UUID()");
  auto u2 = convert("UUID()");
  ASSERT_TRUE(u1 && u2);
  ASSERT_EQ(u1->type(), BSON_TYPE_BINARY);
  // This reference points into the value held by u1, so u1 must stay alive and unchanged while bin
  // is in use.
  const auto& bin = u1->raw().value.v_binary;
  EXPECT_EQ(bin.subtype, BSON_SUBTYPE_UUID);
  // The length is asserted, not just expected, because the next lines index bytes 6 and 8.
  ASSERT_EQ(bin.data_len, 16u);
  // The upper half of byte 6 holds the version: 0x4F shifted right by four gives 4. In byte 8 only
  // the top two bits are fixed, so values from 0x80 to 0xBF all give 0x80 under the mask.
  EXPECT_EQ(bin.data[6] >> 4, 4);       // version 4
  EXPECT_EQ(bin.data[8] & 0xC0, 0x80);  // RFC 4122 variant
  EXPECT_NE(*u1, *u2);
}

TEST(BsonForms, Helpers) {
  // Both option strings reduce to "ims" once they are sorted and the second "m" is dropped. BSON
  // wants the options in alphabetical order, so equal flags must give equal values.
  EXPECT_EQ(canonical(make_bson_regex("p", "smi")), canonical(make_bson_regex("p", "mmis")));
  // Sorting goes by whole characters: space, a, z, é. Sorting the UTF-8 bytes would tear the two
  // bytes of "é" apart. Letters that are not known flags are kept.
  EXPECT_EQ(canonical(make_bson_regex("p", "zé a")),
            R"({"$regularExpression":{"pattern":"p","options":" azé"}})");
  // Blanks around the text are ignored. The four letters stand for 0, 16, 8 and 3, six bits each,
  // which regroup into the bytes 1, 2 and 3.
  EXPECT_EQ(*decode_base64_text("\tAQID\n"), (std::vector<std::uint8_t>{1, 2, 3}));
  // An empty text is a success with no bytes, not an error; the next line shows that a letter
  // after the padding is one.
  EXPECT_EQ(*decode_base64_text(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(decode_base64_text("AQ=D"));
  // Dashes and braces are dropped wherever they stand and both letter cases count. The 32 digits
  // left make 16 bytes; the next check has 34 digits and is refused.
  EXPECT_EQ(parse_uuid("-{0123456789abcdef}-0123456789ABCDEF--")->size(), 16u);
  EXPECT_EQ(parse_uuid("0123456789abcdef0123456789abcdef00").error().message,
            R"(invalid UUID "0123456789abcdef0123456789abcdef00")");

  // The arguments are built directly as values, so the helpers can be tried without the reader.
  // The lambda is called at once, which lets the finished list be const.
  const std::vector<RelaxedValue> args = [] {
    std::vector<RelaxedValue> v(3);
    v[0].kind = RelaxedValue::Kind::Double;
    v[0].number = 100;
    v[1].kind = RelaxedValue::Kind::Double;
    v[1].number = -std::numeric_limits<double>::infinity();
    v[2].kind = RelaxedValue::Kind::Null;
    return v;
  }();
  // A whole double is written without a fraction, as "100" and not "100.0", and an infinity is
  // still turned into text here, although the integer helper below refuses it.
  EXPECT_EQ(*constructor_string_arg("F", args, 0), "100");
  EXPECT_EQ(*constructor_string_arg("F", args, 1), "-inf");
  EXPECT_EQ(constructor_string_arg("F", args, 2).error().message, "F() expects a string argument");
  // Index 3 is past the end of the three arguments and gives the same error as an argument of the
  // wrong kind, so callers need not check the count first.
  EXPECT_EQ(constructor_string_arg("F", args, 3).error().message, "F() expects a string argument");
  // A double is accepted as an integer when it is whole. Infinity is refused, unlike the finite
  // 1e300 in the table, which NumberLong() clamps to the largest 64-bit value.
  EXPECT_EQ(*constructor_int_arg("F", args, 0), 100);
  EXPECT_EQ(constructor_int_arg("F", args, 1).error().message, "F() expects an integer argument");
}

}  // namespace
}  // namespace rz
