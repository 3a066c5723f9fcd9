/*
 * Sends calls through tablet_gate as a tablet would and checks the HTTP status, the refusal
 * reason, the adjusted result and the handling of signed decisions. The earlier tests go through
 * gate() and rpc(), which build a request context from the fixture's screen with no remote host
 * behind it. The share test boots the core again with a scripted verifier, so it alone decides
 * what a signature is worth. The last two tests leave the gate out and put really signed tokens to
 * the verifier from make_tablet_decision_verifier, where the order of calls matters because each
 * accepted token is remembered.
 */
#include "core/tablets/gate.h"

#include <gtest/gtest.h>

#include <map>
#include <string_view>

#include "base/lang.h"
#include "core/records/history.h"
#include "core/runtime/method_table.h"
#include "core/tablets/service.h"
#include "core/tests/core_fixture.h"
#include "core/tests/tablets/signing_tablet.h"

namespace rz::testing {
namespace {

// A verifier that answers what the test set and remembers what it was asked.
class ScriptedVerifier final : public ApprovalVerifier {
 public:
  std::expected<Decision, std::string> verify(const Ctx&, std::string_view screen,
                                              std::string_view token, std::string_view kind,
                                              std::string_view id) override {
    // The question is recorded before the answer is given, so refused checks are listed too. The
    // four texts are joined as screen|token|kind|id, which lets a test compare a whole question
    // with one string.
    asked.push_back(std::string(screen) + "|" + std::string(token) + "|" + std::string(kind) + "|" +
                    std::string(id));
    return answer;
  }
  // Starts as a refusal, so a test that sets no answer cannot pass by accident with an accepted
  // decision.
  std::expected<Decision, std::string> answer = std::unexpected("remote_off");
  std::vector<std::string> asked;
};

// Plays one tablet, tab-1, against the core of CoreFixture. Message texts are compared in English,
// so the language is switched for the test and put back to Chinese in TearDown.
class TabletGateTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // Follows the base SetUp because booting a core reads the language from its folder and would
    // otherwise replace this choice.
    set_ui_lang(Lang::en);
    screen.id = "tab-1";
    screen.name = "Kitchen";
    screen.platform = "ipad";
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }
  // Waits for the gate's answer and returns it whole, so a test can look at the status as well as
  // the body. The nullptr stands where a running remote host would be.
  GateResponse gate(const std::string& method, const std::string& path, const std::string& body) {
    return block(tablet_gate(core, tablet_request_context(screen, nullptr), method, path, body));
  }
  // For calls that are well formed as HTTP and JSON. Refusals and handler errors also come with
  // status 200 and are told apart by the "error" field in the body, hence the fixed status check.
  // A body that cannot be parsed is returned as null.
  Json rpc(const Json& body) {
    auto r = gate("POST", "/rpc", to_text(body));
    EXPECT_EQ(r.status, 200);
    return parse_json(r.body).value_or(Json());
  }
  remote::Screen screen;
};

