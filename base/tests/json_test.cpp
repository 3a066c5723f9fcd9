#include "base/json.h"

#include <gtest/gtest.h>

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

  EXPECT_TRUE(is_text_value(text_value("1")));
  EXPECT_EQ(to_text(text_value("{\"a\":1}")), "{\"a\":1}");
  // A binary value of any other kind is no text value and is written as the library does.
  const Json other = Json::binary({1, 2}, 7);
  EXPECT_FALSE(is_text_value(other));
  EXPECT_EQ(to_text(Json::array({other})), Json::array({other}).dump());
}

}  // namespace
}  // namespace rz
