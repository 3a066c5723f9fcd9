// Reading a flag from a connection's free-form options.
#include <gtest/gtest.h>

#include "engines/model.h"

namespace rz {
namespace {

TEST(OptionBool, ExactWordsBooleansAndNothingElse) {
  struct Case {
    const char* options;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {R"({"srv":true})", true},     {R"({"srv":false})", false}, {R"({"srv":"yes"})", true},
      {R"({"srv":"true"})", true},   {R"({"srv":"1"})", true},    {R"({"srv":"no"})", false},
      {R"({"srv":"false"})", false}, {R"({"srv":"0"})", false},   {R"({"srv":"Yes"})", {}},
      {R"({"srv":"TRUE"})", {}},     {R"({"srv":" 1"})", {}},     {R"({"srv":""})", {}},
      {R"({"srv":1})", {}},          {R"({"srv":null})", {}},     {R"({"srv":[true]})", {}},
      {R"({"other":true})", {}},     {R"([["srv",true]])", {}},   {R"("srv")", {}},
  };
  for (const auto& c : cases) {
    ConnectSpec spec;
    spec.options = Json::parse(c.options);
    EXPECT_EQ(option_bool(spec, "srv"), c.flag) << c.options;
  }
}

}  // namespace
}  // namespace rz
