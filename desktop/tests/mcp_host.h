// The windowless host as the server of an outside agent, for the suites in
// which a real MCP client writes through it: the public MCP server on a
// free port, a connection to a server of scripts/peers, a scratch table, a
// personal token, and the person at this computer who reads and answers
// the approvals the client's writes wait for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/mcp_sdk.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace rz::testing {

inline constexpr auto kApprovalWait = std::chrono::seconds(60);

class McpHostRun {
 public:
  // `kind` is "postgres" or "mysql"; the table's name is unique to the
  // kind and this test process.
  McpHostRun(Peers peers, std::string kind)
      : peers_(std::move(peers)),
        kind_(std::move(kind)),
        table(std::string("rz_mcp_appr_") + kind_ + "_" + std::to_string(::getpid())) {}
  ~McpHostRun() {
    if (host && !conn.empty()) ui_run("DROP TABLE IF EXISTS " + table);
  }

  // Every slow answer goes on an event stream with frequent keep-alives
  // (what a client meets when a person takes their time); English texts;
  // the connection in "Dev". `env` adds to the host's environment (and
  // wins over these). `first` runs on the host before anything is saved
  // (a sign-in, say, which moves the active workspace).
  void start(std::vector<std::string> env = {},
             const std::function<void(HostProcess&)>& first = {}) {
    env.insert(env.begin(), {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_MCP_SSE_DELAY_MS=0",
                             "ROZUZOVER_MCP_KEEPALIVE_MS=100", "HOME=" + home_.path().string()});
    host = std::make_unique<HostProcess>(headless_args(dir_.path()), env);
    if (first) first(*host);
    const auto port = free_server_port();
    Json configured = host->call("mcp.configure", Json{{"port", port}});
    ASSERT_EQ(configured["result"]["running"], true) << to_text(configured);
    url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    host->call("app.locale", Json{{"lang", "en"}});
    conn = save_conn("Dev", false);
    ASSERT_FALSE(conn.empty());
    ui_run("DROP TABLE IF EXISTS " + table);
    ASSERT_TRUE(ui_run("CREATE TABLE " + table + " (a int)").contains("result"));
    new_token(Json{{"name", "sdk"}});
  }

  // A connection to the engine's server in a new environment.
  std::string save_conn(const std::string& env_name, bool protected_env) {
    Json env = host->call(
        "env.save",
        Json{{"env", {{"name", env_name}, {"protected", protected_env}, {"aiPolicy", "full"}}}});
    Json saved = host->call(
        "conn.save", peer_conn_save(peers_, kind_, env["result"]["id"], kind_ + "-" + env_name));
    EXPECT_TRUE(saved.contains("result")) << to_text(saved);
    return saved.contains("result") ? saved["result"]["id"].get<std::string>() : std::string();
  }

  // The personal token (one at a time: the one before is revoked first).
  void new_token(Json params) {
    if (!token_id.empty()) host->call("mcp.tokens.revoke", Json{{"id", token_id}});
    Json made = host->call("mcp.tokens.create", params);
    ASSERT_TRUE(made.contains("result")) << to_text(made);
    token = made["result"]["token"];
    token_id = made["result"]["info"]["id"];
  }

  // A statement of the person at this computer on the Dev connection,
  // confirmed when the host asks for it.
  Json ui_run(const std::string& stmt) {
    Json params{{"connId", conn}, {"stmt", stmt}};
    Json first = host->call("run", params);
    if (!first.contains("error") || first["error"]["code"] != "needs_confirm") return first;
    params["confirm"] = Json{{"token", first["error"]["data"]["token"]}};
    return host->call("run", params);
  }
  // The table's rows as the server has them now.
  std::string table_rows() {
    Json r = ui_run("SELECT a FROM " + table + " ORDER BY a");
    return to_text(r["result"]["results"][0]["rows"]);
  }
  std::string insert(int v) {
    return "INSERT INTO " + table + " (a) VALUES (" + std::to_string(v) + ")";
  }
  // An insert as the history keeps it: its values taken out.
  std::string kept_insert() const { return "INSERT INTO " + table + " (a) VALUES (?)"; }
  // The history's errors of refused inserts, oldest first.
  std::vector<std::string> refusals() {
    Json listed = host->call("history.list", Json{{"connId", conn}});
    std::vector<std::string> out;
    for (const auto& row : listed["result"]) {
      if (row["statement"] == kept_insert() && row["ok"] == false)
        out.insert(out.begin(), row["error"]);
    }
    return out;
  }

  // The payload of the next event `name` (for approval `id` when given),
  // from the events already read or the output still to come. Nothing else
  // may be in flight while a test waits here.
  Json next_event(const std::string& name, const std::string& id = {}) {
    auto fits = [&](const Json& e) {
      return e["event"] == name && (id.empty() || e["payload"].value("id", "") == id);
    };
    for (auto it = host->events.begin(); it != host->events.end(); ++it) {
      if (fits(*it)) {
        Json payload = (*it)["payload"];
        host->events.erase(it);
        return payload;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kApprovalWait;
    while (auto line = host->next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      if (!line->contains("event")) {
        ADD_FAILURE() << "an answer nobody waited for: " << to_text(*line);
        continue;
      }
      if (fits(*line)) return (*line)["payload"];
      host->events.push_back(std::move(*line));
    }
    ADD_FAILURE() << "no event " << name << "; standard error:\n" << host->error_text();
    return Json::object();
  }

  // approval.answer for `id` with the answer keys of `params`.
  Json answer(const std::string& id, Json params) {
    params["id"] = id;
    return host->call("approval.answer", std::move(params));
  }

 private:
  TempDir dir_, home_;
  Peers peers_;
  std::string kind_;

 public:
  std::unique_ptr<HostProcess> host;
  std::string url, conn, token, token_id;
  const std::string table;
};

}  // namespace rz::testing
