// The dictation vocabulary through the speech methods: the file on this
// computer while nobody is signed in (and a file that does not read, which
// no change may wipe), the maker's site while an account is signed in (its
// version check, its refusals and a token it no longer takes), learning
// from a correction with a scripted model, and the five-minute cache of the
// site's answer with the order of its pairs.
#include "core/speech/speech_vocab.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "agent/tests/support.h"
#include "base/lang.h"
#include "core/account/account.h"
#include "core/claude_accounts/accounts.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"
#include "core/speech/speech.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/scope.h"
#include "speech/vocab.h"
#include "tests/support/maker_site.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using testing::maker_site_call;
using testing::maker_site_count;

class SpeechVocabulary : public testing::CoreFixture {
 protected:
  void SetUp() override {
    peer_env = testing::use_maker_site_peer();
    if (testing::maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
    maker_site_call("/_peer/reset", Json::object());
    CoreFixture::SetUp();
    set_ui_lang(Lang::en);
  }
  void TearDown() override {
    CoreFixture::TearDown();
    peer_env.restore();
  }
  testing::ScopedEnv peer_env;
  fs::path file() { return dir.path() / "speech-vocabulary.json"; }
  std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  void sign_in() {
    maker_site_call("/_peer/account", Json{{"token", "acct-v"}, {"sub", "u-v"}});
    store_account_record(*core, AccountRec{"acct-v", "Ada", "a@x", "", "u-v"});
  }
  // The agent speaks through a custom model on the Messages API peer whose
  // model name is the answer it gives.
  void custom_model_says(const std::string& answer) {
    std::string data = Json{
        {"id", "m1"},
        {"baseUrl", agent::testing::messages_peer().base()},
        {"model",
         "say:" + answer}}.dump();
    ASSERT_TRUE(
        core->store->exec("INSERT OR REPLACE INTO custom_models (id, data) VALUES ('m1', ?1)",
                          {std::string_view(data)}));
    std::string key = "sk-test";
    auto sealed = seal_sym_b64(
        core->vault, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
        "model_key:m1");
    ASSERT_TRUE(secret_write(*core->store, "model_key:m1", sealed));
    Workspace ws;
    {
      auto read = current_workspace(core->spaces, Ctx{});
      ws = *read;
      read.drop();
    }
    ASSERT_TRUE(kv_put_json(*core->store, agent_choice_key(account_scope(*core, ws)),
                            Json{{"kind", "custom"}, {"id", "m1"}}));
  }
  std::string code_of(const std::string& method, Json params) {
    auto r = call(method, std::move(params));
    EXPECT_FALSE(r) << method << " " << (r ? r->dump() : "");
    return r ? "" : std::string(code_text(r.error().code));
  }
};

// A team workspace with a usable team id names its team; any other gets
// "personal", and the site's path carries the scope percent-encoded.
TEST_F(SpeechVocabulary, TheScopeOfARequest) {
  struct Case {
    std::optional<std::string> team_id;
    std::string scope;
  };
  const std::vector<Case> cases = {
      {"team-7_b", "team-7_b"},           {std::string(64, 't'), std::string(64, 't')},
      {std::string(65, 't'), "personal"}, {"t.1", "personal"},
      {std::nullopt, "personal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Workspace ws;
    ws.id = "w" + std::to_string(++n);
    ws.team = true;
    ws.team_id = c.team_id;
    const std::string id = ws.id;
    core->spaces.put(id, make_workspace_handle(std::move(ws)));
    EXPECT_EQ(vocabulary_scope(core, Ctx{}.in_workspace(id)), c.scope);
  }
  EXPECT_EQ(vocabulary_scope(core, Ctx{}), "personal");
  EXPECT_EQ(dictation_path("a b/ü"), "/api/dictation/a%20b%2F%C3%BC");
  auto snapshot = account_snapshot(*core);
  EXPECT_EQ(snapshot.site, testing::maker_site().base());
  EXPECT_FALSE(snapshot.token);
}

TEST_F(SpeechVocabulary, SignedOutTheFileHoldsMyWordsAndPairs) {
  auto empty = call("speech.vocabulary");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (Json{{"team", nullptr},
                          {"mine", Json::array()},
                          {"pairs", Json::array()},
                          {"canEdit", false},
                          {"where", "local"}}));
  // Cleaning of my words: each case the list sent and the list stored, or
  // the refusal.
  struct Case {
    Json words;
    std::vector<std::string> stored;
    std::string code = {}, message = {};
  };
  const std::string w60(60, 'w'), w61(61, 'w');
  std::vector<Json> many;
  for (int i = 0; i < 201; ++i) many.push_back("w" + std::to_string(i));
  const std::vector<Case> cases = {
      {Json::array({"  Kafka   Streams ", "kafka streams", "", "Redis"}),
       {"Kafka Streams", "Redis"}},
      {Json::array({"a\tb"}), {}, "bad_word", "Put one word or phrase per line, without commas."},
      {Json::array({"a,b"}), {}, "bad_word", "Put one word or phrase per line, without commas."},
      {Json::array({"a，b"}), {}, "bad_word", "Put one word or phrase per line, without commas."},
      {Json::array({w60}), {w60}},
      {Json::array({w61}),
       {},
       "word_too_long",
       "Keep each word under 61 characters: \"" + std::string(20, 'w') + "…\" is longer."},
      {Json(many), {}, "too_many_words", "Keep at most 200 words."},
      // No list at all is no change: it would empty the list.
      {nullptr, {}, "bad_request", "missing words"},
  };
  for (const auto& c : cases) {
    Json params = Json::object();
    if (!c.words.is_null()) params["words"] = c.words;
    auto r = call("speech.vocabulary.myWords", params);
    if (!c.code.empty()) {
      ASSERT_FALSE(r) << c.words.dump();
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().data, (Json{{"status", 400}}));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["mine"], Json(c.stored)) << c.words.dump();
    EXPECT_EQ(speech::load_vocabulary(file()).words, c.stored);
  }
  // The refusals after the last list kept it.
  EXPECT_EQ(speech::load_vocabulary(file()).words, std::vector<std::string>{w60});
  // Learned pairs, newest first; forgetting one, then all.
  ASSERT_EQ(speech::record_pairs(file(), {{"century", "Sentry"}}, 1000), "local");
  ASSERT_EQ(speech::record_pairs(file(), {{"play right", "Playwright"}}, 2000), "local");
  auto view = call("speech.vocabulary");
  ASSERT_TRUE(view);
  ASSERT_EQ((*view)["pairs"].size(), 2u);
  EXPECT_EQ((*view)["pairs"][0]["meant"], "Playwright");
  const std::string id = (*view)["pairs"][1]["id"];
  auto one = call("speech.vocabulary.forget", Json{{"pair", id}});
  ASSERT_TRUE(one);
  ASSERT_EQ((*one)["pairs"].size(), 1u);
  EXPECT_EQ((*one)["pairs"][0]["meant"], "Playwright");
  // Signed out, an id of another form simply matches nothing.
  auto odd = call("speech.vocabulary.forget", Json{{"pair", "a.b"}});
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["pairs"].size(), 1u);
  auto all = call("speech.vocabulary.forget", Json::object());
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["pairs"], Json::array());
  EXPECT_TRUE(speech::load_vocabulary(file()).pairs.empty());
  // The team's words need an account.
  const std::pair<const char*, Json> team_changes[] = {
      {"speech.vocabulary.teamWords", Json{{"words", {"x"}}}},
      {"speech.vocabulary.promote", Json{{"word", "x"}}},
  };
  for (const auto& [m, params] : team_changes) {
    auto r = call(m, params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "signed_out");
    EXPECT_EQ(r.error().message, "Sign in to Rivazeru to share words with a team.");
    EXPECT_EQ(r.error().data, (Json{{"status", 403}}));
  }
}

