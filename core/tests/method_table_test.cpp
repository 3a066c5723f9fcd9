// The method table (names, order, exact lookup), the parameter kinds the
// arms read with, the arms that hand calls to not-yet-built subsystems, and
// the two real helpers beside the handler placeholders (the approval answer
// reader and the task-outcome mapping). None of this needs a Core.
#include "core/runtime/method_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "core/access/access.h"
#include "core/agent/agent.h"
#include "core/runtime/params.h"
#include "core/speech/speech.h"
#include "core/tests/method_expectations.h"

namespace rz {
namespace {

// Runs a coroutine to its end on a private io_context and answers its value.
template <typename T>
T run_task(Task<T> task) {
  // The coroutine and its completion handler both run inside io.run() on this thread, so the
  // handler may capture these locals by reference.
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr ep, T v) {
    error = ep;
    // After a throw `v` carries no result, so `out` is filled only when `ep` is null.
    if (!ep) out.emplace(std::move(v));
  });
  // Returns once the context has no work left, which is after the handler above has run.
  io.run();
  // This has to come before `out` is read: after a throw `out` is empty. Rethrowing also lets an
  // exception from the task fail the calling test.
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Only the method name is set and the rest of the Ctx keeps its defaults. The tests pair it with a
// null core, so it suits calls that end in an error before they need either.
Ctx ctx_for(std::string_view method) {
  Ctx ctx;
  ctx.method = std::string(method);
  return ctx;
}

// One expected row of the table. Rows are compared by position, so a method added to the table
// must be added to kListed at the same place.
struct Listed {
  std::string_view name;
  int subsystem;
};

// The vocabulary of the rpc command in the dispatcher's order, with the
// owning subsystem of each method.
constexpr Listed kListed[] = {
    {"app.state", 1},
    {"prefs.set", 1},
    {"app.openUrl", 2},
    {"app.saveDialog", 2},
    {"app.openDialog", 2},
    {"app.locale", 1},
    {"app.copy", 2},
    {"app.update", 2},
    {"account.signIn", 16},
    {"account.signOut", 16},
    {"account.signOutPlan", 16},
    {"ws.list", 17},
    {"ws.switch", 17},
    {"ws.createTeam", 17},
    {"account.refresh", 17},
    {"account.freshen", 16},
    {"accounts.list", 13},
    {"accounts.add", 13},
    {"accounts.signIn", 13},
    {"accounts.signOut", 13},
    {"accounts.status", 13},
    {"accounts.rename", 13},
    {"accounts.remove", 13},
    {"accounts.dismissNote", 13},
    {"bw.teams", 17},
    {"ws.rename", 17},
    {"sync.now", 17},
    {"tree.get", 6},
    {"env.save", 6},
    {"env.delete", 6},
    {"env.reorder", 6},
    {"conn.save", 6},
    {"conn.delete", 6},
    {"conn.share", 19},
    {"conn.shareInfo", 19},
    {"conn.test", 6},
    {"conn.copyTargets", 6},
    {"conn.copyTo", 6},
    {"conn.trustCert", 6},
    {"tunnel.save", 6},
    {"tunnel.delete", 6},
    {"tunnel.test", 6},
    {"obj.move", 6},
    {"tunnel.connect", 6},
    {"tunnel.close", 6},
    {"tunnel.trustHostKey", 6},
    {"conn.open", 7},
    {"conn.close", 6},
    {"conn.live", 6},
    {"table.rows", 7},
    {"widget.data", 7},
    {"ask.list", 12},
    {"ask.update", 12},
    {"ask.delete", 12},
    {"conn.objects", 7},
    {"conn.structure", 7},
    {"conn.completions", 7},
    {"run", 7},
    {"cancel", 7},
    {"explain", 7},
    {"export", 7},
    {"history.list", 1},
    {"mongo.find", 7},
    {"mongo.parse", 7},
    {"mongo.pipelines", 7},
    {"mongo.pipelines.save", 7},
    {"mongo.pipelines.delete", 6},
    {"redis.scan", 7},
    {"redis.key", 7},
    {"es.indices", 7},
    {"es.search", 7},
    {"tabs.load", 1},
    {"tabs.save", 1},
    {"tabs.title", 11},
    {"agent.models", 12},
    {"agent.send", 12},
    {"agent.stop", 12},
    {"agent.history", 12},
    {"agent.clear", 12},
    {"agent.file", 12},
    {"tools.status", 12},
    {"tools.install", 12},
    {"cli.install", 12},
    {"cli.uninstall", 12},
    {"cli.setup", 12},
    {"claude.refresh", 12},
    {"models.save", 12},
    {"models.delete", 12},
    {"models.test", 12},
    {"mcp.status", 14},
    {"mcp.configure", 14},
    {"mcp.tokens", 14},
    {"mcp.tokens.create", 14},
    {"mcp.tokens.revoke", 14},
    {"mcp.grants", 15},
    {"mcp.grants.update", 15},
    {"mcp.grants.revoke", 15},
    {"mcp.consent.pending", 15},
    {"mcp.consent.answer", 15},
    {"approval.respond", 15},
    {"approval.answer", 15},
    {"approval.pending", 15},
    {"tablets.status", 20},
    {"tablets.enable", 20},
    {"tablets.allow", 20},
    {"tablets.deny", 20},
    {"tablets.revoke", 20},
    {"tablets.log", 20},
    {"team.members", 17},
    {"team.invite", 17},
    {"team.confirmPairing", 17},
    {"team.cancelInvite", 17},
    {"team.setRole", 17},
    {"team.remove", 17},
    {"team.roles", 17},
    {"team.policy", 17},
    {"team.policyConfirm", 17},
    {"team.roles.save", 17},
    {"team.roles.delete", 17},
    {"team.settings", 17},
    {"team.settings.save", 17},
    {"team.invites", 17},
    {"team.acceptInvite", 17},
    {"team.audit", 19},
    {"team.audit.export", 19},
    {"team.recovery.rotate", 17},
    {"team.recovery.use", 17},
    {"team.leave", 17},
    {"team.link", 17},
    {"team.devicePairings", 17},
    {"team.confirmDevice", 17},
    {"speech.status", 23},
    {"speech.download", 23},
    {"speech.downloadCancel", 23},
    {"speech.open", 23},
    {"speech.piece", 23},
    {"speech.tidy", 23},
    {"speech.tidyCancel", 23},
    {"speech.finish", 23},
    {"speech.cancel", 23},
    {"speech.transcribe", 23},
    {"speech.learn", 23},
    {"speech.vocabulary", 23},
    {"speech.vocabulary.teamWords", 23},
    {"speech.vocabulary.myWords", 23},
    {"speech.vocabulary.promote", 23},
    {"speech.vocabulary.forget", 23},
    {"speech.licenses", 23},
};

TEST(MethodTable, ListsEveryMethodOnceInOrder) {
  auto table = method_table();
  // An ASSERT, because the loop indexes kListed with the table's size and would read past its end
  // if the table were longer.
  ASSERT_EQ(table.size(), std::size(kListed));
  // The count is written out as well, so a change made to both lists alike still fails until this
  // number is changed too.
  ASSERT_EQ(table.size(), 148u);
  std::set<std::string_view> unique;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kListed[i].name);
    EXPECT_EQ(table[i].name, kListed[i].name);
    EXPECT_EQ(table[i].subsystem, kListed[i].subsystem);
    ASSERT_NE(table[i].arm, nullptr);
    // Only the speech methods share an arm, and they all share the one.
    EXPECT_EQ(table[i].arm == &arm_speech, table[i].name.starts_with("speech."));
    unique.insert(table[i].name);
  }
  // The set compares the text of the names, so a name listed twice would leave it smaller than the
  // table.
  EXPECT_EQ(unique.size(), table.size());
}

