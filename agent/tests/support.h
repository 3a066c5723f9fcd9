// What the agent tests share: the scripted Messages API peer (started once
// per test binary, on a port of its own, and gone with the binary), the
// real Claude Code program, and a recording stand-in for the core services
// of a turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "agent/child.h"
#include "agent/events.h"
#include "agent/host.h"
#include "agent/turn.h"
#include "base/lang.h"
#include "tests/support/block_on.h"
#include "tests/support/missing_peer.h"
#include "tests/support/tree.h"

namespace rz::agent::testing {

using rz::testing::block_on;
using rz::testing::test_runtime;

struct Peer {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string mcp() const { return base() + "/mcp"; }
};

inline Task<int> read_port(LineReader& lines) {
  auto line = co_await lines.next();
  if (!line || !line->bytes.starts_with("port ")) co_return 0;
  co_return std::atoi(line->bytes.c_str() + 5);
}

// The peer's script, in the tree.
inline std::string messages_peer_script() {
  return (rz::testing::source_dir() / "tests" / "peers" / "messages" / "peer.py").string();
}

// The peer, started on first use; its port is 0 when it could not start.
inline Peer& messages_peer() {
  static Peer peer = [] {
    Peer p;
    Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {messages_peer_script(), "--port", "0", "--mcp-token", "test-token"};
    cmd.env = current_environment();
    cmd.pipe_stderr = false;
    auto child = Child::start(test_runtime().executor(), cmd);
    if (!child) return p;
    LineReader lines(std::move((*child)->stdout_pipe));
    p.port = block_on(test_runtime().executor(), read_port(lines));
    p.child = std::move(*child);
    return p;
  }();
  return peer;
}

#define RZ_NEED_MESSAGES_PEER()                                                              \
  do {                                                                                       \
    if (::rz::agent::testing::messages_peer().port == 0)                                     \
      RZ_MISSING_PEER("the Messages API peer (tests/peers/messages/peer.py) did not start"); \
  } while (0)

// The real Claude Code program: RZ_CLAUDE_BIN, else the copy scripts/setup
// installs into the tree's npm folder; a copy installed anywhere else is
// never used, so a missing install step shows on every machine.
inline std::string claude_bin() {
  if (const char* b = std::getenv("RZ_CLAUDE_BIN"); b && *b) return b;
  const std::string p =
      (rz::testing::npm_package("@anthropic-ai/claude-code-linux-x64") / "claude").string();
  return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
}

#define RZ_NEED_CLAUDE()                                                                    \
  do {                                                                                      \
    if (::rz::agent::testing::claude_bin().empty())                                         \
      RZ_MISSING_PEER("the Claude Code program (npm @anthropic-ai/claude-code-linux-x64)"); \
  } while (0)

// Output of a plain command line (test set-up only).
inline std::string run_text(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline Json peer_requests() {
  auto v = parse_json(run_text("curl -s " + messages_peer().base() + "/_peer/requests"));
  return v ? *v : Json::array();
}
inline void peer_reset() { run_text("curl -s -X POST " + messages_peer().base() + "/_peer/reset"); }

// The tool runner: one tool, list_connections; a slow one on request; an
// expired session when told so.
struct FakeRunner : ToolRunner {
  std::atomic<bool> expired{false};
  std::chrono::milliseconds delay{0};
  std::atomic<int> calls{0};
  std::function<void(int)> on_call;  // told the number of each call as it starts
  std::vector<ToolDef> tool_catalogue(bool) override {
    return {ToolDef{"list_connections", "List the connections",
                    Json{{"type", "object"}, {"properties", Json::object()}}}};
  }
  Result<McpCaller> authorize_session(const McpCaller& c) override {
    if (expired)
      return fail(RpcError::msg(ErrorCode::unauthorized, "This Agent session has expired"));
    return c;
  }
  Task<Result<Json>> call_mcp_tool(McpCaller, std::string, Json) override {
    int n = ++calls;
    if (on_call) on_call(n);
    if (delay.count()) co_await sleep_for(delay);
    co_return *parse_json(R"({"connections":[{"id":"c1"},{"id":"c2"}]})");
  }
};

// The core services of a turn, recorded.
struct FakeEnv : TurnEnv {
  std::mutex m;
  std::vector<Json> events;  // agent payloads in order
  std::map<std::string, ChatRow> rows;
  std::map<std::string, std::string> identities;
  bool load_fails = false;
  int saves = 0;
  std::map<std::string, ApiEndpoint> endpoints;
  std::optional<std::string> address;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<AgentToolHost> host = std::make_shared<AgentToolHost>(runner);
  int refreshes = 0;

  void emit_event(std::string_view name, Json payload) override {
    std::lock_guard l(m);
    if (name == "agent") events.push_back(std::move(payload));
  }
  Result<ChatRow> load_chat(std::string_view tab) override {
    std::lock_guard l(m);
    if (load_fails) return fail(ErrorCode::internal, "disk I/O error");
    auto it = rows.find(std::string(tab));
    return it == rows.end() ? ChatRow{} : it->second;
  }
  void save_chat(std::string_view tab, const std::vector<Json>& data,
                 const std::optional<std::string>& sid, const std::vector<Json>* hist) override {
    std::lock_guard l(m);
    auto& row = rows[std::string(tab)];
    row.data = data;
    if (sid) row.session_id = sid;
    if (hist) row.api_history = *hist;
    ++saves;
  }
  void set_auth_identity(std::string_view tab, std::string_view id) override {
    std::lock_guard l(m);
    identities[std::string(tab)] = std::string(id);
  }
  Result<ApiEndpoint> load_endpoint(std::string_view id) override {
    auto it = endpoints.find(std::string(id));
    if (it == endpoints.end())
      return fail(ErrorCode::not_found, tr("没有这个模型", "Model not found"));
    return it->second;
  }
  std::optional<std::string> mcp_address() override { return address; }
  Task<void> claude_refresh() override {
    ++refreshes;
    co_return;
  }
  std::shared_ptr<ToolHost> tool_host() override { return host; }

  std::vector<Json> snapshot() {
    std::lock_guard l(m);
    return events;
  }
  std::vector<std::string> types() {
    std::vector<std::string> t;
    for (const auto& e : snapshot()) t.push_back(e.value("type", ""));
    return t;
  }
};

// A turn request for a tab of the fake env, with its live message and
// running-turn entry in place as agent.send leaves them.
inline TurnRequest turn_request(std::shared_ptr<FakeEnv> env, std::shared_ptr<AgentMaps> maps,
                                std::string tab, bool claude_mode) {
  TurnRequest r;
  r.tab_id = tab;
  r.message_id = "m-" + tab;
  r.auth_identity = claude_mode ? "login" : "direct:model-1";
  r.account_label = "Peer model";
  r.session_token = "test-token";
  r.text = "hello";
  r.env = env;
  r.maps = maps;
  r.turn_handle = StopToken();
  r.claude_code_mode = claude_mode;
  r.model_choice = Json{{"kind", "custom"}, {"id", "model-1"}};
  {
    std::lock_guard l(maps->live_m);
    maps->live_messages[tab] = LiveMessage{r.message_id, {}};
  }
  {
    std::lock_guard l(maps->turns_m);
    maps->running_turns[tab] = r.turn_handle;
  }
  return r;
}

inline Task<bool> run_turn(TurnRequest r) {
  co_await run_agent_turn(std::move(r));
  co_return true;
}

struct EnglishTexts {
  EnglishTexts() { set_ui_lang(Lang::en); }
};

}  // namespace rz::agent::testing
