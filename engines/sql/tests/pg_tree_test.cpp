// The parser tree's reader against the plain JSON type on the same texts:
// the same values, members in the same order, the same texts refused.
#include "engines/sql/pg_tree.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace rz::sql {
namespace {

// The tree as a plain JSON value, and whether each object's members are
// sorted by name, each once.
nlohmann::json plain(const PgNode& n, bool& sorted) {
  switch (n.kind()) {
    case PgNode::Kind::Null:
      return nullptr;
    case PgNode::Kind::False:
      return false;
    case PgNode::Kind::True:
      return true;
    case PgNode::Kind::Number:
      return nlohmann::json::parse(n.text());
    case PgNode::Kind::String:
      return std::string(n.text());
    case PgNode::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const PgNode& e : n.items()) out.push_back(plain(e, sorted));
      return out;
    }
    case PgNode::Kind::Object: {
      auto out = nlohmann::json::object();
      for (std::size_t i = 0; i < n.size(); ++i) {
        if (i > 0 && !(n[i - 1].key() < n[i].key())) sorted = false;
        out[std::string(n[i].key())] = plain(n[i], sorted);
        if (n.find(n[i].key()) != &n[i]) sorted = false;
      }
      return out;
    }
  }
  return nullptr;
}

TEST(PgTree, ReadsWhatThePlainJsonTypeReads) {
  const char* texts[] = {
      "{}",
      "[]",
      " \t\n{\"b\": [1, -2, 3.5e-1, {\"c\": null}], \"a\": true, \"\": false}\r\n",
      "{\"a\":1,\"a\":{\"x\":2},\"b\":3}",  // the last of a name stays
      "{\"z\":{\"y\":[{\"x\":\"w\"}]},\"aa\":[],\"a\":{}}",
      "\"\\u00e9\\u20ac\\ud83d\\ude00 \\\" \\\\ \\/ \\b\\f\\n\\r\\t\"",
      "{\"\\u0041\":1,\"A\":2,\"B\":\"caf\xc3\xa9\"}",
      "[\"\xe2\x82\xac\xf0\x9f\x98\x80\"]",
      "0",
      "-0.5E+3",
      // Refused by both.
      "",
      "  ",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "[1 2]",
      "01",
      "1.",
      "-",
      "tru",
      "{} {}",
      "\"a\tb\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\\ud800\"",
      "\"\\ud800\\u0041\"",
      "\"\xc0\xaf\"",
      "\"\xe2\x82\"",
      "\"\xed\xa0\x80\"",
      "[\"a\"\xc3\xa9]",
      "{\"a\":[}",
      "[[[[",
  };
  for (const char* text : texts) {
    auto want = nlohmann::json::parse(text, nullptr, false);
    auto got = PgTree::parse(text, 100);
    ASSERT_EQ(got.has_value(), !want.is_discarded()) << text;
    if (!got) continue;
    bool sorted = true;
    EXPECT_EQ(plain(got->root(), sorted), want) << text;
    EXPECT_TRUE(sorted) << text;
    EXPECT_EQ(got->root().dump(), want.dump()) << text;
  }
}

TEST(PgTree, NestingIsBoundedWithoutRecursion) {
  const std::string five = "[[[{\"a\":[]}]]]";  // five levels
  EXPECT_TRUE(PgTree::parse(five, 5));
  EXPECT_FALSE(PgTree::parse(five, 4));
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_TRUE(PgTree::parse(deep, 50000));
  EXPECT_FALSE(PgTree::parse(deep, 49999));
}

TEST(PgTree, MembersAreFoundByName) {
  auto tree = PgTree::parse(
      "{\"kind\":\"VAR_SET_VALUE\",\"ival\":{\"ival\":1},\"n\":7,\"big\":99999999999,\"s\":\"7\"}",
      10);
  ASSERT_TRUE(tree);
  const PgNode& root = tree->root();
  EXPECT_EQ(root.string_member("kind"), "VAR_SET_VALUE");
  EXPECT_EQ(root.string_member("n"), std::nullopt);
  EXPECT_EQ(root.find("missing"), nullptr);
  EXPECT_EQ(root.find("kind")->find("x"), nullptr);  // a string has no members
  EXPECT_EQ(root.find("ival")->int_member("ival", 0), 1);
  EXPECT_EQ(root.int_member("n", 0), 7);
  EXPECT_EQ(root.int_member("missing", -4), -4);
  EXPECT_EQ(root.int_member("s", -4), -4);
  EXPECT_EQ(root.int_member("big", -4), -4);
  EXPECT_TRUE(PgNode::empty_object().is_object());
  EXPECT_EQ(PgNode::empty_object().dump(), "{}");
}

}  // namespace
}  // namespace rz::sql