TEST(MethodTable, FindsExactNamesOnly) {
  // The entry is bound by reference because the checks below compare addresses: a copy in `e`
  // would differ from the table's own entry.
  for (const MethodEntry& e : method_table()) {
    const MethodEntry* found = find_method(e.name);
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found, &e) << e.name;
    // A copy of the name, not the table's own text, must match too.
    EXPECT_EQ(find_method(std::string(e.name)), &e) << e.name;
  }
  using namespace std::string_view_literals;
  // Near misses: a space before or after, one character too few or too many, another case, a bare
  // prefix, nothing at all. The sv suffix matters for "app.state\0x": it keeps all 11 characters,
  // where a plain literal would end at the NUL and match app.state.
  for (std::string_view miss :
       {"run "sv, " run"sv, "tabs.loa"sv, "tabs.loadd"sv, "App.state"sv, "app.State"sv,
        "app.state\0x"sv, ""sv, "speech."sv, "speech.*"sv, "team.audit.exp"sv, "mcp"sv}) {
    // The quotes in the failure text make a leading or trailing space visible.
    EXPECT_EQ(find_method(miss), nullptr) << '"' << miss << '"';
  }
}

// One row: params, a key, and what each kind reads for it.
struct KindCase {
  // Label for the failure trace. The rows below give the members in this order, and {} in an
  // optional column means nothing is read.
  const char* what;
  Json params;
  std::optional<std::string> str;  // param_str; none = "missing <key>"
  // param_opt_str differs from param_text only for the empty string, which it treats as absent:
  // the "empty text" row has {} here and "" in the next column.
  std::optional<std::string> opt_str;
  // param_text keeps an empty string and answers nothing for values of another type.
  std::optional<std::string> text;
  std::optional<bool> switch_value;  // none = the default
  // param_count goes by the value and not by how the number is written: 1e3 reads as 1000 and -0.0
  // as 0. Negative, fractional and too large numbers (-1, 2.5, 2^64) read as nothing, without
  // rounding or clamping, and so does the text "300".
  std::optional<std::uint64_t> count;
  // param_copy hands over the value as it stands, whatever its type. An absent key and params that
  // are not an object both give null, so an explicit null can't be told from an absent key.
  Json copy;
};

