// Which fast model tidies for a request, and the custom model's asker
// against the Messages API peer: its answer, its failures and a
// cancellation while the peer keeps it waiting.
#include "core/speech/speech_backends.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/tests/support.h"
#include "base/lang.h"
#include "core/claude_accounts/accounts.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"
#include "core/speech/speech.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/scope.h"
#include "speech/claude_worker.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// Checks how a CustomModelAsker turns the peer's behaviour into an answer or a kind of error, and
// which backend choose_fast_model returns for a core's state. The model name steers the peer:
// "say:" returns the text after it, "status-400" fails and "hang" keeps the request waiting.
// add_model and choose write the custom model and the agent choice into the core's store, where
// choose_fast_model looks them up. The last test covers how the speech service shares its workers.
class SpeechBackends : public testing::CoreFixture {
 protected:
  // The override is cleared before the core starts, so a value from the surrounding shell cannot
  // decide which model a test gets.
  void SetUp() override {
    ::unsetenv("ROZUZOVER_SPEECH_CLAUDE");
    CoreFixture::SetUp();
    set_ui_lang(Lang::en);
  }
  // Environment variables outlive a test, so both that the override test sets are removed here,
  // even when an assertion ended it early.
  void TearDown() override {
    ::unsetenv("ROZUZOVER_SPEECH_CLAUDE");
    ::unsetenv("ROZUZOVER_ALLOW_ENV");
    CoreFixture::TearDown();
  }
  agent::ApiEndpoint endpoint(const std::string& model) {
    return agent::ApiEndpoint{agent::testing::messages_peer().base(), "sk-test", model, {}};
  }
  void choose(const Json& choice) {
    Workspace ws;
    {
      // The workspace is copied and the read handle dropped before the store is written, so that
      // nothing below runs while the handle is held.
      auto read = current_workspace(core->spaces, Ctx{});
      ws = *read;
      read.drop();
    }
    ASSERT_TRUE(kv_put_json(*core->store, agent_choice_key(account_scope(*core, ws)), choice));
  }
  void add_model(const std::string& id) {
    // The row holds the address and the model name but not the key, which is sealed and stored
    // separately below.
    std::string data =
        Json{{"id", id}, {"baseUrl", agent::testing::messages_peer().base()}, {"model", "say:ok"}}
            .dump();
    ASSERT_TRUE(core->store->exec("INSERT INTO custom_models (id, data) VALUES (?1, ?2)",
                                  {std::string_view(id), std::string_view(data)}));
    std::string key = "sk-test";
    // The same name, "model_key:m1" for m1, is given to the seal and to the secret row, so the two
    // must be changed together.
    auto sealed = seal_sym_b64(
        core->vault, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
        "model_key:" + id);
    ASSERT_TRUE(secret_write(*core->store, "model_key:" + id, sealed));
  }
};

TEST_F(SpeechBackends, TheCustomModelAnswersFailsAndIsCancelled) {
  RZ_NEED_MESSAGES_PEER();
  StopToken token;
  CustomModelAsker says(runtime.executor(), endpoint("say:Hello there."));
  auto ok = says.ask("system", "user", token);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "Hello there.");
  auto requests = agent::testing::peer_requests();
  // A reference into requests, which therefore has to stay a named variable while body is in use.
  const Json& body = requests.back()["body"];
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["system"], "system");
  // The second "user" is the prompt passed to ask, not the role. The system text travels in its
  // own field and not as a message.
  EXPECT_EQ(body["messages"], (Json::array({{{"role", "user"}, {"content", "user"}}})));

  CustomModelAsker refused(runtime.executor(), endpoint("status-400"));
  auto failed = refused.ask("s", "u", token);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, speech::FastModelError::Kind::Failed);
  EXPECT_FALSE(failed.error().text().empty());

  CustomModelAsker hangs(runtime.executor(), endpoint("hang"));
  StopToken cancel;
  // Stops the token from another thread after 200 ms, because ask blocks this one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto cancelled = hangs.ask("s", "u", cancel);
  const auto took = std::chrono::steady_clock::now() - began;
  // Joined before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, speech::FastModelError::Kind::Cancelled);
  // The limit includes the 200 ms before the stop, which leaves about 800 ms for ask to notice it
  // and return.
  EXPECT_LT(took, 1s);
}

TEST_F(SpeechBackends, TheChoiceFollowsTheAgent) {
  RZ_NEED_MESSAGES_PEER();
  auto service = core_speech_service(core);
  // Claude Code is not known to this core: nothing can be reached.
  auto none = choose_fast_model(core, Ctx{}, *service);
  EXPECT_TRUE(std::dynamic_pointer_cast<speech::NoModel>(none));
  add_model("m1");
  choose(Json{{"kind", "custom"}, {"id", "m1"}});
  auto custom = choose_fast_model(core, Ctx{}, *service);
  ASSERT_TRUE(std::dynamic_pointer_cast<CustomModelAsker>(custom));
  StopToken token;
  auto answer = custom->ask("s", "u", token);
  ASSERT_TRUE(answer);
  // "ok" comes from the "say:ok" in the stored row, which shows that the asker was built from that
  // row.
  EXPECT_EQ(*answer, "ok");
}

TEST_F(SpeechBackends, TheOverrideRunsClaudeCodeUnderTheAccount) {
  ::setenv("ROZUZOVER_ALLOW_ENV", "1", 1);
  ::setenv("ROZUZOVER_SPEECH_CLAUDE", "/opt/claude-for-speech", 1);
  auto service = core_speech_service(core);
  auto model = choose_fast_model(core, Ctx{}, *service);
  auto worker = std::dynamic_pointer_cast<speech::ClaudeWorker>(model);
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->program(), "/opt/claude-for-speech");
  EXPECT_EQ(worker->model(), "haiku");
  EXPECT_EQ(worker->folder(), service->setup().settings.models_folder / "speech-claude");
  // The worker map is shared between threads, so it is read under its mutex.
  std::lock_guard lock(service->workers_mutex);
  ASSERT_EQ(service->workers.size(), 1u);
  // The key starts with "claude", a zero byte and "haiku", 6 + 1 + 5 = 12 characters. Without the
  // explicit length the string would end at the zero byte and only "claude" would be compared.
  EXPECT_TRUE(service->workers.begin()->first.starts_with(std::string("claude\0haiku", 12)));
}

TEST_F(SpeechBackends, EqualConfigsShareOneWorker) {
  auto service = core_speech_service(core);
  auto a = speech::tidy_run_config("/bin/claude", {{"CLAUDE_CONFIG_DIR", "/a"}}, std::nullopt);
  auto b = speech::tidy_run_config("/bin/claude", {{"CLAUDE_CONFIG_DIR", "/b"}}, std::nullopt);
  std::shared_ptr<speech::ClaudeWorker> first, second;
  // Two threads ask for the same configuration at once, so a lookup and insert that were not one
  // step could create two workers. Each thread writes its own pointer, and both are read only
  // after the joins.
  std::thread t1([&] { first = speech::speech_claude_worker(*service, a); });
  std::thread t2([&] { second = speech::speech_claude_worker(*service, a); });
  t1.join();
  t2.join();
  EXPECT_EQ(first, second);
  // b differs from a only in CLAUDE_CONFIG_DIR, so the environment must be part of what tells
  // workers apart.
  auto other = speech::speech_claude_worker(*service, b);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->environment(), (speech::EnvList{{"CLAUDE_CONFIG_DIR", "/b"}}));
  EXPECT_EQ(first->program(), "/bin/claude");
}

}  // namespace
}  // namespace rz