TEST_F(SpeechVocabulary, AFileThatDoesNotReadIsNeverReplaced) {
  const std::string broken = R"({"words": ["Kafka"], "pairs": [{"id": "x", "heard": "a"}]})";
  write(broken);
  auto view = call("speech.vocabulary");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["mine"], Json::array());
  EXPECT_EQ(code_of("speech.vocabulary.myWords", Json{{"words", {"Redis"}}}), "io");
  // Forgetting finds no pair in it, so nothing is written.
  EXPECT_TRUE(call("speech.vocabulary.forget", Json::object()));
  EXPECT_EQ(speech::record_pairs(file(), {{"century", "Sentry"}}), "dropped");
  EXPECT_EQ(text_of(file()), broken);
  EXPECT_FALSE(fs::exists(dir.path() / "speech-vocabulary.tmp"));
}

TEST_F(SpeechVocabulary, SignedInTheSiteKeepsTheWordsUnderItsVersion) {
  sign_in();
  auto view = call("speech.vocabulary");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*view, (Json{{"team", Json::array()},
                         {"teamVersion", 1},
                         {"canEdit", true},
                         {"mine", Json::array()},
                         {"pairs", Json::array()},
                         {"where", "site"},
                         {"teamMaxWords", 500},
                         {"myMaxWords", 200},
                         {"maxChars", 60}}));
  auto changed = call("speech.vocabulary.teamWords", Json{{"words", {"Kafka"}}, {"version", 1}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)["team"],
            (Json::array({{{"word", "Kafka"}, {"addedBy", "u-v"}, {"addedAt", 1}}})));
  EXPECT_EQ((*changed)["teamVersion"], 2);
  // Someone else's change came first: the site's current team goes along.
  auto stale = call("speech.vocabulary.teamWords", Json{{"words", {"Redis"}}, {"version", 1}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "version_conflict");
  EXPECT_EQ(stale.error().message,
            "Someone else changed the team words: look again, then change them.");
  EXPECT_EQ((*stale.error().data)["status"], 409);
  EXPECT_EQ((*stale.error().data)["team"]["version"], 2);
  // A change without a word list would empty the team's words: it is
  // refused before any request. An absent version goes out as 0.
  const int puts = maker_site_count("/api/dictation/personal/team-words");
  EXPECT_EQ(code_of("speech.vocabulary.teamWords", Json::object()), "bad_request");
  EXPECT_EQ(code_of("speech.vocabulary.myWords", Json{{"word", {"beta"}}}), "bad_request");
  EXPECT_EQ(maker_site_count("/api/dictation/personal/team-words"), puts);
  EXPECT_EQ(code_of("speech.vocabulary.teamWords", Json{{"words", {"Kafka"}}}), "version_conflict");
  auto log = parse_json(maker_site_call("/_peer/log?path=/api/dictation/personal/team-words"));
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["log"].back()["json"], (Json{{"words", {"Kafka"}}, {"version", 0}}));

  auto mine = call("speech.vocabulary.myWords", Json{{"words", {"beta"}}});
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["mine"], Json::array({"beta"}));
  EXPECT_TRUE(speech::load_vocabulary(file()).words.empty());  // the file is not touched

  // Refused before any request: a pair id of another form, or no word.
  const int before = maker_site_count("/api/dictation/personal/pairs/a.b");
  auto bad = call("speech.vocabulary.forget", Json{{"pair", "a.b"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "No such pair.");
  EXPECT_EQ(maker_site_count("/api/dictation/personal/pairs/a.b"), before);
  EXPECT_EQ(code_of("speech.vocabulary.forget", Json{{"pair", std::string(65, 'a')}}),
            "bad_request");
  auto which = call("speech.vocabulary.promote", Json{{"word", 3}});
  ASSERT_FALSE(which);
  EXPECT_EQ(which.error().message, "Which word?");
  auto promoted = call("speech.vocabulary.promote", Json{{"word", "Redis"}, {"pairId", "zz"}});
  ASSERT_FALSE(promoted);  // the peer knows no pair zz: only the pair was sent
  EXPECT_EQ(promoted.error().code, "not_found");
  auto sent =
      parse_json(maker_site_call("/_peer/log?path=/api/dictation/personal/team-words/promote"));
  EXPECT_EQ((*sent)["log"].back()["json"], (Json{{"pairId", "zz"}}));
}

TEST_F(SpeechVocabulary, SiteRefusalsAndATokenItNoLongerTakes) {
  sign_in();
  set_ui_lang(Lang::en);
  const std::string path = "/api/dictation/personal";
  const std::string host = "127.0.0.1";
  struct Case {
    Json fail;
    std::string code, message;
    int status;
  };
  const std::vector<Case> cases = {
      {Json{{"status", 403}, {"body", {{"error", "forbidden"}}}}, "forbidden",
       "Only the team's owners and admins change the team's words.", 403},
      {Json{{"status", 404}, {"body", Json::object()}}, "site",
       "That team is not one of yours any more.", 404},
      {Json{{"status", 429}, {"body", {{"message", "slow down"}}}}, "site", "slow down", 429},
      {Json{{"status", 500}, {"body", nullptr}}, "site", host + " answered 500.", 500},
      // The site's codes that this program knows keep their text; any other
      // is "site".
      {Json{{"status", 404}, {"body", {{"error", "not_found"}}}}, "not_found",
       "That team is not one of yours any more.", 404},
      {Json{{"status", 429}, {"body", {{"error", "rate_limited"}}}}, "rate_limited",
       "Too many changes at once: try again in a minute.", 429},
      {Json{{"status", 400}, {"body", {{"error", "bad_request"}, {"message", "m"}}}}, "bad_request",
       "m", 400},
      {Json{{"status", 409}, {"body", {{"error", "version_conflict"}}}}, "version_conflict",
       host + " answered 409.", 409},
      {Json{{"status", 418}, {"body", {{"error", "teapot"}, {"message", "m"}}}}, "site", "m", 418},
  };
  for (const auto& c : cases) {
    Json fail = c.fail;
    fail["path"] = path;
    maker_site_call("/_peer/fail", fail);
    auto r = call("speech.vocabulary");
    ASSERT_FALSE(r) << c.fail.dump();
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().data, (Json{{"status", c.status}}));
  }
  // 401: the local vocabulary, for reading and for my words alike.
  maker_site_call("/_peer/fail", Json{{"path", path}, {"status", 401}});
  maker_site_call("/_peer/fail",
                  Json{{"path", path + "/my-words"}, {"status", 401}, {"method", "PUT"}});
  auto local = call("speech.vocabulary");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)["where"], "local");
  auto mine = call("speech.vocabulary.myWords", Json{{"words", {"gamma"}}});
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ((*mine)["where"], "local");
  EXPECT_EQ(speech::load_vocabulary(file()).words, (std::vector<std::string>{"gamma"}));
  // No answer at all.
  auto offline = [&] {
    testing::ScopedEnv nowhere;
    nowhere.set("ROZUZOVER_SITE", "http://127.0.0.1:1");
    return call("speech.vocabulary");
  }();
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().code, "offline");
  EXPECT_EQ(offline.error().data, (Json{{"status", 502}}));
}

