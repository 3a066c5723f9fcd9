// BSON to relaxed Extended JSON: one document for every BSON type and the
// edges of each, written by both of our writers, compared with libbson's
// relaxed writer and with the npm package bson (EJSON.stringify relaxed and
// canonical, run with Node) on the same documents, and read back by our
// reader. Where our rules differ from a reference the row says how.
#include "engines/mongo/bson_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engines/mongo/bson_forms.h"
#include "engines/mongo/relaxed.h"
#include "engines/mongo/tests/bson_text.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace rz {
namespace {

using mongo_test::canonical;
using mongo_test::from_canonical;

constexpr std::string_view kSame = "=";

struct Row {
  std::string input;  // a document in canonical Extended JSON, read by libbson
  std::string ours;   // our relaxed text
  // libbson's relaxed text and the npm package's, or kSame when the JSON
  // value equals ours.
  std::string libbson = std::string(kSame);
  std::string node = std::string(kSame);
  // Our reader's canonical reading of our text, or kSame when it gives the
  // input back exactly.
  std::string reread = std::string(kSame);
};

// Differences that the rules of the writer make on purpose:
// - a double stays a floating-point number (1.0), where the npm package
//   writes whole doubles and negative zero as integers;
// - 64-bit integers leave the number form only at 2^53 and beyond, where
//   libbson and the npm package write every one as a number;
// - dates always have three digits of milliseconds; beyond the year 9999
//   libbson writes a five-digit year and the npm package an extended one,
//   we write milliseconds;
// - the npm package writes undefined as null and DBPointer as a DBRef, and
//   the most negative 64-bit integer as a double that has lost its digits.
// Reading our own text back gives a 32-bit integer for a small 64-bit one,
// and a plain document for DBPointer and code with scope (which the reader
// has no form for).
const Row kRows[] = {
    {R"({"v":{"$numberDouble":"1.5"}})", R"({"v":1.5})"},
    {R"({"v":{"$numberDouble":"1.0"}})", R"({"v":1.0})", "=", R"({"v":1})"},
    {R"({"v":{"$numberDouble":"-0.0"}})", R"({"v":-0.0})", "=", R"({"v":0})"},
    {R"({"v":{"$numberDouble":"1e+100"}})", R"({"v":1e+100})"},
    {R"({"v":{"$numberDouble":"5e-324"}})", R"({"v":5e-324})"},
    {R"({"v":{"$numberDouble":"NaN"}})", R"({"v":{"$numberDouble":"NaN"}})"},
    {R"({"v":{"$numberDouble":"Infinity"}})", R"({"v":{"$numberDouble":"Infinity"}})"},
    {R"({"v":{"$numberDouble":"-Infinity"}})", R"({"v":{"$numberDouble":"-Infinity"}})"},
    {R"({"v":"é\n\"\\\u0001😀"})", R"({"v":"é\n\"\\\u0001😀"})"},
    {R"({"z":{"$numberInt":"1"},"a":{"m":[],"b":{}},"m":[true,false,null]})",
     R"({"z":1,"a":{"m":[],"b":{}},"m":[true,false,null]})"},
    {R"({"v":{"$binary":{"base64":"AQID","subType":"00"}}})",
     R"({"v":{"$binary":{"base64":"AQID","subType":"00"}}})"},
    {R"({"v":{"$binary":{"base64":"ASNFZ4mrze8BI0VniavN7w==","subType":"04"}}})",
     R"({"v":{"$binary":{"base64":"ASNFZ4mrze8BI0VniavN7w==","subType":"04"}}})"},
    {R"({"v":{"$binary":{"base64":"","subType":"80"}}})",
     R"({"v":{"$binary":{"base64":"","subType":"80"}}})"},
    {R"({"v":{"$undefined":true}})", R"({"v":{"$undefined":true}})", "=", R"({"v":null})"},
    {R"({"v":{"$oid":"507f1f77bcf86cd799439011"}})",
     R"({"v":{"$oid":"507f1f77bcf86cd799439011"}})"},
    {R"({"v":{"$date":{"$numberLong":"0"}}})", R"({"v":{"$date":"1970-01-01T00:00:00.000Z"}})",
     R"({"v":{"$date":"1970-01-01T00:00:00Z"}})", R"({"v":{"$date":"1970-01-01T00:00:00Z"}})"},
    {R"({"v":{"$date":{"$numberLong":"1709283600123"}}})",
     R"({"v":{"$date":"2024-03-01T09:00:00.123Z"}})"},
    {R"({"v":{"$date":{"$numberLong":"-1"}}})", R"({"v":{"$date":{"$numberLong":"-1"}}})"},
    {R"({"v":{"$date":{"$numberLong":"253402300799999"}}})",
     R"({"v":{"$date":"9999-12-31T23:59:59.999Z"}})"},
    {R"({"v":{"$date":{"$numberLong":"253402300800000"}}})",
     R"({"v":{"$date":{"$numberLong":"253402300800000"}}})",
     R"({"v":{"$date":"10000-01-01T00:00:00Z"}})", R"({"v":{"$date":"+010000-01-01T00:00:00Z"}})"},
    {R"({"v":{"$regularExpression":{"pattern":"a/b\\d","options":"im"}}})",
     R"({"v":{"$regularExpression":{"pattern":"a/b\\d","options":"im"}}})"},
    {R"({"v":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":"507f1f77bcf86cd799439011"}}}})",
     R"({"v":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":"507f1f77bcf86cd799439011"}}}})", "=",
     R"({"v":{"$ref":"c","$id":{"$oid":"507f1f77bcf86cd799439011"},"$db":"db"}})",
     R"({"v":{"$dbPointer":{"$ref":"db.c","$id":{"$oid":"507f1f77bcf86cd799439011"}}}})"},
    {R"({"v":{"$code":"function () { return 1; }"}})",
     R"({"v":{"$code":"function () { return 1; }"}})"},
    {R"({"v":{"$symbol":"sym"}})", R"({"v":{"$symbol":"sym"}})"},
    {R"({"v":{"$code":"f(x) + 1","$scope":{"x":{"$numberInt":"1"}}}})",
     R"({"v":{"$code":"f(x) + 1","$scope":{"x":1}}})", "=", "=",
     R"({"v":{"$code":"f(x) + 1","$scope":{"x":{"$numberInt":"1"}}}})"},
    {R"({"v":{"$numberInt":"-5"}})", R"({"v":-5})"},
    {R"({"v":{"$timestamp":{"t":4294967295,"i":1}}})",
     R"({"v":{"$timestamp":{"t":4294967295,"i":1}}})"},
    {R"({"v":{"$numberLong":"5"}})", R"({"v":5})", "=", "=", R"({"v":{"$numberInt":"5"}})"},
    {R"({"v":{"$numberLong":"9007199254740991"}})", R"({"v":9007199254740991})"},
    {R"({"v":{"$numberLong":"-9007199254740991"}})", R"({"v":-9007199254740991})"},
    {R"({"v":{"$numberLong":"9007199254740992"}})", R"({"v":{"$numberLong":"9007199254740992"}})",
     R"({"v":9007199254740992})", R"({"v":9007199254740992})"},
    {R"({"v":{"$numberLong":"-9223372036854775808"}})",
     R"({"v":{"$numberLong":"-9223372036854775808"}})", R"({"v":-9223372036854775808})",
     R"({"v":-9.223372036854776e+18})"},
    {R"({"v":{"$numberDecimal":"1.50"}})", R"({"v":{"$numberDecimal":"1.50"}})"},
    {R"({"v":{"$numberDecimal":"-1E+3"}})", R"({"v":{"$numberDecimal":"-1E+3"}})"},
    {R"({"v":{"$numberDecimal":"NaN"}})", R"({"v":{"$numberDecimal":"NaN"}})"},
    {R"({"v":{"$minKey":1},"w":{"$maxKey":1}})", R"({"v":{"$minKey":1},"w":{"$maxKey":1}})"},
};

