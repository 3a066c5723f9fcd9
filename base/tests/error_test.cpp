// The error record's JSON and debug forms and the shared mappings.
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/lang.h"

namespace rz {
namespace {

TEST(RpcError, JsonFormWritesDataOnlyWhenPresent) {
  auto e = RpcError::msg(ErrorCode::not_found, "nope");
  EXPECT_EQ(to_text(e.to_json()), R"({"code":"not_found","message":"nope"})");
  e = RpcError::with_data(std::move(e), Json{{"a", 1}});
  // Null counts as data here: the second call replaces the 1, and the key is still written, as
  // "data":null. Only a record that was never given data leaves the key out.
  e = RpcError::with_data(std::move(e), Json(nullptr));
  EXPECT_EQ(to_text(e.to_json()), R"({"code":"not_found","message":"nope","data":null})");
  EXPECT_EQ(e.code, "not_found");
  // A tool's failure record leaves the data out.
  EXPECT_EQ(to_text(rpc_error_to_json(e)), R"({"error":{"code":"not_found","message":"nope"}})");
}

TEST(RpcError, DebugText) {
  auto e = RpcError::msg(ErrorCode::not_found, "say \"hi\"");
  EXPECT_EQ(e.debug(), R"(RpcError { code: "not_found", message: "say \"hi\"", data: None })");
  // Data set straight on the field turns None into Some, with the JSON text inside. The quotes in
  // the message stay escaped in both forms.
  e.data = Json::array({1});
  EXPECT_EQ(e.debug(), R"(RpcError { code: "not_found", message: "say \"hi\"", data: Some([1]) })");
}

TEST(ErrorCode, EveryTextReadsBackAndNoOtherDoes) {
  for (const ErrorCodeInfo& row : error_codes()) {
    EXPECT_EQ(error_code_named(row.text), row.code) << row.text;
    EXPECT_EQ(row.code, row.text);
    EXPECT_FALSE(row.meaning.empty()) << row.text;
  }
  // Lookup is exact: the empty text, other letter case and a trailing blank all give nullopt
  // rather than a nearest match.
  for (std::string_view other : {"", "Not_Found", "not_found ", "maintenance"})
    EXPECT_EQ(error_code_named(other), std::nullopt) << other;
}

TEST(RpcError, SharedMappingsAreEnglishInBothLanguages) {
  // Starting from zh shows that the English texts don't come from the language in force.
  set_ui_lang(Lang::zh);
  EXPECT_EQ(store_error("disk I/O error").message, "local store: disk I/O error");
  EXPECT_EQ(store_error("x").code, "internal");
  EXPECT_EQ(invalid_data_error("bad").message, "invalid data: bad");
  EXPECT_EQ(invalid_data_error("bad").code, "bad_request");
  EXPECT_EQ(missing_param("tabId").message, "missing tabId");
  EXPECT_EQ(not_implemented("conn.save").message, "conn.save is not available yet");
  set_ui_lang(Lang::en);
  EXPECT_EQ(store_error("x").message, "local store: x");
  // EXPECT failures don't end the test, so this still runs after one and en is not left set.
  set_ui_lang(Lang::zh);
}

TEST(Json, ParseBoundsDepthAndRejectsTrailingText) {
  EXPECT_TRUE(parse_json("true \t\r\n"));
  EXPECT_FALSE(parse_json("true x"));
  // The brackets balance, so depth alone decides: 129 levels are refused and 128 are taken.
  EXPECT_FALSE(parse_json(std::string(129, '[') + std::string(129, ']')));
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')));
  // Brackets inside a string open no array, so they need no closing.
  EXPECT_TRUE(parse_json(R"("[[[[")"));
  // The byte 0xFF never occurs in UTF-8, so the string is refused though its quotes match.
  EXPECT_FALSE(parse_json("\"\xff\""));
  // Members keep the order they were read in, b before a, instead of being sorted by key.
  EXPECT_EQ(to_text(*parse_json(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace rz