// Each row goes through all six readers, so a row also fixes what the readers of the other kinds
// make of that value. No reader converts between kinds: 1 is not a switch, "true" is a text, and 5
// is a count.
TEST(ParamKinds, ReadEachKindOrFallBack) {
  const Json null = nullptr;
  // The largest count that is accepted. The next whole number, 2^64, no longer fits the integer
  // type; it is expected as a floating-point copy and as no count.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const KindCase cases[] = {
      {"params null", Json(nullptr), {}, {}, {}, {}, {}, null},
      {"params array", Json::array({"k", 1}), {}, {}, {}, {}, {}, null},
      {"params number", Json(5), {}, {}, {}, {}, {}, null},
      {"params string", Json("k"), {}, {}, {}, {}, {}, null},
      {"key absent", Json{{"K", "x"}}, {}, {}, {}, {}, {}, null},
      {"text", Json{{"k", "abc"}}, "abc", "abc", "abc", {}, {}, "abc"},
      {"empty text", Json{{"k", ""}}, "", {}, "", {}, {}, ""},
      {"text as number", Json{{"k", 5}}, {}, {}, {}, {}, 5, 5},
      {"explicit null", Json{{"k", nullptr}}, {}, {}, {}, {}, {}, null},
      {"switch true", Json{{"k", true}}, {}, {}, {}, true, {}, true},
      {"switch false", Json{{"k", false}}, {}, {}, {}, false, {}, false},
      {"switch as text", Json{{"k", "true"}}, "true", "true", "true", {}, {}, "true"},
      {"switch as 1", Json{{"k", 1}}, {}, {}, {}, {}, 1, 1},
      {"count 0", Json{{"k", 0}}, {}, {}, {}, {}, 0, 0},
      {"count -1", Json{{"k", -1}}, {}, {}, {}, {}, {}, -1},
      {"count 2.5", Json{{"k", 2.5}}, {}, {}, {}, {}, {}, 2.5},
      {"count as text", Json{{"k", "300"}}, "300", "300", "300", {}, {}, "300"},
      {"count 1e3", Json::parse(R"({"k":1e3})"), {}, {}, {}, {}, 1000, 1000.0},
      {"count 2^64-1", Json::parse(R"({"k":18446744073709551615})"), {}, {}, {}, {}, max, max},
      {"count 2^64",
       Json::parse(R"({"k":18446744073709551616})"),
       {},
       {},
       {},
       {},
       {},
       18446744073709551616.0},
      {"count 1e30", Json::parse(R"({"k":1e30})"), {}, {}, {}, {}, {}, 1e30},
      {"count -0.0", Json::parse(R"({"k":-0.0})"), {}, {}, {}, {}, 0, -0.0},
      {"object value", Json{{"k", {{"a", 1}}}}, {}, {}, {}, {}, {}, Json{{"a", 1}}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto str = param_str(c.params, "k");
    // The required kind doesn't tell an absent key from a value of the wrong type: both end in
    // bad_request with "missing k". An empty string counts as present.
    if (c.str) {
      ASSERT_TRUE(str.has_value());
      EXPECT_EQ(*str, *c.str);
    } else {
      ASSERT_FALSE(str.has_value());
      EXPECT_EQ(str.error().code, "bad_request");
      EXPECT_EQ(str.error().message, "missing k");
    }
    EXPECT_EQ(param_opt_str(c.params, "k"), c.opt_str);
    EXPECT_EQ(param_text(c.params, "k"), c.text);
    // Read with both defaults, because one alone can't show the fallback: for the text "true", a
    // reader that took it as on would still pass with the default true, and fail only with false.
    EXPECT_EQ(param_switch(c.params, "k", false), c.switch_value.value_or(false));
    EXPECT_EQ(param_switch(c.params, "k", true), c.switch_value.value_or(true));
    EXPECT_EQ(param_count(c.params, "k"), c.count);
    EXPECT_EQ(param_copy(c.params, "k"), c.copy);
  }
}