std::string normal(std::string_view json) {
  auto parsed = parse_json(json);
  return parsed ? to_text(*parsed) : "unreadable: " + std::string(json);
}

std::string libbson_relaxed(const BsonValue& doc) {
  BsonView view(doc);
  char* text = bson_as_relaxed_extended_json(view.get(), nullptr);
  std::string out = normal(text ? text : "");
  bson_free(text);
  return out;
}

TEST(BsonJson, EveryTypeAgainstLibbson) {
  for (const auto& row : kRows) {
    const BsonValue doc = from_canonical(row.input);
    ASSERT_NE(canonical(doc), "{}") << "fixture unread: " << row.input;

    std::string text;
    write_relaxed_json(doc.raw(), text);
    EXPECT_EQ(text, row.ours) << row.input;
    EXPECT_EQ(to_text(bson_to_json(doc)), text) << row.input;

    const std::string theirs = libbson_relaxed(doc);
    EXPECT_EQ(theirs, row.libbson == kSame ? normal(text) : normal(row.libbson)) << row.input;

    auto back = parse_relaxed(text);
    ASSERT_TRUE(back) << text;
    auto bson = relaxed_to_bson(std::move(*back));
    ASSERT_TRUE(bson) << text << ": " << bson.error().message;
    if (row.reread == kSame) {
      EXPECT_EQ(*bson, doc) << text << " read back as " << canonical(*bson);
    } else {
      EXPECT_EQ(canonical(*bson), normal(row.reread)) << text;
    }
  }
}

