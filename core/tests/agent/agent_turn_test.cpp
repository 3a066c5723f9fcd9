// An API-mode turn over the live core: the custom model's sealed key is
// opened and sent, the events reach the core's bus, and the conversation
// row is written to the store; a row that cannot be read is left as it is.
#include "agent/tests/support.h"
#include "core/agent/turn_env.h"
#include "core/records/chats.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

using agent::testing::messages_peer;

// Each test starts with a custom model row pointing at the test peer and with that model's sealed
// key, then runs a real turn and reads back the store, the bus and the peer's requests.
struct AgentTurnOverCore : testing::CoreFixture {
  void SetUp() override {
    CoreFixture::SetUp();
    RZ_NEED_MESSAGES_PEER();
    set_ui_lang(Lang::en);
    // The peer's address is spliced into the record, so the turn's API calls go to the test peer.
    std::string data =
        R"({"id":"m1","baseUrl":")" + messages_peer().base() + R"(","model":"echo"})";
    ASSERT_TRUE(core->store->exec("INSERT INTO custom_models (id, data) VALUES ('m1', ?1)",
                                  {std::string_view(data)}));
    // The blanks are deliberate input: the header checked at the end of the first test must hold
    // the key without them.
    std::string key = " sk-sealed ";
    // One label serves as the seal's context and as the name of the secret row. Its last part, m1,
    // is also the id of the model row above and of the model chosen in the request.
    auto sealed = seal_sym_b64(
        core->vault, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
        "model_key:m1");
    ASSERT_TRUE(secret_write(*core->store, "model_key:m1", sealed));
  }

  agent::TurnRequest request(std::string tab) {
    // The tool host gets a fake runner, while the turn environment gets the real core; that is why
    // rows and events can be checked there.
    auto tools =
        std::make_shared<agent::AgentToolHost>(std::make_shared<agent::testing::FakeRunner>());
    auto env = std::make_shared<CoreTurnEnv>(core, Ctx{}, tools);
    auto maps = std::make_shared<agent::AgentMaps>();
    agent::TurnRequest r;
    r.tab_id = tab;
    r.message_id = "m-" + tab;
    r.text = "hello";
    r.model_choice = Json{{"kind", "custom"}, {"id", "m1"}};
    r.env = env;
    r.maps = maps;
    r.turn_handle = StopToken();
    // These maps belong to this request, not to the core's runtime, so the live message is entered
    // here, with the same message id the request carries.
    maps->live_messages[tab] = agent::LiveMessage{r.message_id, {}};
    return r;
  }
  void run(agent::TurnRequest r) {
    // The request is a parameter, not a capture, so it is moved into the coroutine's own frame and
    // lives as long as the task does.
    block([](agent::TurnRequest r) -> Task<bool> {
      co_await agent::run_agent_turn(std::move(r));
      co_return true;
    }(std::move(r)));
  }
  std::vector<Json> agent_events() {
    std::vector<Json> out;
    // Other events of the core share the bus; only the payloads of agent events are kept, in the
    // order they were sent, which lets the tests check the last one.
    for (auto& e : host->take_events())
      if (e.value("name", "") == "agent") out.push_back(e["payload"]);
    return out;
  }
};

TEST_F(AgentTurnOverCore, TheTurnIsStoredAndItsEventsReachTheBus) {
  agent::testing::peer_reset();
  run(request("tab-1"));
  auto row = load_chat(*core->store, "tab-1");
  // The conversation row holds one message, the reply, while the API history beside it holds two
  // entries.
  ASSERT_EQ(row.data.size(), 1u);
  EXPECT_EQ(row.data[0]["parts"][0]["text"], "Hello from the peer");
  EXPECT_EQ(row.api_history.size(), 2u);
  auto events = agent_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done");
  auto reqs = agent::testing::peer_requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["headers"]["x-api-key"], "sk-sealed");
}

TEST_F(AgentTurnOverCore, ARowThatCannotBeReadIsNotReplaced) {
  ASSERT_TRUE(
      core->store->exec("INSERT INTO chats (tab_id, data, updated_at, created_at) VALUES ('tab-2', "
                        "'garbage', 'x', 'x')"));
  run(request("tab-2"));
  std::string data;
  ASSERT_TRUE(core->store->exec("SELECT data FROM chats WHERE tab_id = 'tab-2'", {},
                                [&](const SqlRow& r) -> Result<void> {
                                  data = r.text(0).value_or("");
                                  return {};
                                }));
  EXPECT_EQ(data, "garbage");
  auto events = agent_events();
  ASSERT_FALSE(events.empty());
  // The failure is reported as the turn's last event, so the tab hears about it even though
  // nothing was saved.
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_NE(events.back()["message"].get<std::string>().find("not a JSON array"),
            std::string::npos);
}

}  // namespace
}  // namespace rz
