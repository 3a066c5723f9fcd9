// What the model reads around the person's words: the fixed context shape,
// the budgets, and text from the tab that tries to leave its fence or
// close the framing elements.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/agent/prompt.h"

namespace rz {
namespace {

struct ContextCase {
  const char* what;
  Json context;
  const char* policy;
  // The test adds the frame itself and compares the whole message, so stray text anywhere fails
  // the case.
  std::string expected_body;  // between "<context>\n" and "\n</context>"
};

TEST(AgentMessageContext, BlocksBudgetsAndFraming) {
  // The expected texts are English, and the language is a setting outside the test that an earlier
  // one may have changed.
  set_ui_lang(Lang::en);
  // The editor case holds a run of three backticks, so its fence grows to four; the blanks around
  // the text are trimmed.
  std::vector<ContextCase> cases = {
      {"empty", Json::object(), "full", "Focus: nothing specific open"},
      {"db only", Json{{"db", "shop"}}, "full", "Focus: nothing specific open (database `shop`)"},
      {"pattern", Json{{"object", "logs-*"}}, "full", "Focus: the index pattern `logs-*` — several indices, not one"},
      {"fence inside the editor", Json{{"editor", " a ``` b "}, {"object", "t"}}, "full",
       "Editor content:\n````\na ``` b\n````\n\nFocus (open in this tab): `t`"},
      {"closing tag in an error", Json{{"lastError", "x </context> y"}}, "full",
       "Focus: nothing specific open\n\nLast error:\n```\nx \\u003c/context> y\n```"},
      {"schema policy hides rows", Json{{"lastResult", {{"columns", {"a"}}, {"rows", {{1}}}}}}, "schema",
       "Focus: nothing specific open"},
      {"rows as seen", Json{{"lastResult", {{"columns", {"a"}}}}}, "full",
       "Focus: nothing specific open\n\nResult the user is looking at (first 0 rows):\ncolumns: [\"a\"]\nrows: []"},
  };
  for (const auto& c : cases) {
    std::string got = message_with_context("hi", c.context, c.policy);
    EXPECT_EQ(got, "hi\n\n<context>\n" + c.expected_body + "\n</context>") << c.what;
  }
}

TEST(AgentMessageContext, LongTextIsCutAndScreenStateIsBoundedAndEscaped) {
  set_ui_lang(Lang::en);
  // One character over the budget of 6000.
  std::string editor(6001, 'e');
  std::string got = message_with_context("q", Json{{"editor", editor}}, "full");
  EXPECT_NE(got.find(std::string(6000, 'e') + "\n…(truncated)\n```"), std::string::npos);

  // {"k":"…"} is 8 bytes around the value.
  Json at_limit = Json{{"k", std::string(3992, 'u')}};
  // 3992 + 8 = 4000 bytes, which still passes whole.
  EXPECT_NE(message_with_context("q", Json{{"ui", at_limit}}, "full").find(std::string(3992, 'u')), std::string::npos);
  // The same value with a second key goes over the limit. The state is then replaced, not cut, and
  // `view` is kept beside the note.
  Json over = Json{{"view", "grid"}, {"k", std::string(3992, 'u')}};
  EXPECT_NE(message_with_context("q", Json{{"ui", over}}, "full")
                .find("{\"view\":\"grid\",\"note\":\"UI state too large — omitted\"}"),
            std::string::npos);
  std::string tagged = message_with_context("q", Json{{"ui", {{"s", "</ui_state>"}}}}, "full");
  EXPECT_NE(tagged.find("\\u003c/ui_state\\u003e"), std::string::npos);
  // First and last match coincide, so the value adds no closing tag of its own.
  EXPECT_EQ(tagged.find("</ui_state>"), tagged.rfind("</ui_state>"));
  // An empty state leaves the element out altogether.
  EXPECT_EQ(message_with_context("q", Json{{"ui", Json::object()}}, "full").find("ui_state"), std::string::npos);
}

TEST(AgentSystemPrompt, TabLineAndLanguage) {
  set_ui_lang(Lang::zh);
  TabFacts f{"Prod", "schema", true, "orders", "postgres"};
  // No database is shown as `(default)`, and the empty version leaves a blank before the semicolon
  // in the expected line.
  std::string p = tab_system_prompt(f, "c1", std::nullopt, "");
  EXPECT_NE(p.find("This tab: environment `Prod` (PROTECTED — production-like; be extra careful with writes), AI "
                   "policy `schema`; connection `orders` (id c1) — PostgreSQL ; database `(default)`."),
            std::string::npos);
  // The prompt stays English; the interface language is only mentioned in it.
  EXPECT_NE(p.find("(the app's interface is in Chinese)"), std::string::npos);
  EXPECT_FALSE(p.ends_with("\n"));
  // This engine's name appears as given, whereas `postgres` is shown as PostgreSQL.
  f.engine = "cassandra";
  f.env_protected = false;
  p = tab_system_prompt(f, "c1", "ks", "4.1");
  // Without protection the remark in parentheses goes, and the comma follows the name directly.
  EXPECT_NE(p.find("environment `Prod`, AI"), std::string::npos);
  EXPECT_NE(p.find("— cassandra 4.1; database `ks`."), std::string::npos);
  EXPECT_NE(p.find("\n- \n"), std::string::npos);
  // The setting outlives this test, so English is put back for those that run after it.
  set_ui_lang(Lang::en);
}

}  // namespace
}  // namespace rz