// Keys are compared byte for byte: no case folding, no trimming.
TEST(ParamKinds, KeysAreExact) {
  // One key differs from the one asked for in case and the other in a trailing space, so neither
  // lookup may succeed.
  Json params = {{"connId", "a"}, {"db ", "b"}};
  EXPECT_FALSE(param_str(params, "connid").has_value());
  EXPECT_FALSE(param_str(params, "db").has_value());
  EXPECT_EQ(param_str(params, "connId").value(), "a");
}

// An expectation with an empty null_params_code is skipped by both tests that run the arms, so its
// arm is not called with their null core.
bool served_here(const MethodExpectation& e) { return !e.null_params_code.empty(); }

// The tests below walk the expectations and not the table, so a method left out there would go
// untested without this check. Rows are paired by index: the order counts too.
TEST(MethodArms, ExpectationsCoverTheTableInOrder) {
  auto table = method_table();
  ASSERT_EQ(kMethodExpectations.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(kMethodExpectations[i].method, table[i].name);
  }
}

// With params that are not an object every key is absent: an arm stops at
// the first required text it reads, or reaches its handler's placeholder.
TEST(MethodArms, ParamsNotAnObjectStopAtTheFirstRequiredText) {
  // Three shapes that are not an object: null, an array and a number. Each has to give the same
  // answer as the others for a given method.
  for (const Json& params : {Json(nullptr), Json::array(), Json(7)}) {
    for (const MethodExpectation& e : kMethodExpectations) {
      if (!served_here(e)) continue;
      SCOPED_TRACE(std::string(e.method) + " with params " + params.dump());
      const MethodEntry* entry = find_method(e.method);
      ASSERT_NE(entry, nullptr);
      // run_task ends the coroutine within this statement, so `params` and the temporary Ctx
      // outlive it even where an arm holds references. The core is null, so an arm has to answer
      // before it uses one.
      Result<Json> answer = run_task(entry->arm(nullptr, ctx_for(e.method), params));
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, e.null_params_code);
      EXPECT_EQ(answer.error().message, e.null_params_message);
    }
  }
}

// With every required text present (and every other kind given as a text,
// which they treat as absent) each arm reaches its handler.
TEST(MethodArms, AllRequiredTextsPresentReachTheHandler) {
  Json params = Json::object();
  for (const char* key :
       {"id",     "name",     "label", "account", "connId",   "fingerprint", "tunnelId",
        "object", "text",     "db",    "coll",    "stmt",     "tabId",       "email",
        "roleId", "memberId", "code",  "digest",  "inviteId", "workspaceId", "pairingId",
        "limit",  "allow",    "on",    "all"}) {
    // An empty string is enough, since param_str counts it as present. An arm that begins to
    // require another text needs its key in this list, or it answers "missing <key>" where
    // not_implemented is expected.
    params[key] = "";
  }
  for (const MethodExpectation& e : kMethodExpectations) {
    if (!served_here(e)) continue;
    SCOPED_TRACE(e.method);
    Result<Json> answer = run_task(find_method(e.method)->arm(nullptr, ctx_for(e.method), params));
    ASSERT_FALSE(answer.has_value());
    // The whole error is compared with the one made for this method, so an arm that stops early at
    // a missing text fails here.
    EXPECT_EQ(answer.error(), not_implemented(e.method));
  }
}