// Route, method, body and the local-only and parameter rules, one row each.
TEST_F(TabletGateTest, RoutesBodiesAndRefusals) {
  struct Case {
    const char* name;
    std::string http, path, body;
    int status;
    // For status 200: the reason key of a refusal, or empty for a call
    // that reached the dispatcher. Otherwise the whole answer.
    std::string expect;
  };
  // Some rows differ in one detail only. "too deep" nests 129 arrays, which is valid JSON but must
  // be answered like broken JSON. "prefs table order" names mcpEnabled first yet expects
  // claude_cli, so the reason does not simply follow the first key of the patch. For the exports
  // only the boolean true counts as inline: the text "true", false and a missing value are all
  // refused. For agent.file the action is case-sensitive, and a path that is absolute or climbs
  // out with ".." is refused.
  const Case cases[] = {
      {"GET", "GET", "/rpc", R"({"method":"app.state"})", 405,
       R"({"error":{"code":"bad_request","message":"POST /rpc"}})"},
      {"sub-path", "POST", "/rpc/x", "{}", 404,
       R"({"error":{"code":"not_found","message":"no route /rpc/x"}})"},
      {"upper case route", "POST", "/RPC", "{}", 404,
       R"({"error":{"code":"not_found","message":"no route /RPC"}})"},
      {"query cut", "post", "/rpc?debug=1", R"({"method":"ws.list"})", 200, ""},
      {"lone brace", "POST", "/rpc", "{", 400,
       R"({"error":{"code":"bad_request","message":"the body must be JSON {method, params}"}})"},
      {"empty body", "POST", "/rpc", "", 400,
       R"({"error":{"code":"bad_request","message":"the body must be JSON {method, params}"}})"},
      {"null", "POST", "/rpc", "null", 400,
       R"({"error":{"code":"bad_request","message":"missing method"}})"},
      {"array", "POST", "/rpc", "[]", 400,
       R"({"error":{"code":"bad_request","message":"missing method"}})"},
      {"number method", "POST", "/rpc", R"({"method":7})", 400,
       R"({"error":{"code":"bad_request","message":"missing method"}})"},
      {"too deep", "POST", "/rpc", std::string(129, '[') + std::string(129, ']'), 400,
       R"({"error":{"code":"bad_request","message":"the body must be JSON {method, params}"}})"},
      {"unknown", "POST", "/rpc", R"({"method":"foo.bar"})", 200, "computer"},
      {"empty name", "POST", "/rpc", R"({"method":""})", 200, "computer"},
      {"open url", "POST", "/rpc", R"({"method":"app.openUrl","params":{"url":"https://x"}})", 200,
       "device"},
      {"tablets", "POST", "/rpc", R"({"method":"tablets.allow","params":{"id":"x"}})", 200,
       "pairing"},
      {"unsigned answer", "POST", "/rpc", R"({"method":"approval.respond"})", 200, "unsigned"},
      {"signed answer passes", "POST", "/rpc",
       R"({"method":"approval.answer","params":{"id":"a","decision":"allow"}})", 200, ""},
      {"prefs theme", "POST", "/rpc",
       R"({"method":"prefs.set","params":{"patch":{"theme":"dark"}}})", 200, ""},
      {"prefs table order", "POST", "/rpc",
       R"({"method":"prefs.set","params":{"patch":{"mcpEnabled":false,"claudePath":"x"}}})", 200,
       "claude_cli"},
      {"prefs shell", "POST", "/rpc",
       R"({"method":"prefs.set","params":{"patch":{"agentShell":"bash"}}})", 200, "computer"},
      {"prefs not an object", "POST", "/rpc", R"({"method":"prefs.set","params":{"patch":"x"}})",
       200, ""},
      {"agent file read", "POST", "/rpc",
       R"({"method":"agent.file","params":{"action":"read","path":"a.png"}})", 200, ""},
      {"agent file capitals", "POST", "/rpc",
       R"({"method":"agent.file","params":{"action":"READ","path":"a.png"}})", 200, "computer"},
      {"agent file open", "POST", "/rpc",
       R"({"method":"agent.file","params":{"action":"open","path":"a.png"}})", 200, "computer"},
      {"agent file climbs out", "POST", "/rpc",
       R"({"method":"agent.file","params":{"action":"download","path":"../../rozuzover.db"}})", 200,
       "computer"},
      {"agent file absolute", "POST", "/rpc",
       R"({"method":"agent.file","params":{"action":"download","path":"/etc/passwd"}})", 200,
       "computer"},
      {"export inline", "POST", "/rpc", R"({"method":"export","params":{"inline":true}})", 200, ""},
      {"export to a path", "POST", "/rpc",
       R"({"method":"export","params":{"inline":"true","path":"/tmp/x"}})", 200, "computer"},
      {"audit inline false", "POST", "/rpc",
       R"({"method":"team.audit.export","params":{"inline":false}})", 200, "computer"},
      {"audit without inline", "POST", "/rpc", R"({"method":"team.audit.export"})", 200,
       "computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gate(c.http, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // Answers other than 200 are compared byte for byte, so the wording and the field order of the
    // error body are fixed here too.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.expect);
      continue;
    }
    auto body = parse_json(r.body);
    ASSERT_TRUE(body) << r.body;
    if (c.expect.empty()) {
      // An empty expectation only says that the gate let the call through. The handler may still
      // fail, for example because approval "a" does not exist, so any error other than local_only
      // is accepted.
      const bool refused = body->contains("error") && (*body)["error"]["code"] == "local_only";
      EXPECT_FALSE(refused) << r.body;
      EXPECT_TRUE(body->contains("result") || body->contains("error")) << r.body;
      continue;
    }
    ASSERT_TRUE(body->contains("error")) << r.body;
    const Json& err = (*body)["error"];
    EXPECT_EQ(err["code"], "local_only");
    // The method is read back from the request that was sent, because the refusal must echo it.
    // For foo.bar the data is {"method":"foo.bar","reason":"computer"}, and comparing the text
    // also rules out extra fields.
    const std::string method = parse_json(c.body)->value("method", "");
    EXPECT_EQ(to_text(err["data"]), to_text(Json{{"method", method}, {"reason", c.expect}}));
  }
}

