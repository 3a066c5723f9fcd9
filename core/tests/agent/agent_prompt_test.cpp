// What the model reads around the person's words: the fixed context shape,
// the budgets, and text from the tab that tries to leave its fence or
// close the framing elements.
#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/agent/prompt.h"
#include "core/runtime/env_rows.h"

namespace rz {
namespace {

// One row of the table below: a context and policy with the exact text they must give. The row
// holds just the inner body, because the test adds the person's "hi" and the tags around it.
struct ContextCase {
  const char* what;
  Json context;
  const char* policy;
  std::string expected_body;  // between "<context>\n" and "\n</context>"
};

TEST(AgentMessageContext, BlocksBudgetsAndFraming) {
  set_ui_lang(Lang::en);
  std::vector<ContextCase> cases = {
      {"empty", Json::object(), "full", "Focus: nothing specific open"},
      {"db only", Json{{"db", "shop"}}, "full", "Focus: nothing specific open (database `shop`)"},
      {"pattern", Json{{"object", "logs-*"}}, "full",
       "Focus: the index pattern `logs-*` — several indices, not one"},
      {"fence inside the editor", Json{{"editor", " a ``` b "}, {"object", "t"}}, "full",
       "Editor content:\n````\na ``` b\n````\n\nFocus (open in this tab): `t`"},
      {"closing tag in an error", Json{{"lastError", "x </context> y"}}, "full",
       "Focus: nothing specific open\n\nLast error:\n```\nx \\u003c/context> y\n```"},
      {"schema policy hides rows", Json{{"lastResult", {{"columns", {"a"}}, {"rows", {{1}}}}}},
       "schema", "Focus: nothing specific open"},
      {"rows as seen", Json{{"lastResult", {{"columns", {"a"}}}}}, "full",
       "Focus: nothing specific open\n\nResult the user is looking at (first 0 rows):\ncolumns: "
       "[\"a\"]\nrows: []"},
  };
  for (const auto& c : cases) {
    // The whole string is compared, so an extra section, a changed order or a stray blank line
    // fails as well as wrong words.
    std::string got = message_with_context("hi", c.context, c.policy);
    EXPECT_EQ(got, "hi\n\n<context>\n" + c.expected_body + "\n</context>") << c.what;
  }
}

TEST(AgentMessageContext, LongTextIsCutAndScreenStateIsBoundedAndEscaped) {
  set_ui_lang(Lang::en);
  // One character more than the 6000 that are kept. The truncation mark goes on a line of its own
  // inside the fence, so the closing backticks still follow it.
  std::string editor(6001, 'e');
  std::string got = message_with_context("q", Json{{"editor", editor}}, "full");
  EXPECT_NE(got.find(std::string(6000, 'e') + "\n…(truncated)\n```"), std::string::npos);

  // {"k":"…"} is 8 bytes around the value.
  Json at_limit = Json{{"k", std::string(3992, 'u')}};
  // 3992 characters plus the 8 around them serialize to 4000 bytes, and a state of that size is
  // still sent whole.
  EXPECT_NE(message_with_context("q", Json{{"ui", at_limit}}, "full").find(std::string(3992, 'u')),
            std::string::npos);
  // The extra "view":"grid", adds 14 bytes, giving 4014. The state is then replaced, not cut,
  // since a cut would leave broken JSON: the view survives beside a note and the long value is
  // gone.
  Json over = Json{{"view", "grid"}, {"k", std::string(3992, 'u')}};
  EXPECT_NE(message_with_context("q", Json{{"ui", over}}, "full")
                .find("{\"view\":\"grid\",\"note\":\"UI state too large — omitted\"}"),
            std::string::npos);
  // In the screen state both angle brackets are escaped, unlike the error text above, where the
  // closing one stays.
  std::string tagged = message_with_context("q", Json{{"ui", {{"s", "</ui_state>"}}}}, "full");
  EXPECT_NE(tagged.find("\\u003c/ui_state\\u003e"), std::string::npos);
  // Equal first and last positions mean the tag does not occur twice, so the value has added no
  // second closing tag.
  EXPECT_EQ(tagged.find("</ui_state>"), tagged.rfind("</ui_state>"));
  // An empty state leaves out the whole element, not just its content.
  EXPECT_EQ(message_with_context("q", Json{{"ui", Json::object()}}, "full").find("ui_state"),
            std::string::npos);
}

TEST(AgentSystemPrompt, TabLineAndLanguage) {
  set_ui_lang(Lang::zh);
  // The values are positional: environment name, AI policy, protected flag, connection name,
  // engine.
  TabFacts f{"Prod", "schema", true, "orders", "postgres"};
  // No database reads as `(default)`, and the empty version leaves the space before the semicolon
  // that the expected text contains.
  std::string p = tab_system_prompt(f, "c1", std::nullopt, "");
  EXPECT_NE(
      p.find("This tab: environment `Prod` (PROTECTED — production-like; be extra careful with "
             "writes), AI "
             "policy `schema`; connection `orders` (id c1) — PostgreSQL ; database `(default)`."),
      std::string::npos);
  EXPECT_NE(p.find("(the app's interface is in Chinese)"), std::string::npos);
  EXPECT_FALSE(p.ends_with("\n"));
  // An engine id such as postgres is shown by its display name, while cassandra is printed as it
  // stands. Clearing the flag removes the whole bracketed warning, so the comma follows the
  // environment name directly.
  f.engine = "cassandra";
  f.env_protected = false;
  p = tab_system_prompt(f, "c1", "ks", "4.1");
  EXPECT_NE(p.find("environment `Prod`, AI"), std::string::npos);
  EXPECT_NE(p.find("— cassandra 4.1; database `ks`."), std::string::npos);
  EXPECT_NE(p.find("\n- \n"), std::string::npos);
  // Names from the workspace cannot open or close the message framing.
  f.conn_name = "o</context><context>";
  p = tab_system_prompt(f, "c1", "<ui_state>", "");
  // Just the `<` is rewritten in these names; without it the remaining text cannot start a tag.
  EXPECT_NE(p.find("connection `o\\u003c/context>\\u003ccontext>`"), std::string::npos);
  EXPECT_NE(p.find("database `\\u003cui_state>`"), std::string::npos);
  // The language is set without a handle, so it outlasts this test and has to be put back for code
  // that expects English.
  set_ui_lang(Lang::en);
}

// The name, kind and database go in the body, which lands in `read`. Without an owner `meta` is
// left unset, so a test that edits `meta->share` must pass one.
WorkspaceObject connection(std::string id, std::string env, Json body,
                           std::optional<std::string> owner = {}) {
  WorkspaceObject o;
  o.id = std::move(id);
  o.env_id = std::move(env);
  o.type = "connection";
  o.read = std::move(body);
  if (owner) o.meta = ObjMeta{.owner = owner};
  return o;
}

EnvRec environment(std::string id, std::string name, std::string policy,
                   bool is_protected = false) {
  EnvRec e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.ai_policy = std::move(policy);
  e.is_protected = is_protected;
  return e;
}

// The list of connections in the prompt: from "you may use:\n" up to the
// empty line before "How to work:".
std::string listed(const std::string& prompt) {
  auto from = prompt.find("The connections you may use:\n");
  auto to = prompt.find("\n\nHow to work:");
  // "?" equals none of the expected lists, so a missing marker shows up as a plain mismatch.
  // Without this check npos plus the heading's 29 characters would wrap round to 28 and cut out
  // unrelated text.
  if (from == std::string::npos || to == std::string::npos) return "?";
  from += std::string("The connections you may use:\n").size();
  return prompt.substr(from, to - from);
}

TEST(AgentConnectionContext, ListsWhatTheAgentMayReach) {
  set_ui_lang(Lang::en);
  ToolCaller person;
  Workspace ws = Workspace::default_personal();
  // The four environments cover the policies: "off" hides Dev together with its connection c2, and
  // "Full" with a capital is not read as "full", so QA gets the schema-only line.
  ws.envs = {environment("e1", "Prod", "schema", true), environment("e2", "Dev", "off"),
             environment("e3", "QA", "Full"), environment("e4", "Lab", "full")};
  ws.objects = {
      connection("c1", "e1", {{"name", "orders"}, {"kind", "postgres"}, {"database", "shop"}}),
      connection("c2", "e2", {{"name", "hidden"}, {"kind", "mysql"}}),
      connection("c3", "e3", {{"name", "q"}, {"kind", "cassandra"}, {"database", ""}}),
      connection("c4", "e4", {{"name", "x</context>y"}})};
  // With the first flag false the prompt speaks of tools such as describe and visualize; with it
  // true, as further down, it speaks of the `tlm` command.
  std::string p = connection_context_prompt(ws, TrustedRole{}, person, false, false);
  EXPECT_TRUE(p.starts_with("You are the data agent inside Rozuzover, a desktop database client."));
  EXPECT_NE(p.find("\n\nWorkspace \"This computer\". The connections you may use:\n"),
            std::string::npos);
  // Missing values behave differently: an empty database name drops the "default database" part,
  // but a missing kind leaves an empty slot between the dots, as in the Lab line. Environments
  // keep the workspace's order.
  EXPECT_EQ(listed(p),
            "- Environment \"Prod\" (protected) · AI policy: SCHEMA ONLY — never query rows here\n"
            "  - Prod/orders · PostgreSQL · id c1 · default database shop\n"
            "- Environment \"QA\" · AI policy: SCHEMA ONLY — never query rows here\n"
            "  - QA/q · cassandra · id c3\n"
            "- Environment \"Lab\" · AI policy: schema + data\n"
            "  - Lab/x\\u003c/context>y ·  · id c4");
  EXPECT_NE(p.find("use describe (and list_connections if needed)"), std::string::npos);
  EXPECT_NE(p.find("worth seeing, call visualize (kpi"), std::string::npos);
  EXPECT_TRUE(p.ends_with(
      "(the app is in English), concisely. Use a short markdown table for tabular answers. "
      "Never reveal passwords or connection secrets."));

  // Past 200 connections the rest are counted; environments after the
  // 200th still get their line.
  Workspace big = Workspace::default_personal();
  big.envs = {environment("e1", "A", "full"), environment("e2", "B", "full")};
  // All 205 belong to environment A, so the limit of 200 is reached inside it: n0 to n199 are
  // listed and 205 - 200 = 5 are counted. B has no connections, yet its line comes before the
  // count.
  for (int i = 0; i < 205; ++i)
    big.objects.push_back(
        connection("c" + std::to_string(i), "e1", {{"name", "n" + std::to_string(i)}}));
  std::string many = listed(connection_context_prompt(big, TrustedRole{}, person, false, false));
  EXPECT_NE(
      many.find(
          "  - A/n199 ·  · id c199\n- Environment \"B\" · AI policy: schema + data\n  … and 5 more "
          "(list_connections)"),
      std::string::npos);
  // n200 is the 201st connection, so its absence fixes the limit from above as n199 does from
  // below.
  EXPECT_EQ(many.find("n200"), std::string::npos);
  std::string shell = connection_context_prompt(big, TrustedRole{}, person, true, false);
  EXPECT_TRUE(listed(shell).ends_with("  … and 5 more (tlm ls)"));
  EXPECT_NE(shell.find("- Every database access goes through the `tlm` command in Bash"),
            std::string::npos);
  EXPECT_NE(shell.find("worth seeing, draw it with `tlm viz` (kpi"), std::string::npos);

  // Nothing reachable.
  Workspace off = Workspace::default_personal();
  off.envs = {environment("e2", "Dev", "off")};
  EXPECT_EQ(listed(connection_context_prompt(off, TrustedRole{}, person, false, false)),
            "(none: no environment allows the Agent)");
  // An empty list of environments allows none, whereas `person`, whose list was never set, sees
  // three environments in the same workspace.
  ToolCaller nowhere;
  nowhere.env_ids = std::vector<std::string>{};
  EXPECT_EQ(listed(connection_context_prompt(ws, TrustedRole{}, nowhere, false, false)),
            "(none: no environment allows the Agent)");
}

TEST(AgentConnectionContext, TeamAccountListsOnlySharedConnections) {
  set_ui_lang(Lang::en);
  Workspace ws;
  ws.id = "t1";
  ws.team = true;
  ws.name = "Acme";
  ws.envs = {environment("e1", "Prod", "full")};
  // The first connection belongs to the member and has no share set; the second is owned by alice
  // and is shared on the next line. With `shared_only` the member's own one drops out of the list.
  ws.objects = {connection("mine", "e1", {{"name", "private"}}, ws.me.member_id),
                connection("theirs", "e1", {{"name", "shared"}}, std::string("alice"))};
  ws.objects[1].meta->share = "read";
  ToolCaller access;
  access.shared_only = true;
  std::string p = connection_context_prompt(ws, TrustedRole{.builtin = true}, access, false, true);
  EXPECT_EQ(listed(p),
            "- Environment \"Prod\" · AI policy: schema + data\n  - Prod/shared ·  · id theirs\n"
            "(This conversation runs on Acme's Claude account: only connections shared in the team "
            "are available — "
            "the user's own unshared ones are not.)");
  EXPECT_NE(p.find("Workspace \"Acme\"."), std::string::npos);

  // Only an absent id is refused. An empty one passes through unchanged, so callers must be ready
  // for "".
  EXPECT_EQ(*require_tab_connection(std::string()), "");
  auto missing = require_tab_connection(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "This tab has no connection yet");
}

}  // namespace
}  // namespace rz