// The speech methods share one arm, so the name has to be told apart further in. This calls
// speech_dispatch directly to check that for each listed name.
TEST(MethodArms, SpeechPlaceholderKnowsItsMethods) {
  for (const MethodEntry& e : method_table()) {
    if (!e.name.starts_with("speech.")) continue;
    auto answer = run_task(speech_dispatch(nullptr, ctx_for(e.name), std::string(e.name), {}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), not_implemented(e.name));
  }
  // "speech.x" has the right prefix but is no listed method. It must be not_found rather than
  // not_implemented, so the prefix alone is not enough.
  auto answer = run_task(speech_dispatch(nullptr, ctx_for("speech.x"), "speech.x", {}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "not_found");
  EXPECT_EQ(answer.error().message, "unknown method speech.x");
}

struct AnswerCase {
  const char* what;
  Json params;
  // The initialisers below give decision, typed environment name and signature in that order, {}
  // being an absent text.
  std::optional<ApprovalAnswer> expected;  // none: refused
};

// The decision must be exactly "allow" or "deny". The two texts may be absent or null, but one of
// another type refuses the whole answer instead of being dropped: "allow" with typedEnvName 3 is
// no approval.
TEST(ApprovalAnswerReader, ReadsDecisionAndOptionalTexts) {
  const AnswerCase cases[] = {
      {"allow", Json{{"decision", "allow"}}, ApprovalAnswer{"allow", {}, {}}},
      {"deny with everything",
       Json{{"decision", "deny"}, {"typedEnvName", "prod"}, {"signature", "tok"}},
       ApprovalAnswer{"deny", "prod", "tok"}},
      // The call's params carry the approval id beside the answer.
      {"other members ignored", Json{{"id", "a1"}, {"decision", "allow"}, {"extra", 1}},
       ApprovalAnswer{"allow", {}, {}}},
      {"null optional texts",
       Json{{"decision", "allow"}, {"typedEnvName", nullptr}, {"signature", nullptr}},
       ApprovalAnswer{"allow", {}, {}}},
      {"empty typed name kept", Json{{"decision", "allow"}, {"typedEnvName", ""}},
       ApprovalAnswer{"allow", "", {}}},
      {"decision missing", Json{{"typedEnvName", "prod"}}, {}},
      {"decision capitalised", Json{{"decision", "Allow"}}, {}},
      {"decision unknown", Json{{"decision", "maybe"}}, {}},
      {"decision boolean", Json{{"decision", true}}, {}},
      {"decision null", Json{{"decision", nullptr}}, {}},
      {"typed name number", Json{{"decision", "allow"}, {"typedEnvName", 3}}, {}},
      {"signature object", Json{{"decision", "deny"}, {"signature", Json::object()}}, {}},
      {"params null", Json(nullptr), {}},
      {"params array", Json::array({"allow"}), {}},
      {"params text", Json("allow"), {}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_approval_answer(c.params);
    if (!c.expected) {
      ASSERT_FALSE(got.has_value());
      // A refusal has to carry some reason; its wording is left open.
      EXPECT_FALSE(got.error().empty());
      // A refused answer has no value, so the member checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->decision, c.expected->decision);
    EXPECT_EQ(got->typed_env_name, c.expected->typed_env_name);
    EXPECT_EQ(got->signature, c.expected->signature);
  }
}

TEST(TaskOutcome, FaultsAndStopsBecomeInternal) {
  Json value = {{"ok", true}};
  // A task that ended normally has its own result passed on unchanged, whether that is a value or,
  // as next, the method's own error with its code "forbidden" kept.
  EXPECT_EQ(map_internal_error(Result<Json>(value)), Result<Json>(value));

  RpcError own = RpcError::msg("forbidden", "no");
  EXPECT_EQ(map_internal_error(Result<Json>(fail(own))), Result<Json>(fail(own)));

  // A JoinError means the task gave no result of its own. Its message is kept, but the kind is
  // not: cancelled here and panicked below both become "internal".
  auto stopped = map_internal_error(
      std::unexpected(JoinError{JoinError::Kind::cancelled, "task was cancelled"}));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), RpcError::msg("internal", "task was cancelled"));

  auto faulted = map_internal_error(std::unexpected(JoinError{JoinError::Kind::panicked, "boom"}));
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error(), RpcError::msg("internal", "boom"));
}

}  // namespace
}  // namespace rz