// The message follows the language in force when the call is made, while the reason key in the
// data is the same in both languages, so a client can rely on the key.
TEST_F(TabletGateTest, RefusalTextsInBothLanguages) {
  auto err = rpc(Json{{"method", "foo.bar"}})["error"];
  EXPECT_EQ(err["message"],
            "This opens programs or writes files on the computer, so it's only done there (use "
            "Rozuzover on the computer).");
  set_ui_lang(Lang::zh);
  err = rpc(Json{{"method", "app.openUrl"}})["error"];
  EXPECT_EQ(err["message"], "这件事由平板自己处理（在电脑上的 Rozuzover 里操作）");
  EXPECT_EQ(to_text(err["data"]), R"({"method":"app.openUrl","reason":"device"})");
}

// Every method's access for a paired tablet, as the gate answers it: ""
// allowed, "signed" allowed with a decision signed on the tablet, else kept
// on the computer for the reason named. A method left out here fails.
TEST_F(TabletGateTest, EveryMethodsAccess) {
  // An empty value means allowed when the parameters are acceptable. prefs.set, agent.file, export
  // and team.audit.export are empty here and still refused for certain parameters, as the rows of
  // RoutesBodiesAndRefusals show. The map keeps one row per name, so a name entered twice would
  // not be reported.
  static const std::map<std::string_view, std::string_view> kAccess = {
      {"app.state", ""},
      {"prefs.set", ""},
      {"app.openUrl", "device"},
      {"app.saveDialog", "device"},
      {"app.openDialog", "device"},
      {"app.locale", "device"},
      {"app.copy", "device"},
      {"app.update", "computer"},
      {"account.signIn", "computer"},
      {"account.signOut", "pairing"},
      {"account.signOutPlan", "pairing"},
      {"ws.list", ""},
      {"ws.switch", ""},
      {"ws.createTeam", "keys"},
      {"account.refresh", ""},
      {"account.freshen", ""},
      {"accounts.list", ""},
      {"accounts.add", ""},
      {"accounts.signIn", "claude_cli"},
      {"accounts.signOut", "claude_cli"},
      {"accounts.status", ""},
      {"accounts.rename", ""},
      {"accounts.remove", "claude_cli"},
      {"accounts.dismissNote", ""},
      {"bw.teams", ""},
      {"ws.rename", ""},
      {"sync.now", ""},
      {"tree.get", ""},
      {"env.save", ""},
      {"env.delete", ""},
      {"env.reorder", ""},
      {"conn.save", ""},
      {"conn.delete", ""},
      {"conn.share", "signed"},
      {"conn.shareInfo", ""},
      {"conn.test", ""},
      {"conn.copyTargets", ""},
      {"conn.copyTo", ""},
      {"conn.trustCert", ""},
      {"tunnel.save", ""},
      {"tunnel.delete", ""},
      {"tunnel.test", ""},
      {"obj.move", ""},
      {"tunnel.connect", ""},
      {"tunnel.close", ""},
      {"tunnel.trustHostKey", ""},
      {"conn.open", ""},
      {"conn.close", ""},
      {"conn.live", ""},
      {"table.rows", ""},
      {"widget.data", ""},
      {"ask.list", ""},
      {"ask.update", ""},
      {"ask.delete", ""},
      {"conn.objects", ""},
      {"conn.structure", ""},
      {"conn.completions", ""},
      {"run", ""},
      {"cancel", ""},
      {"explain", ""},
      {"export", ""},
      {"history.list", ""},
      {"mongo.find", ""},
      {"mongo.parse", ""},
      {"mongo.pipelines", ""},
      {"mongo.pipelines.save", ""},
      {"mongo.pipelines.delete", ""},
      {"redis.scan", ""},
      {"redis.key", ""},
      {"es.indices", ""},
      {"es.search", ""},
      {"tabs.load", ""},
      {"tabs.save", ""},
      {"tabs.title", ""},
      {"agent.models", ""},
      {"agent.send", ""},
      {"agent.stop", ""},
      {"agent.history", ""},
      {"agent.clear", ""},
      {"agent.file", ""},
      {"tools.status", ""},
      {"tools.install", "computer"},
      {"cli.install", "computer"},
      {"cli.uninstall", "computer"},
      {"cli.setup", "tokens"},
      {"claude.refresh", ""},
      {"models.save", ""},
      {"models.delete", ""},
      {"models.test", ""},
      {"mcp.status", ""},
      {"mcp.configure", "mcp_server"},
      {"mcp.tokens", ""},
      {"mcp.tokens.create", "tokens"},
      {"mcp.tokens.revoke", "tokens"},
      {"mcp.grants", ""},
      {"mcp.grants.update", "tokens"},
      {"mcp.grants.revoke", "tokens"},
      {"mcp.consent.pending", "tokens"},
      {"mcp.consent.answer", "tokens"},
      {"approval.respond", "unsigned"},
      {"approval.answer", ""},
      {"approval.pending", ""},
      {"tablets.status", "pairing"},
      {"tablets.enable", "pairing"},
      {"tablets.allow", "pairing"},
      {"tablets.deny", "pairing"},
      {"tablets.revoke", "pairing"},
      {"tablets.log", "pairing"},
      {"team.members", ""},
      {"team.invite", ""},
      {"team.confirmPairing", "pairing"},
      {"team.cancelInvite", ""},
      {"team.setRole", ""},
      {"team.remove", "pairing"},
      {"team.roles", ""},
      {"team.policy", ""},
      {"team.policyConfirm", "keys"},
      {"team.roles.save", ""},
      {"team.roles.delete", ""},
      {"team.settings", ""},
      {"team.settings.save", ""},
      {"team.invites", ""},
      {"team.acceptInvite", "pairing"},
      {"team.audit", ""},
      {"team.audit.export", ""},
      {"team.recovery.rotate", "keys"},
      {"team.recovery.pending", "keys"},
      {"team.recovery.seen", "keys"},
      {"team.recovery.use", "keys"},
      {"team.leave", "pairing"},
      {"team.link", ""},
      {"team.devicePairings", "pairing"},
      {"team.confirmDevice", "pairing"},
      {"speech.status", ""},
      {"speech.download", ""},
      {"speech.downloadCancel", ""},
      {"speech.open", ""},
      {"speech.piece", ""},
      {"speech.tidy", ""},
      {"speech.tidyCancel", ""},
      {"speech.finish", ""},
      {"speech.cancel", ""},
      {"speech.transcribe", ""},
      {"speech.learn", ""},
      {"speech.vocabulary", ""},
      {"speech.vocabulary.teamWords", ""},
      {"speech.vocabulary.myWords", ""},
      {"speech.vocabulary.promote", ""},
      {"speech.vocabulary.forget", ""},
      {"speech.licenses", ""},
  };
  // Parameters that pass every parameter rule, so that only the method's
  // own access shows.
  const Json passing = {{"inline", true}, {"action", "read"}, {"path", "notes.md"}};
  // Counts the methods that were matched to a row. The loop finds methods without a row; comparing
  // this count with the size of the map afterwards finds rows whose method is no longer in the
  // table.
  std::size_t seen = 0;
  for (const auto& m : method_table()) {
    auto it = kAccess.find(m.name);
    ASSERT_NE(it, kAccess.end()) << m.name;
    ++seen;
    // Asks the rule directly instead of sending the call, so no handler runs for the many methods
    // that are allowed. No refusal is turned into an empty text to match the map.
    auto refusal = tablet_refusal(m.name, passing);
    const std::string got = refusal ? std::string(local_only_key(*refusal)) : std::string();
    // A "signed" method is not refused by tablet_refusal, since the signature is a separate step
    // in the gate. It is therefore expected as empty here and checked through rpc() below.
    EXPECT_EQ(got, it->second == "signed" ? std::string_view() : it->second) << m.name;
    if (it->second == "signed") {
      // Sent without a signature on purpose. The id is a text because a numeric id is answered
      // with bad_request, as the share test shows.
      auto err = rpc(Json{{"method", m.name}, {"params", Json{{"id", "c1"}}}})["error"];
      EXPECT_EQ(err["code"], "signature_required") << m.name;
    }
  }
  EXPECT_EQ(seen, kAccess.size());
  // A name that is not in the method table is refused as well, so being unknown never amounts to
  // being allowed.
  EXPECT_EQ(tablet_refusal("foo.bar", passing), LocalOnlyReason::computer);
}