// The npm package, run once over all rows. Its canonical text must read
// back through our reader to the very document it came from, for every
// type our reader has a form for.
TEST(BsonJson, EveryTypeAgainstNpmPackage) {
  const std::filesystem::path npm = rz::testing::npm_dir();
  if (!std::filesystem::exists(rz::testing::npm_package("bson") / "package.json")) {
    RZ_MISSING_PEER("npm package bson not installed in " << npm << " (run scripts/setup)");
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) RZ_MISSING_PEER("node not found");

  rz::testing::TempDir tmp("rz-ejson");
  const auto input = tmp.path() / "docs.jsonl";
  {
    std::ofstream out(input);
    for (const auto& row : kRows) out << normal(row.input) << '\n';
  }
  const std::string command = "NODE_PATH='" + (npm / "node_modules").string() + "' node '" +
                              RZ_MONGO_TEST_DIR "/ejson_reference.js' '" + input.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::size_t at = 0;
  for (const auto& row : kRows) {
    const auto end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "no answer for " << row.input;
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string relaxed = line.substr(0, tab);
    const std::string canonical_text = line.substr(tab + 1);

    std::string ours;
    write_relaxed_json(from_canonical(row.input).raw(), ours);
    EXPECT_EQ(normal(relaxed), row.node == kSame ? normal(ours) : normal(row.node)) << row.input;

    // The package's canonical form, read by our reader.
    auto back = parse_relaxed(canonical_text);
    ASSERT_TRUE(back) << canonical_text;
    auto bson = relaxed_to_bson(std::move(*back));
    ASSERT_TRUE(bson) << canonical_text << ": " << bson.error().message;
    const bool no_form = row.input.find("$dbPointer") != std::string::npos ||
                         row.input.find("$scope") != std::string::npos ||
                         row.input.find("$undefined") != std::string::npos;
    if (!no_form) {
      EXPECT_EQ(*bson, from_canonical(row.input))
          << canonical_text << " read back as " << canonical(*bson);
    }
  }
}

TEST(BsonJson, ScalarsAndDates) {
  EXPECT_EQ(to_text(bson_to_json(BsonValue::int32(-5))), "-5");
  EXPECT_EQ(to_text(bson_to_json(BsonValue::of_double(5.0))), "5.0");
  EXPECT_TRUE(bson_to_json(BsonValue::of_double(5.0)).is_number_float());
  EXPECT_EQ(to_text(bson_to_json(BsonValue::string("x"))), "\"x\"");
  // Options outside the ones libbson knows are kept, as typed.
  EXPECT_EQ(to_text(bson_to_json(make_bson_regex("a", "gi"))),
            R"({"$regularExpression":{"pattern":"a","options":"gi"}})");
  EXPECT_EQ(to_text(bson_to_json(BsonValue())), "null");
  std::string text;
  write_relaxed_json(BsonValue::int64(9007199254740992).raw(), text);
  EXPECT_EQ(text, R"({"$numberLong":"9007199254740992"})");

  EXPECT_EQ(format_utc_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_utc_millis(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(format_utc_millis(253402300799999), "9999-12-31T23:59:59.999Z");
  // Every date the writer gives as text reads back to the same instant.
  for (std::int64_t ms : {0LL, 1LL, 86399999LL, 951782400000LL, 1709283600123LL, 4102444800000LL,
                          253402300799999LL}) {
    auto back = parse_shell_date(format_utc_millis(ms));
    ASSERT_TRUE(back) << ms;
    EXPECT_EQ(*back, ms);
  }
}

// Server text is taken as UTF-8 with ill-formed sequences replaced, in
// keys and values, the same way in the tree and the text.
TEST(BsonJson, IllFormedUtf8FromServer) {
  bson_t doc = BSON_INITIALIZER;
  const std::string bad =
      "a\xff"
      "b\xe2\x82"
      "c\xc3";
  bson_append_utf8(&doc, bad.c_str(), static_cast<int>(bad.size()), bad.c_str(),
                   static_cast<int>(bad.size()));
  const BsonValue v = BsonValue::adopt_document(&doc);
  std::string text;
  write_relaxed_json(v.raw(), text);
  EXPECT_EQ(text,
            "{\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\"}");
  EXPECT_EQ(to_text(bson_to_json(v)), text);
}

// A hostile peer's deep document is cut at a fixed depth, never followed
// until the stack runs out; both writers cut it the same way.
TEST(BsonJson, DeepDocumentsAreCut) {
  constexpr int kLevels = 100'000;
  bson_t* docs = new bson_t[kLevels + 1];
  bson_init(&docs[0]);
  for (int i = 0; i < kLevels; ++i) bson_append_document_begin(&docs[i], "d", 1, &docs[i + 1]);
  for (int i = kLevels; i > 0; --i) bson_append_document_end(&docs[i - 1], &docs[i]);
  const BsonValue v = BsonValue::adopt_document(&docs[0]);
  delete[] docs;

  std::string text;
  write_relaxed_json(v.raw(), text);
  std::string want;
  for (std::size_t i = 0; i < kMaxBsonWriteDepth; ++i) want += "{\"d\":";
  want += "\"{ ... }\"";
  for (std::size_t i = 0; i < kMaxBsonWriteDepth; ++i) want += "}";
  EXPECT_EQ(text, want);
  EXPECT_EQ(to_text(bson_to_json(v)), text);
}

}  // namespace
}  // namespace rz
