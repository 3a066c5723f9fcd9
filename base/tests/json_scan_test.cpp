// The in-place reader answers what parse_json answers: the same value for
// every text the parser takes, and a failure for every text it refuses.
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <vector>

namespace rz {
namespace {

// The value read whole through the reader; none when it failed.
std::optional<Json> scanned(std::string_view text) {
  JsonScan scan(text);
  Json v = scan.value();
  if (scan.failed() || !scan.finish()) return std::nullopt;
  return v;
}

// Every member and item walked, each scalar read as a value: what a walk
// that reads a page member by member sees.
std::optional<Json> walked(JsonScan& scan, int depth = 0) {
  if (depth > 200) return std::nullopt;
  switch (scan.peek()) {
    case '{': {
      Json out = Json::object();
      bool ok = scan.object([&](std::string_view key) {
        auto v = walked(scan, depth + 1);
        if (!v) return false;
        out[std::string(key)] = std::move(*v);
        return true;
      });
      if (!ok) return std::nullopt;
      return out;
    }
    case '[': {
      Json out = Json::array();
      bool ok = scan.array([&] {
        auto v = walked(scan, depth + 1);
        if (!v) return false;
        out.push_back(std::move(*v));
        return true;
      });
      if (!ok) return std::nullopt;
      return out;
    }
    default: {
      Json v = scan.value();
      if (scan.failed()) return std::nullopt;
      return v;
    }
  }
}

TEST(JsonScan, ReadsExactlyWhatTheParserReads) {
  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  const std::string deep_member =
      "{\"a\":" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}";
  const std::string too_deep_member =
      "{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
  const std::string cases[] = {
      // Scalars, numbers at the edges of their types.
      "0", "-0", "12", "-12", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.5", "-2.5e-3", "1E400", "true", "false",
      "null", " \t\r\n 7 \n",
      // Strings: escapes, surrogate pairs, UTF-8.
      R"("")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u4e2d\ud83d\ude00")", "\"é中😀\"",
      R"({"k\u00e9y":"v","k\"2":[1,{"x":null}]})",
      // Strings past one word, read in place up to the escape or the byte
      // that ends them.
      "\"abcdefghijklmnop\"", R"("abcdefghijklmn\"op\n")", "\"abcdefghijklé中\"",
      // Members given twice keep the last value in the first place; keys
      // with escapes, inside values whose own keys have them too.
      R"({"a":1,"a":{"b":2}})", R"({"a":1,"b":2,"a":3})",
      R"({"k\u00e9":{"x\u00e9":1,"x\u00e9":[2]},"k\u00e9":{"y\"":3},"z":4})",
      R"([{},[],{"a":[]},""])", deep_ok, deep_member,
      // Refused.
      "", " ", "01", "1.", ".5", "-", "+1", "1e", "tru", "nul", "[1,]", "{\"a\":1,}", "{\"a\"1}",
      "[1 2]", "{1:2}", "\"abc", "\"\\x\"", "\"\\u12\"", R"("\ud83d")", R"("\ude00")",
      R"("\ud83d\u0041")", "\"a\x01\"", "\"\xC3\"", "\"\xFF\"", "\"\xED\xA0\x80\"", "[1]]", "{} {}",
      "[", "]", too_deep, too_deep_member, "\"abcdefghij\x01\"", "\"abcdefghijklmnop",
      "\"abcdefghij\xC3\"", R"({"abcdefghij\x":1})"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size() > 60 ? text.substr(0, 60) + "..." : text);
    const auto parsed = parse_json(text);
    const auto whole = scanned(text);
    ASSERT_EQ(whole.has_value(), parsed.has_value());
    JsonScan scan(text);
    auto each = walked(scan);
    const bool walked_ok = each && scan.finish();
    ASSERT_EQ(walked_ok, parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(*whole, *parsed);
    EXPECT_EQ(whole->type(), parsed->type());
    EXPECT_EQ(to_text(*whole), to_text(*parsed));
    EXPECT_EQ(*each, *parsed);
    // The numbers keep the parser's kinds (unsigned, signed, float).
    EXPECT_EQ(to_text(*each), to_text(*parsed));
  }
}

// Skipping steps over a value of any shape and leaves the reader on what
// follows it; a value taken as it stands is its text without the blanks
// around it.
TEST(JsonScan, SkipsAnyValueToWhatFollows) {
  const std::string_view text =
      R"({"skip":{"a":[1,{"b":"\"}]"}],"c":{}},"keep":"yes","also": [[],[{}]] ,"n":-1,)"
      R"("raw":{"x\u00e9":"\"}"} ,"num": -2.5e3})";
  JsonScan scan(text);
  Json kept = Json::object();
  std::vector<std::string_view> raws;
  ASSERT_TRUE(scan.object([&](std::string_view key) {
    if (key == "keep" || key == "n") {
      kept[std::string(key)] = scan.value();
      return true;
    }
    if (key == "also" || key == "raw" || key == "num") {
      std::string_view got;
      if (!scan.raw(got)) return false;
      raws.push_back(got);
      return true;
    }
    return scan.skip();
  }));
  EXPECT_TRUE(scan.finish());
  EXPECT_EQ(kept, (Json{{"keep", "yes"}, {"n", -1}}));
  EXPECT_EQ(raws, (std::vector<std::string_view>{"[[],[{}]]", R"({"x\u00e9":"\"}"})", "-2.5e3"}));
  // A value that is not one fails the walk.
  JsonScan bad(R"({"a":[1,}])");
  EXPECT_FALSE(bad.object([&](std::string_view) {
    std::string_view got;
    return bad.raw(got);
  }));
}

}  // namespace
}  // namespace rz