TEST_F(TabletGateTest, ResultsAsATabletSeesThem) {
  auto state = rpc(Json{{"method", "app.state"}});
  ASSERT_TRUE(state.contains("result")) << to_text(state);
  // The remote mark is what tells the front end that it runs on a tablet. The same call made on
  // the computer, just below, must not carry it as true.
  EXPECT_EQ(state["result"]["remote"], true);
  auto desktop = call("app.state");
  ASSERT_TRUE(desktop);
  EXPECT_FALSE(desktop->contains("remote") && (*desktop)["remote"] == true);

  // Ann's entry loses its pairingCode and keeps id and name, and the array element that is not an
  // object passes through unchanged.
  Json members = Json::array(
      {Json{{"id", "m1"}, {"pairingCode", "123456"}, {"name", "Ann"}}, Json("not an object")});
  auto trimmed = adjust_tablet_result(core, {}, "team.members", members);
  EXPECT_EQ(to_text(trimmed), R"([{"id":"m1","name":"Ann"},"not an object"])");
  // The trimming depends on the method: the same field under team.invites stays.
  EXPECT_EQ(to_text(adjust_tablet_result(core, {}, "team.invites", Json{{"pairingCode", 1}})),
            R"({"pairingCode":1})");

  // Statements in the history keep their shape, not their values, on the
  // tablet as on this computer.
  ToolCaller person;
  HistoryInput h;
  h.conn_id = "no-such-conn";
  h.statement = "ALTER USER app WITH PASSWORD 'hunter2'";
  h.result = "ok";
  h.kind = "write";
  // This must be the only statement recorded in the test, because the list read below is expected
  // to hold exactly one entry.
  ASSERT_FALSE(record_history(core, {}, person, h).empty());
  auto listed = rpc(Json{{"method", "history.list"}});
  ASSERT_TRUE(listed.contains("result")) << to_text(listed);
  ASSERT_EQ(listed["result"].size(), 1u);
  // The word PASSWORD has to survive while the quoted value is gone, which shows that the
  // statement was masked and not simply left out.
  const std::string shown = listed["result"][0]["statement"];
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("PASSWORD"), std::string::npos) << shown;
  auto on_desktop = call("history.list");
  ASSERT_TRUE(on_desktop);
  // The computer's own list shows the identical text, so the masking is not something the gate
  // adds for tablets.
  EXPECT_EQ((*on_desktop)[0]["statement"], shown);
}

