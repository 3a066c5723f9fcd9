// What the tests of an outside MCP client's and the in-app agent's paths
// share: a core on a fresh data folder whose environment and connections are
// saved through the product's own calls, the person, the client and the
// agent as callers, and the approval a client's write waits in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/lang.h"
#include "core/browse/run.h"
#include "core/mcp/tool_call.h"
#include "core/records/app_state.h"
#include "core/tests/core_fixture.h"

namespace rz::testing {

class ClientPaths : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    set_ui_lang(Lang::en);
    env_id = ok("env.save", Json{{"env", {{"name", "Dev"}}}})["id"];
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }

  Json ok(const std::string& method, Json params) {
    auto r = call(method, std::move(params), ctx);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message);
    return r ? *r : Json::object();
  }
  // A connection saved in the environment, as the connection dialog saves it.
  std::string save_conn(Json form, Json secrets) {
    form["envId"] = env_id;
    return ok("conn.save", Json{{"conn", std::move(form)}, {"secrets", std::move(secrets)}})["id"];
  }

  ToolCaller person() { return request_origin(ctx, std::nullopt); }
  ToolCaller client() {
    ToolCaller c;
    c.workspace = "personal";
    c.name = "Claude Code";
    c.mcp = true;
    return c;
  }
  ToolCaller agent() {
    ToolCaller c = client();
    c.mcp = false;
    c.agent = true;
    return c;
  }

  Result<Json> tool(const ToolCaller& who, const std::string& name, Json args) {
    return block(call_mcp_tool(core, ctx, who, name, std::move(args)));
  }
  static RunRequest request(const std::string& conn, const std::string& stmt) {
    RunRequest r;
    r.conn_id = conn;
    r.stmt = stmt;
    return r;
  }
  Result<Json> run_as(ToolCaller who, const std::string& conn, const std::string& stmt) {
    return block(run_for_caller(core, ctx, std::move(who), request(conn, stmt)));
  }
  JoinHandle<Result<Json>> start_run(ToolCaller who, const std::string& conn,
                                     const std::string& stmt) {
    return spawn(runtime.executor(),
                 run_for_caller(core, ctx, std::move(who), request(conn, stmt)));
  }
  // Says no to the pending write `h` waits on; its run then fails.
  void deny(const Json& pending, const JoinHandle<Result<Json>>& h) {
    ASSERT_TRUE(call("approval.respond", Json{{"id", pending["id"]}, {"allow", false}}, ctx));
    auto joined = block(h.join());
    ASSERT_TRUE(joined.has_value());
    EXPECT_FALSE(*joined);
  }

  const Ctx ctx = Ctx{}.in_workspace("personal");
  std::string env_id;
};

}  // namespace rz::testing
