// Tab titles end to end: the windowless host answers tabs.title from the
// statement alone when no model is there, and from the scope's custom model
// (the scripted Messages API peer) once one is chosen, with the
// statement's values left out of what the model sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

#include "agent/child.h"
#include "agent/tests/support.h"
#include "base/json.h"
#include "tests/support/block_on.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using agent::Child;
using agent::Command;
using agent::LineReader;
using rz::testing::block_on;
using rz::testing::test_runtime;

fs::path binary_dir() {
  const char* dir = std::getenv("RZ_BINARY_DIR");
  return dir ? fs::path(dir) : fs::path(".");
}

struct Proc {
  std::unique_ptr<Child> child;
  std::unique_ptr<LineReader> out;

  Proc(fs::path program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    cmd.env = agent::current_environment();
    cmd.set_env("ROZUZOVER_VAULT", "file");
    for (auto& [k, v] : env) cmd.set_env(k, v);
    cmd.pipe_stdin = true;
    cmd.pipe_stderr = false;
    auto c = Child::start(test_runtime().executor(), cmd);
    if (!c) return;
    child = std::move(*c);
    out = std::make_unique<LineReader>(std::move(child->stdout_pipe));
  }
  std::string line() {
    auto l = block_on(test_runtime().executor(),
                      [](LineReader* r) -> Task<std::optional<agent::LineSplitter::Line>> {
                        co_return co_await r->next();
                      }(out.get()));
    return l ? l->bytes : std::string();
  }
  void send(const std::string& text) {
    std::string t = text + "\n";
    ssize_t n = ::write(child->stdin_pipe->native_handle(), t.data(), t.size());
    (void)n;
  }
  // End of input: the host answers what is in flight and exits.
  int finish() {
    child->stdin_pipe.reset();
    return block_on(test_runtime().executor(), [](Child* c) -> Task<int> { co_return co_await c->wait(); }(child.get()));
  }
  // The answer to call `id`, skipping events and other answers.
  Json call(int id, const std::string& method, Json params) {
    Json c = Json::object();
    c["id"] = id;
    c["method"] = method;
    c["params"] = std::move(params);
    send(to_text(c));
    for (;;) {
      std::string l = line();
      if (l.empty()) return Json();
      auto v = parse_json(l);
      if (v && v->contains("id") && (*v)["id"] == id) return *v;
    }
  }
};

TEST(AgentHeadless, TabTitlesFromTheStatementAndFromACustomModel) {
  rz::testing::TempDir data("rz-title");
  fs::path peer_script = agent::testing::messages_peer_script();
  if (!fs::exists(peer_script)) RZ_MISSING_PEER("the Messages API peer (tests/peers/messages)");
  fs::path host = binary_dir() / "rozuzover";
  std::vector<std::string> args = {"--headless", "--data-dir", data.path().string()};
  {
    Proc p(host, args);
    ASSERT_TRUE(p.child);
    p.call(1, "app.locale", Json{{"lang", "en"}});
    EXPECT_EQ(p.call(2, "tabs.title", Json{{"stmt", "SELECT * FROM orders"}})["result"].dump(),
              R"({"title":"SELECT * FROM o…"})");
    EXPECT_EQ(p.call(3, "tabs.title", Json{{"stmt", "  select\n  *\nfrom t  "}, {"context", 5}})["result"]["title"],
              "select * from t");
    Json missing = p.call(4, "tabs.title", Json::object());
    EXPECT_EQ(missing["error"]["code"], "bad_request");
    EXPECT_EQ(missing["error"]["message"], "missing stmt");
    EXPECT_EQ(p.finish(), 0);
  }

  Proc peer("/usr/bin/python3", {peer_script.string(), "--port", "0"});
  ASSERT_TRUE(peer.child);
  std::string port = peer.line().substr(5);
  std::string base = "http://127.0.0.1:" + port;
  // The scope's choice is a custom model on the peer (its key left empty).
  std::string sql = "INSERT INTO custom_models (id, data) VALUES ('m1', '{\"id\":\"m1\",\"baseUrl\":\"" +
                    base + "\",\"model\":\"echo\"}'); INSERT INTO kv (k, v) VALUES "
                    "('agent_choice:personal', '{\"kind\":\"custom\",\"id\":\"m1\"}');";
  std::string cmd = "sqlite3 '" + (data.path() / "rozuzover.sqlite").string() + "' \"" +
                    std::regex_replace(sql, std::regex("\""), "\\\"") + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    Proc p(host, args);
    Json got = p.call(1, "tabs.title", Json{{"stmt", "select * from users where email = 'a@b.c'"}, {"context", "crm"}});
    EXPECT_EQ(got["result"]["title"], "Hello from the p") << got.dump();
    EXPECT_EQ(p.finish(), 0);
  }
  Proc seen("/usr/bin/curl", {"-s", base + "/_peer/requests"});
  auto reqs = parse_json(seen.line());
  ASSERT_TRUE(reqs && reqs->size() == 1u);
  std::string sent = (*reqs)[0]["body"]["messages"][0]["content"];
  EXPECT_EQ(sent.rfind("Name this tab:\n\ncrm\nselect * from users where email = ", 0), 0u) << sent;
  EXPECT_EQ(sent.find("a@b.c"), std::string::npos);
}

}  // namespace
}  // namespace rz
