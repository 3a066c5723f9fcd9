// Start, restart and status of the two MCP servers.
//
// The agent-only server starts once at launch on a port the system picks
// and ends with the process. The public server follows the preferences
// mcpEnabled and mcpPort; every reconfiguration stops it (a graceful stop,
// cut after 1.5 seconds) and starts it again, then writes or removes the
// runtime file and announces the status as the event "mcp".
#include "core/mcp/lifecycle.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/mcp/addresses.h"
#include "core/mcp/core_host.h"
#include "core/mcp/mcp.h"
#include "core/mcp/runtime_file.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"

namespace rz {
namespace {

McpServerOptions server_options(const CorePtr& core, bool announce_end) {
  McpServerOptions o = core->mcp->timings;
  if (announce_end) {
    // A server that ends by itself no longer counts as running; the tray
    // and the settings learn it from the event.
    std::weak_ptr<Core> weak = core;
    o.on_unexpected_end = [weak] {
      if (auto c = weak.lock())
        emit_event(*c, Ctx::background(), "mcp", mcp_status(c, Ctx::background()));
    };
  }
  return o;
}

}  // namespace

std::shared_ptr<McpServers> make_mcp_servers() {
  auto s = std::make_shared<McpServers>();
  auto& t = s->timings;
  if (auto d = allowed_env_millis("ROZUZOVER_MCP_SSE_DELAY_MS")) t.sse_delay = *d;
  // Periods and deadlines are never nothing.
  auto positive = [](const char* name, std::chrono::steady_clock::duration& slot) {
    if (auto ms = allowed_env_millis(name); ms && ms->count() > 0) slot = *ms;
  };
  positive("ROZUZOVER_MCP_KEEPALIVE_MS", t.keepalive);
  positive("ROZUZOVER_MCP_HEADER_TIMEOUT_MS", t.header_timeout);
  positive("ROZUZOVER_MCP_IDLE_TIMEOUT_MS", t.idle_timeout);
  return s;
}

Task<void> start_mcp_server(CorePtr core) {
  auto host = make_core_mcp_host(core, true);
  auto started = mcp_router(core->executor, host, 0, server_options(core, false));
  if (!started) {
    spdlog::error("internal MCP server: {}", started.error().text());
  } else {
    {
      std::unique_lock l(core->mcp->url_lock);
      core->mcp->agent_url = "http://127.0.0.1:" + std::to_string((*started)->port()) + "/mcp";
    }
    std::lock_guard l(core->mcp->slot_lock);
    core->mcp->agent_server = std::move(*started);
  }
  Ctx ctx = Ctx::background();
  co_await reconfigure_mcp_server(core, std::move(ctx));
}

Task<void> reconfigure_mcp_server(CorePtr core, Ctx ctx) {
  auto& mcp = *core->mcp;
  auto turn = co_await mcp.reconfiguring->lock();
  std::shared_ptr<McpServer> old;
  {
    std::lock_guard l(mcp.slot_lock);
    old = std::move(mcp.public_server);
  }
  if (old) {
    mcp.released_port = old->port();
    co_await old->stop(kMcpStopGrace);
  }
  old.reset();
  Prefs prefs = core->prefs_copy();
  {
    std::unique_lock l(mcp.error_lock);
    mcp.error.reset();
  }
  bool running = false;
  if (prefs.mcp_enabled) {
    auto start = [&] {
      return mcp_router(core->executor, make_core_mcp_host(core, false), prefs.mcp_port,
                        server_options(core, true));
    };
    auto started = start();
    // A child forked while the old listener was open (a probe, a `claude`)
    // holds a copy of it until it reaches exec, so the port this program
    // has just closed can read as taken for a moment. Only that port is
    // waited for; a port someone else holds is reported at once.
    const auto until = std::chrono::steady_clock::now() + kMcpReleaseWait;
    while (!started && started.error().kind == McpListenError::Kind::port_in_use &&
           mcp.released_port == prefs.mcp_port && std::chrono::steady_clock::now() < until) {
      co_await sleep_for(std::chrono::milliseconds(50));
      started = start();
    }
    if (!started) {
      std::unique_lock l(mcp.error_lock);
      mcp.error = started.error();
    } else {
      std::lock_guard l(mcp.slot_lock);
      mcp.public_server = std::move(*started);
      running = true;
    }
  }
  if (auto path = runtime_file_path()) {
    auto done = running ? write_runtime_file(*path, prefs.mcp_port) : remove_runtime_file(*path);
    if (!done) spdlog::warn("{}: {}", path->string(), done.error());
  }
  turn.release();
  emit_event(*core, ctx, "mcp", mcp_status(core, ctx));
}

bool mcp_port_in_use(const Core& core) {
  std::shared_lock l(core.mcp->error_lock);
  return core.mcp->error && core.mcp->error->kind == McpListenError::Kind::port_in_use;
}

std::optional<std::string> agent_mcp_url(const Core& core) {
  std::shared_lock l(core.mcp->url_lock);
  return core.mcp->agent_url;
}

Json mcp_status(const CorePtr& core, const Ctx& /*ctx*/) {
  Prefs p = core->prefs_copy();
  auto& mcp = *core->mcp;
  Json error = nullptr;
  {
    std::shared_lock l(mcp.error_lock);
    if (mcp.error) {
      if (mcp.error->kind == McpListenError::Kind::port_in_use) {
        std::string port = std::to_string(mcp.error->port);
        error = tr("端口 " + port + " 已被占用，请在设置里换一个",
                   "Port " + port + " is in use — choose another in Settings");
      } else {
        error = mcp.error->text();
      }
    }
  }
  bool running;
  if (auto idle = mcp.reconfiguring->try_lock()) {
    std::lock_guard l(mcp.slot_lock);
    running = mcp.public_server && mcp.public_server->serving();
  } else {
    // A restart is under way: it will run as the preferences say.
    running = p.mcp_enabled && error.is_null();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(p.mcp_port);
  Json out = Json::object();
  out["running"] = running;
  out["port"] = p.mcp_port;
  out["url"] = base + "/mcp";
  out["error"] = std::move(error);
  out["enabled"] = p.mcp_enabled;
  Json addresses = Json::array();
  const bool signed_in = load_account_record(*core).has_value();
  std::vector<std::string> ids{personal_workspace_id(*core)};
  for (auto& id : team_workspace_ids(core)) ids.push_back(std::move(id));
  for (const auto& id : ids) {
    auto handle = workspace_handle(core->spaces, id);
    std::shared_lock l(handle->lock);
    const Workspace& ws = handle->ws;
    if (ws.team && ws.team_epoch < 0) continue;
    Json entry = Json::object();
    entry["workspaceId"] = id;
    entry["name"] = workspace_display_name(ws);
    entry["kind"] = ws.team ? "team" : "personal";
    entry["teamId"] = ws.team_id ? Json(*ws.team_id) : Json(nullptr);
    entry["url"] = ws.team ? base + "/mcp/t/" + team_address_segment(ws) : base + "/mcp/personal";
    entry["oauth"] = ws.team || signed_in;
    addresses.push_back(std::move(entry));
  }
  out["addresses"] = std::move(addresses);
  out["issuer"] = oauth_issuer();
  return out;
}

void register_agent_session(Core& core, const std::string& token, ToolCaller caller) {
  std::lock_guard l(core.mcp->sessions_lock);
  core.mcp->agent_sessions[token] = std::move(caller);
}

void drop_agent_session(Core& core, const std::string& token) {
  std::lock_guard l(core.mcp->sessions_lock);
  core.mcp->agent_sessions.erase(token);
}

std::optional<ToolCaller> find_agent_session(const Core& core, const std::string& token) {
  std::lock_guard l(core.mcp->sessions_lock);
  auto it = core.mcp->agent_sessions.find(token);
  if (it == core.mcp->agent_sessions.end()) return std::nullopt;
  return it->second;
}

std::string agent_session_for(Core& core, ToolCaller caller) {
  std::lock_guard l(core.mcp->sessions_lock);
  auto& sessions = core.mcp->agent_sessions;
  for (const auto& [token, c] : sessions)
    if (c.tab == caller.tab && c.workspace == caller.workspace &&
        c.shared_only == caller.shared_only && c.pinned_connection == caller.pinned_connection)
      return token;
  std::erase_if(sessions, [&](const auto& kv) { return kv.second.tab == caller.tab; });
  std::string token = random_id(kAgentTokenPrefix);
  caller.agent_session = token;
  sessions[token] = std::move(caller);
  return token;
}

void drop_tab_agent_sessions(Core& core, std::string_view tab) {
  std::lock_guard l(core.mcp->sessions_lock);
  std::erase_if(core.mcp->agent_sessions, [&](const auto& kv) { return kv.second.tab == tab; });
}

void add_shell_session(Core& core, const std::string& token) {
  std::lock_guard sessions(core.mcp->sessions_lock);
  std::lock_guard shells(core.mcp->shell_lock);
  std::erase_if(core.mcp->shell_sessions,
                [&core](const std::string& t) { return !core.mcp->agent_sessions.contains(t); });
  core.mcp->shell_sessions.insert(token);
}

bool is_shell_session(const Core& core, const std::string& token) {
  std::lock_guard l(core.mcp->shell_lock);
  return core.mcp->shell_sessions.contains(token);
}

}  // namespace rz