TEST_F(SpeechVocabulary, LearningStoresWhatTheModelKeeps) {
  RZ_NEED_MESSAGES_PEER();
  EXPECT_EQ(code_of("speech.learn", Json{{"before", " "}, {"after", "x"}}), "bad_request");
  custom_model_says(R"([{"n": 1, "heard": "century", "meant": "Sentry"}])");
  const Json edit{{"before", "please check the century logs"},
                  {"after", "please check the Sentry logs"}};
  // Signed out: into the file.
  auto local = call("speech.learn", edit);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, (Json{{"pairs", 1}, {"candidates", 1}, {"stored", "local"}}));
  auto pairs = speech::load_vocabulary(file()).pairs;
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].meant, "Sentry");
  // Nothing changed: no pair, nothing stored, the model not asked.
  auto same = call("speech.learn", Json{{"before", "Hello there"}, {"after", "hello, there!"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (Json{{"pairs", 0}, {"candidates", 0}, {"stored", nullptr}}));
  // Signed in: to the site; a 401 sends them to the file instead.
  sign_in();
  auto site = call("speech.learn", edit);
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ((*site)["stored"], "site");
  auto view = call("speech.vocabulary");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["pairs"][0]["heard"], "century");
  maker_site_call("/_peer/fail", Json{{"path", "/api/dictation/personal/pairs"}, {"status", 401}});
  auto refused = call("speech.learn", edit);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["stored"], "local");
  EXPECT_EQ(speech::load_vocabulary(file()).pairs[0].count, 2u);
  maker_site_call("/_peer/fail", Json{{"path", "/api/dictation/personal/pairs"}, {"status", 500}});
  auto dropped = call("speech.learn", edit);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["stored"], "dropped");
}

