#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_text.h"

namespace rz {
namespace {

// A text value goes out as its text, wherever it sits in a tree, and the
// rest of the tree is written as it would be without it.
TEST(TextValues, GoOutAsTheirTextInsideAnyTree) {
  const Json part = Json::parse(R"([[1,"a\"b\n",null,{"x":[true,-2.5]}],[18446744073709551615]])");
  const std::string part_text = to_text(part);

  Json with_text = Json::object();
  with_text["ké\"y"] = "é \x01 bad\xC3";
  with_text["results"] = Json::array({text_value(part_text), Json{{"rows", text_value("[]")}}});
  with_text["n"] = 3;

  Json plain = with_text;
  expand_text_values(plain);
  EXPECT_FALSE(is_text_value(plain["results"][0]));
  EXPECT_EQ(plain["results"][0], part);
  EXPECT_EQ(plain["results"][1]["rows"], Json::array());
  EXPECT_EQ(to_text(with_text), to_text(plain));

  // In pieces, the same bytes, with each text value's bytes where the value
  // keeps them rather than copied.
  const TextPieces pieces = to_text_pieces(with_text);
  std::string joined;
  for (std::string_view p : pieces.pieces) joined.append(p);
  EXPECT_EQ(joined, to_text(plain));
  EXPECT_EQ(pieces.size(), joined.size());
  const auto& first = with_text["results"][0].get_binary();
  EXPECT_TRUE(std::any_of(pieces.pieces.begin(), pieces.pieces.end(), [&](std::string_view p) {
    return p.data() == reinterpret_cast<const char*>(first.data()) && p.size() == first.size();
  }));
  EXPECT_EQ(to_text_pieces(part).pieces.size(), 1u);

  EXPECT_TRUE(is_text_value(text_value("1")));
  EXPECT_EQ(to_text(text_value("{\"a\":1}")), "{\"a\":1}");
  // A binary value of any other kind is no text value and is written as the library does.
  const Json other = Json::binary({1, 2}, 7);
  EXPECT_FALSE(is_text_value(other));
  EXPECT_EQ(to_text(Json::array({other})), Json::array({other}).dump());
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A text value made of pieces is its pieces' bytes one after another,
// written from where the pieces are, read back as that text, and counted
// as the text it makes.
TEST(TextValues, InPiecesAreTheTextTheyMake) {
  const std::string whole = R"({"rows":[[1,"a\"b"],[2,"\u0001é"]],"docs":[{"a":[1]},2]})";
  std::vector<std::vector<std::uint8_t>> parts = {bytes(R"({"rows":)"),
                                                  bytes(R"([[1,"a\"b"])"),
                                                  bytes(R"(,[2,"\u0001é"]])"),
                                                  {},
                                                  bytes(R"(,"docs":[{"a":[1]},2]})")};
  const Json pieced = text_value(std::move(parts), 2);
  ASSERT_TRUE(is_text_value(pieced));
  const Json tree = Json{{"results", Json::array({pieced, 7})}};
  EXPECT_EQ(to_text(pieced), whole);
  EXPECT_EQ(to_text(tree), R"({"results":[)" + whole + ",7]}");
  const TextPieces out = to_text_pieces(tree);
  const auto& second = tree["results"][0][1].get_binary();
  EXPECT_TRUE(std::any_of(out.pieces.begin(), out.pieces.end(), [&](std::string_view p) {
    return p.data() == reinterpret_cast<const char*>(second.data());
  }));
  EXPECT_EQ(text_value_array_size(pieced, "rows"), 2u);
  EXPECT_EQ(text_value_array_size(pieced, "docs"), 2u);
  EXPECT_EQ(to_text(text_as_string(tree)), to_text(Json(to_text(tree))));
  Json expanded = tree;
  expand_text_values(expanded);
  EXPECT_EQ(expanded["results"][0], Json::parse(whole));
  // One piece is a plain text value.
  std::vector<std::vector<std::uint8_t>> one = {bytes("[1]")};
  const Json single = text_value(std::move(one), 1);
  EXPECT_TRUE(single.is_binary() && is_text_value(single));
  EXPECT_EQ(to_text(single), "[1]");
}

