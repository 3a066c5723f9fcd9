// The small rules of team administration: site-team slugs, typed codes,
// the member view's device count and "isMe", and lower case for e-mails
// and role names.
#include <gtest/gtest.h>

#include "core/team/admin.h"
#include "core/team/site_teams.h"

namespace rz {
namespace {

// Each run of characters other than ASCII letters and digits becomes one dash, the ends are
// trimmed, and the base is cut at 22 characters and trimmed again: 21 letters plus a dash end as
// 21. A base under two characters becomes "team".
TEST(TeamSlug, BaseOfTheNameThenSixHexDigits) {
  struct Case {
    const char* name;
    const char* base;
  } cases[] = {
      {"Ops Crew!", "ops-crew"},
      {"  --Data  &  Ops--  ", "data-ops"},
      {"数据团队", "team"},
      {"x", "team"},
      {"x!", "team"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "abcdefghijklmnopqrstuv"},
      {"abcdefghijklmnopqrstu vw", "abcdefghijklmnopqrstu"},
      {"Ünïcode Team", "n-code-team"},
  };
  for (const auto& c : cases) {
    const std::string slug = make_team_slug(c.name);
    SCOPED_TRACE(c.name);
    // Seven is the dash plus six hex digits. This must stop the test on a mismatch, as a shorter
    // slug would wrap the unsigned subtraction below.
    ASSERT_EQ(slug.size(), std::string(c.base).size() + 7);
    EXPECT_EQ(slug.substr(0, slug.size() - 7), c.base);
    EXPECT_EQ(slug[slug.size() - 7], '-');
    for (char h : slug.substr(slug.size() - 6))
      EXPECT_TRUE((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f')) << slug;
  }
  EXPECT_NE(make_team_slug("Ops"), make_team_slug("Ops"));
}

TEST(TeamCodes, OnlyAsciiDigitsCount) {
  EXPECT_EQ(code_digits(" 12-34 "), "1234");
  EXPECT_EQ(code_digits("1a2b3c4"), "1234");
  // Fullwidth digits are dropped, not converted to ASCII.
  EXPECT_EQ(code_digits("\uff11\uff12\uff13\uff14"), "");
  EXPECT_EQ(code_digits("01234"), "01234");
}

TEST(TeamMemberView, DevicesAndIsMe) {
  struct Case {
    Json entry;
    std::int64_t devices;
  } cases[] = {
      {{{"deviceCount", 3}, {"devices", Json::array({1, 2})}}, 3},
      {{{"deviceCount", -1}, {"devices", Json::array({1, 2})}}, 2},
      {{{"devices", Json::array({1, 2})}}, 2},
      {Json::object(), 0},
      {Json::array(), 0},
  };
  // A count of 0 or more wins over the device list; -1 falls back to its length, 2.
  for (const auto& c : cases)
    EXPECT_EQ(member_view(c.entry, std::nullopt, "")["devices"], c.devices);

  const Json entry = {{"id", "m1"}, {"email", "Ann@example.com"}};
  // The e-mail comparison is exact, so a difference in case alone gives false.
  EXPECT_EQ(member_view(entry, std::nullopt, "ann@example.com")["isMe"], false);
  EXPECT_EQ(member_view(entry, "0042", "Ann@example.com")["isMe"], true);
  const Json view = member_view(entry, "0042", "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  // All ten keys appear in this order, though the entry holds only two.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "userId", "email", "name", "roleId", "status",
                                            "pairingCode", "devices", "lastSeenAt", "isMe"}));
  EXPECT_EQ(view["pairingCode"], "0042");
  EXPECT_EQ(member_view(Json::array(), std::nullopt, "")["id"], nullptr);
}

TEST(TeamLowerCase, FoldsBeyondAscii) {
  EXPECT_EQ(unicode_lower("Bob@Example.COM"), "bob@example.com");
  EXPECT_EQ(unicode_lower("ÄRGER Ölig"), "ärger ölig");
  // An invalid UTF-8 byte is kept and folding continues after it. "B" stands apart because \xffB
  // would parse as one hex escape.
  EXPECT_EQ(unicode_lower(std::string("a\xff") + "B"), std::string("a\xff") + "b");
}

}  // namespace
}  // namespace rz