TEST_F(SpeechVocabulary, TheSiteAnswerIsCachedForFiveMinutesAndKeepsItsOrder) {
  sign_in();
  const std::string prompt = "/api/dictation/personal/prompt";
  maker_site_call(
      "/_peer/fail",
      Json{{"path", prompt},
           {"status", 200},
           {"body",
            {{"teamWords", {"Alpha"}},
             {"myWords", {{{"word", "beta"}}, 7}},
             {"pairs",
              {{{"heard", "x"}, {"meant", "y"}}, "z", {{"heard", "a"}, {"meant", "b"}}}}}}});
  auto service = core_speech_service(core);
  auto load = [&] { return block(load_dictation_context(core, Ctx{}, "personal", service)); };
  auto c = load();
  EXPECT_EQ(c.team_words, (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(c.own_words, (std::vector<std::string>{"beta"}));
  ASSERT_EQ(c.pairs.size(), 2u);
  EXPECT_EQ(c.pairs[0].heard, "x");
  EXPECT_EQ(c.pairs[1].heard, "a");
  EXPECT_TRUE(c.model);
  EXPECT_EQ(maker_site_count(prompt), 1);
  load();
  EXPECT_EQ(maker_site_count(prompt), 1);  // fresh: the site is not asked
  // A change of the scope's words forgets it.
  ASSERT_TRUE(call("speech.vocabulary.myWords", Json{{"words", {"beta"}}}));
  load();
  EXPECT_EQ(maker_site_count(prompt), 2);
  // Without a cached answer a failing site gives no words (not the file's).
  ASSERT_EQ(speech::record_pairs(file(), {{"century", "Sentry"}}), "local");
  ASSERT_TRUE(call("speech.vocabulary.myWords", Json{{"words", {"beta"}}}));
  maker_site_call("/_peer/fail", Json{{"path", prompt}, {"status", 500}});
  auto failed = load();
  EXPECT_TRUE(failed.team_words.empty());
  EXPECT_TRUE(failed.pairs.empty());
  // A token the site no longer takes: the file.
  maker_site_call("/_peer/fail", Json{{"path", prompt}, {"status", 401}});
  auto local = load();
  ASSERT_EQ(local.pairs.size(), 1u);
  EXPECT_EQ(local.pairs[0].meant, "Sentry");
  // The prompt reader and the hotwords reader read pairs alike.
  auto raw = prompt_vocabulary(*parse_json(R"({"teamWords": ["Alpha"],
      "myWords": [{"word": "beta"}, 7],
      "pairs": [{"heard": "x", "meant": "y"}, "z", {"heard": "a", "meant": "b"}]})"));
  EXPECT_EQ(raw.team_words, (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(raw.own_words, (std::vector<std::string>{"beta"}));
  ASSERT_EQ(raw.pairs.size(), 2u);
  EXPECT_EQ(raw.pairs[0].id, "p0");
  EXPECT_EQ(raw.pairs[0].count, 3u);
  EXPECT_EQ(raw.pairs[1].id, "p2");
  EXPECT_EQ(raw.pairs[1].count, 1u);
  EXPECT_EQ(speech::vocab_pair_from_json(Json{{"heard", "a"}, {"meant", "b"}}, 2, 3)->count, 1u);
  auto merged = speech::merge_vocabulary(raw.team_words, raw.own_words, raw.pairs);
  ASSERT_EQ(merged.pairs.size(), 2u);
  EXPECT_EQ(merged.pairs[0].heard, "x");
}

}  // namespace
}  // namespace rz
