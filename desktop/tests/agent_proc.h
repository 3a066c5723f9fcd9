// The windowless host as a child of the agent's own process code, for the
// agent suites: one JSON line in, answers and events read back as lines.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/child.h"
#include "agent/tests/support.h"
#include "base/json.h"
#include "tests/support/block_on.h"
#include "tests/support/temp_dir.h"

namespace rz::testing {

struct Proc {
  // A home folder of its own: the program reads and writes there (Claude
  // Code's folders, the MCP runtime file), never in the tester's.
  TempDir home{"rz-home"};
  std::unique_ptr<agent::Child> child;
  std::unique_ptr<agent::LineReader> out;

  Proc(std::filesystem::path program, std::vector<std::string> args,
       std::vector<std::pair<std::string, std::string>> env = {}) {
    agent::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    cmd.env = agent::current_environment();
    cmd.set_env("ROZUZOVER_VAULT", "file");
    cmd.set_env("HOME", home.path().string());
    for (auto& [k, v] : env) cmd.set_env(k, v);
    cmd.pipe_stdin = true;
    cmd.pipe_stderr = false;
    auto c = agent::Child::start(test_runtime().executor(), cmd);
    if (!c) return;
    child = std::move(*c);
    out = std::make_unique<agent::LineReader>(std::move(child->stdout_pipe));
  }
  std::string line() {
    auto l = block_on(test_runtime().executor(),
                      [](agent::LineReader* r) -> Task<std::optional<agent::LineSplitter::Line>> {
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
    return block_on(test_runtime().executor(), [](agent::Child* c) -> Task<int> {
      co_return co_await c->wait();
    }(child.get()));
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
      if (v && v->contains("event")) events.push_back(*v);
      if (v && v->contains("id") && (*v)["id"] == id) return *v;
    }
  }
  // Reads on until the turn of `message` has ended; answers its last event
  // ("done" or "error").
  Json until_done(const std::string& message) {
    auto last = [&](const Json& e) {
      const Json& p = e["payload"];
      const std::string type = p.value("type", "");
      return e["event"] == "agent" && p.value("messageId", "") == message &&
             (type == "done" || type == "error");
    };
    for (const auto& e : events)
      if (last(e)) return e["payload"];
    for (;;) {
      std::string l = line();
      if (l.empty()) return Json();
      auto v = parse_json(l);
      if (!v || !v->contains("event")) continue;
      events.push_back(*v);
      if (last(*v)) return (*v)["payload"];
    }
  }
  // The `agent` payloads of one message, in order.
  std::vector<Json> agent_events(const std::string& message) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["event"] == "agent" && e["payload"].value("messageId", "") == message)
        out.push_back(e["payload"]);
    return out;
  }
  std::vector<Json> events;
};

// The scripted Messages API peer (tests/peers/messages) on a port it picks.
struct MessagesPeer {
  std::unique_ptr<Proc> proc;
  std::string base;  // "http://127.0.0.1:PORT"; empty when it did not start
};
inline constexpr const char* kMessagesPeerText = "the Messages API peer (tests/peers/messages)";

// Null when the peer's script is not in the tree (RZ_MISSING_PEER with
// kMessagesPeerText says so). The peer's first line is "port N".
inline std::optional<MessagesPeer> start_messages_peer() {
  const std::filesystem::path script = agent::testing::messages_peer_script();
  if (!std::filesystem::exists(script)) return std::nullopt;
  MessagesPeer peer;
  peer.proc = std::make_unique<Proc>("/usr/bin/python3",
                                     std::vector<std::string>{script.string(), "--port", "0"});
  if (peer.proc->child) peer.base = "http://127.0.0.1:" + peer.proc->line().substr(5);
  return peer;
}

}  // namespace rz::testing