// The string of a tree's text is written as the library writes that text
// as a string, whatever the text holds; from text values it is a text value
// itself, except where their bytes are not UTF-8, which the library mends
// its own way.
TEST(TextValues, AsAStringWriteTheStringOfTheirText) {
  struct Case {
    Json value;
    bool text;  // the string is a text value
  };
  const Case cases[] = {
      {text_value(R"({"rows":[[1,"plain"]]})"), true},
      {Json{{"ké\"y", "a\\b"}, {"r", text_value(R"(["q\"uote","back\\slash","\n\u0001"])")}}, true},
      {text_value(std::string("[\"\x01\x1f\b\t\n\f\r\x7f\"]")), true},
      {text_value("[\"é 中 😀 \xEF\xBF\xBD\"]"), true},
      {Json::array({text_value("1"), "x\ty", 2.5, nullptr}), true},
      {text_value("[\"bad\xC3\"]"), false},
      {text_value("[\"overlong\xC0\xAF\"]"), false},
      {text_value("[\"surrogate\xED\xA0\x80\"]"), false},
      {Json{{"rows", Json::array({1, "é\"x"})}}, false},
      {Json("a \"string\""), false},
  };
  for (const Case& c : cases) {
    const Json s = text_as_string(c.value);
    EXPECT_EQ(to_text(s), to_text(Json(to_text(c.value)))) << to_text(c.value);
    EXPECT_EQ(is_text_value(s), c.text) << to_text(c.value);
    // In a tree, as an answer carries it.
    EXPECT_EQ(to_text(Json{{"text", s}}), to_text(Json{{"text", to_text(c.value)}}));
  }
}

// Long texts are scanned a word at a time: whatever needs escaping, and
// each byte at the edge of what does, is found at every place in a word and
// in the short tail after the last whole word.
TEST(TextValues, AsAStringFindEveryEscapeWhereverItStands) {
  const std::string marks[] = {"\"", "\\", "\n", "\x01", "\x1f", " ",  "\x7f", "!",
                               "#",  "[",  "]",  "\\\"", "é",    "中", "\xC3"};
  for (const std::string& mark : marks) {
    for (std::size_t before = 0; before < 19; ++before) {
      const std::string text = std::string(before, 'a') + mark + std::string(19 - before, 'b');
      const Json s = text_as_string(text_value(text));
      EXPECT_EQ(to_text(s), to_text(Json(text))) << before << " " << to_text(Json(mark));
      EXPECT_EQ(is_text_value(s), mark != "\xC3") << before << " " << to_text(Json(mark));
    }
  }
}

// The length of one member array is read from the text alone: nested
// arrays, objects and strings that look like JSON count as one element.
TEST(TextValues, MemberArraySizeIsReadFromTheText) {
  struct Case {
    Json value;
    const char* key;
    std::optional<std::size_t> size;
  };
  const Case cases[] = {
      {text_value(R"({"columns":["a"],"rows":[[1,[2,3]],[{"rows":[1,2,3]}],["],[\"x"],[]]})"),
       "rows", 4},
      {text_value(R"({"docs":[{"a":[1]},2,null,"x",true]})"), "docs", 5},
      {text_value(R"({"rows":[]})"), "rows", 0},
      {text_value(R"({"meta":{"rows":[1,2]},"n":1})"), "rows", std::nullopt},  // not at the top
      {text_value(R"({"rows":7})"), "rows", std::nullopt},
      {text_value(R"([[1],[2]])"), "rows", std::nullopt},
      {text_value(R"({"rows":[1,2)"), "rows", std::nullopt},        // cut short
      {Json{{"rows", Json::array({1, 2})}}, "rows", std::nullopt},  // a tree, not a text
      // Made with the count of its rows: the count, and the text for the rest.
      {text_value(bytes(R"({"rows":[[1],[2],[3]],"docs":[1]})"), 3), "rows", 3},
      {text_value(bytes(R"({"rows":[[1],[2],[3]],"docs":[1]})"), 3), "docs", 1},
      {text_value(bytes(R"({"rows":[]})"), 0), "rows", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_value_array_size(c.value, c.key), c.size) << to_text(c.value);
  }
}

// The member readers tell a missing member from a null one, and a value
// that is no object reads like one without the member.
TEST(JsonMembers, MissingNullAndWrongTypes) {
  const Json object = Json::parse(R"({"n":null,"t":true,"f":false,"s":"true","x":{"k":1}})");
  struct Case {
    Json value;
    const char* key;
    bool found;
    const char* as_value;  // member_or_null's text
    bool is_true;
  };
  const Case cases[] = {
      {object, "n", true, "null", false},
      {object, "t", true, "true", true},
      {object, "f", true, "false", false},
      {object, "s", true, "\"true\"", false},
      {object, "x", true, R"({"k":1})", false},
      {object, "missing", false, "null", false},
      {Json::array({"t"}), "t", false, "null", false},
      {Json("t"), "t", false, "null", false},
      {Json(), "t", false, "null", false},
  };
  for (const auto& c : cases) {
    const Json* found = member(c.value, c.key);
    EXPECT_EQ(found != nullptr, c.found) << c.key;
    if (found) {
      EXPECT_EQ(found, &*c.value.find(c.key)) << c.key;
    }
    EXPECT_EQ(to_text(member_or_null(c.value, c.key)), c.as_value) << c.key;
    EXPECT_EQ(member_true(c.value, c.key), c.is_true) << c.key;
  }
  EXPECT_EQ(text_member(object, "s"), "true");
  EXPECT_FALSE(text_member(object, "t"));
  EXPECT_FALSE(text_member_ptr(object, "n"));
}

}  // namespace
}  // namespace rz