// The share's signed decision, up to the share handler: the expected extra
// holds only read and write grants, and every refusal shares nothing.
TEST_F(TabletGateTest, SharesNeedTheTabletsSignedDecision) {
  // Shared between the test and the core, so the answer can be changed for each row after the core
  // has been built.
  auto verifier = std::make_shared<ScriptedVerifier>();
  // Has to be set before boot(), which brings up the core that will use this verifier.
  parts.tablet_decisions = [verifier](std::weak_ptr<Core>) { return verifier; };
  boot();
  set_ui_lang(Lang::en);  // the boot reads the folder's language
  const Json params = Json{{"id", "c1"},
                           {"signature", "tok"},
                           {"all", "read"},
                           {"members", {{"A", "write"}, {"B", "none"}, {"C", 3}}}};
  // From the parameters above only all=read and A=write remain: B is "none" and C is a number, so
  // both are dropped.
  EXPECT_EQ(to_text(expected_share_extra(params)), R"({"all":"read","members":{"A":"write"}})");
  // An "all" that grants nothing is kept as null, unlike a member without a grant, who disappears.
  // The signed extra must have the same shape to match.
  EXPECT_EQ(to_text(expected_share_extra(Json{{"members", {{"A", "write"}}}, {"all", "none"}})),
            R"({"all":null,"members":{"A":"write"}})");

  auto share = [&](Json p) {
    return rpc(Json{{"method", "conn.share"}, {"params", std::move(p)}});
  };
  // Builds what a verifier returns for an accepted token, reduced to the two fields these rows
  // vary: the decision and its extra.
  auto decision = [](std::string answer, Json extra) {
    return Decision{Json{{"decision", std::move(answer)}, {"extra", std::move(extra)}}};
  };
  struct Case {
    const char* name;
    Json params;
    std::expected<Decision, std::string> answer;
    std::string code, reason;  // empty code: dispatched to the share handler
  };
  // Written with members before all, the reverse of how expected_share_extra prints them, so the
  // matching row shows that field order does not count.
  const Json signed_extra = Json{{"members", {{"A", "write"}}}, {"all", "read"}};
  // Each variant is a copy of the good parameters with a single change, so a refusal can only come
  // from that change.
  Json no_sig = params;
  no_sig.erase("signature");
  Json empty_sig = params;
  empty_sig["signature"] = "";
  Json number_id = params;
  number_id["id"] = 5;
  // The first three rows get a verifier that would allow, yet must fail before it is asked.
  // "refused" hands the verifier's own reason on to the tablet. In "denied" and "other extra" the
  // token itself is accepted, but it says deny or grants something other than the request.
  const Case cases[] = {
      {"no signature", no_sig, decision("allow", signed_extra), "signature_required", ""},
      {"empty signature", empty_sig, decision("allow", signed_extra), "signature_required", ""},
      {"id a number", number_id, decision("allow", signed_extra), "bad_request", ""},
      {"refused", params, std::unexpected("replayed"), "bad_signature", "replayed"},
      {"denied", params, decision("deny", signed_extra), "bad_signature", "wrong_decision"},
      {"other extra", params,
       decision("allow", Json{{"all", "write"}, {"members", Json::object()}}), "bad_signature",
       "wrong_extra"},
      {"matching, other order", params, decision("allow", signed_extra), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verifier->answer = c.answer;
    // Cleared for every row, so that the list holds only the questions of the share that follows.
    verifier->asked.clear();
    auto got = share(c.params);
    if (c.code.empty()) {
      // Past the gate: whatever the share handler answers, it is not the gate's.
      const std::string code = got.contains("error") ? got["error"].value("code", "") : "";
      EXPECT_NE(code, "bad_signature");
      EXPECT_NE(code, "signature_required");
      // One entry also means the verifier was asked once. That matters because a real one
      // remembers an accepted token and would answer a second question with replayed.
      EXPECT_EQ(verifier->asked, std::vector<std::string>{"tab-1|tok|rozuzover.share|c1"});
      continue;
    }
    EXPECT_EQ(got["error"]["code"], c.code) << to_text(got);
    if (!c.reason.empty()) {
      EXPECT_EQ(got["error"]["data"]["reason"], c.reason);
    }
    // A call with a missing signature or a bad id must not reach the verifier, where checking a
    // token can use it up.
    if (c.code != "bad_signature") {
      EXPECT_TRUE(verifier->asked.empty());
    }
  }
  EXPECT_EQ(share(no_sig)["error"]["message"],
            "Sharing a connection from a tablet must be signed by its device key");
}

// A decision checked after the host that served the request has gone:
// against the screen record the request carried, each nonce once.
TEST_F(TabletGateTest, DecisionsOfARequestWhoseHostIsGone) {
  // Only sign() is used here, which needs the key and the id but no link, so the tablet is never
  // connected.
  SigningTablet tablet;
  tablet.id = screen.id;
  // Set before the context is built, since the context carries the screen record and this key is
  // what the token is checked with.
  screen.signing_key = remote::encode_base64url(tablet.signing.public_key);
  Ctx ctx = tablet_request_context(screen, nullptr);
  // With no host to supply them, the product and host id that the token must match are filled in
  // by hand.
  tablet_request_scope(ctx)->product = "rozuzover";
  tablet_request_scope(ctx)->host_id = "h1";
  auto verifier = make_tablet_decision_verifier(core);
  const std::string token = tablet.sign("h1", "rozuzover.share", "c1", "allow", Json::object());
  auto first = verifier->verify(ctx, screen.id, token, "rozuzover.share", "c1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->record["decision"], "allow");
  EXPECT_EQ(verifier->verify(ctx, screen.id, token, "rozuzover.share", "c1").error(), "replayed");
  // A newly signed token has a new nonce, so the refusal comes from the host h2 and not from a
  // replay.
  EXPECT_EQ(verifier
                ->verify(ctx, screen.id, tablet.sign("h2", "rozuzover.share", "c1", "allow", {}),
                         "rozuzover.share", "c1")
                .error(),
            "wrong_host");
  // Another screen's decision is the running host's to check; none runs.
  EXPECT_EQ(verifier->verify(ctx, "tab-2", token, "rozuzover.share", "c1").error(), "remote_off");
  // The token was already used above, yet the expected answer is no_signing_key, so a missing key
  // is reported ahead of a replay.
  screen.signing_key.reset();
  Ctx unkeyed = tablet_request_context(screen, nullptr);
  EXPECT_EQ(verifier->verify(unkeyed, screen.id, token, "rozuzover.share", "c1").error(),
            "no_signing_key");
}

// Decisions taken without the host count against their own tablet alone:
// one tablet holding as many live ones as it may is refused one more
// (every earlier one still counts once), and another tablet still decides.
TEST_F(TabletGateTest, EachTabletHoldsItsOwnShareOfTakenDecisions) {
  auto verifier = make_tablet_decision_verifier(core);
  // Takes the screen by value, so the fixture's own record stays without a key. The tablet gets
  // the screen's id because sign() writes that id into each token.
  auto keyed = [](remote::Screen s, SigningTablet& t) {
    t.id = s.id;
    s.signing_key = remote::encode_base64url(t.signing.public_key);
    Ctx ctx = tablet_request_context(s, nullptr);
    tablet_request_scope(ctx)->product = "rozuzover";
    tablet_request_scope(ctx)->host_id = "h1";
    return ctx;
  };
  SigningTablet busy, other;
  Ctx busy_ctx = keyed(screen, busy);
  remote::Screen second = screen;
  second.id = "tab-2";
  Ctx other_ctx = keyed(second, other);
  // The id checked is "c" plus n, so the token passed in must be signed about the same n, or the
  // answer would concern the id and not the limit.
  auto take = [&](SigningTablet& t, const Ctx& ctx, const std::string& token, int n) {
    auto d = verifier->verify(ctx, t.id, token, "rozuzover.share", "c" + std::to_string(n));
    return d ? std::string("ok") : d.error();
  };
  const std::string first = busy.sign("h1", "rozuzover.share", "c0", "allow", {});
  ASSERT_EQ(take(busy, busy_ctx, first, 0), "ok");
  // With c0 already taken, counting from 1 to the limit minus one fills the list exactly. sign()
  // dates a token one second back and gives it 60 seconds, so about 59 remain for the whole run
  // before the first ones expire.
  for (int n = 1; n < static_cast<int>(remote::kMaxLiveDecisionsPerScreen); ++n) {
    ASSERT_EQ(take(busy, busy_ctx,
                   busy.sign("h1", "rozuzover.share", "c" + std::to_string(n), "allow", {}), n),
              "ok");
  }
  // The number -1 gives the id c-1, which none of the earlier decisions used.
  EXPECT_EQ(take(busy, busy_ctx, busy.sign("h1", "rozuzover.share", "c-1", "allow", {}), -1),
            "replay_list_full");
  // Even with a full list, a token that is already on it is answered as replayed, so the replay
  // check comes before the limit.
  EXPECT_EQ(take(busy, busy_ctx, first, 0), "replayed");
  // Nonces end in the tablet's id, so this one is n-1-tab-2 and cannot be confused with n-1-tab-1
  // from the busy tablet.
  EXPECT_EQ(take(other, other_ctx, other.sign("h1", "rozuzover.share", "c-1", "allow", {}), -1),
            "ok");
}

}  // namespace
}  // namespace rz::testing
