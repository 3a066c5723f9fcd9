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
  McpServerOptions o = mcp_of(*core)->timings();
  o.connections = core->connections;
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

std::shared_ptr<McpServers> mcp_of(const Core& record) {
  return std::static_pointer_cast<McpServers>(record.mcp);
}

std::shared_ptr<McpServers> make_mcp_servers() {
  McpServerOptions t;
  if (auto d = allowed_env_millis("ROZUZOVER_MCP_SSE_DELAY_MS")) t.sse_delay = *d;
  // Periods and deadlines are never nothing.
  auto positive = [](const char* name, std::chrono::steady_clock::duration& slot) {
    if (auto ms = allowed_env_millis(name); ms && ms->count() > 0) slot = *ms;
  };
  positive("ROZUZOVER_MCP_KEEPALIVE_MS", t.keepalive);
  positive("ROZUZOVER_MCP_HEADER_TIMEOUT_MS", t.header_timeout);
  positive("ROZUZOVER_MCP_IDLE_TIMEOUT_MS", t.idle_timeout);
  positive("ROZUZOVER_MCP_UNREADY_GRACE_MS", t.unready_grace);
  positive("ROZUZOVER_MCP_IDLE_GRACE_MS", t.idle_grace);
  positive("ROZUZOVER_MCP_ROOM_WAIT_MS", t.room_wait);
  if (auto n = allowed_env_millis("ROZUZOVER_MCP_MAX_CONNECTIONS"); n && n->count() > 0)
    t.max_connections = static_cast<std::size_t>(n->count());
  return std::make_shared<McpServers>(std::move(t));
}

Task<AsyncMutex::Guard> McpServers::reconfigure_turn() {
  auto turns = reconfiguring_;
  co_return co_await turns->lock();
}

std::optional<bool> McpServers::serving_when_settled() const {
  auto idle = reconfiguring_->try_lock();
  if (!idle) return std::nullopt;
  std::lock_guard l(slot_lock_);
  return public_server_ && public_server_->serving();
}

std::shared_ptr<McpServer> McpServers::public_server() const {
  std::lock_guard l(slot_lock_);
  return public_server_;
}

std::shared_ptr<McpServer> McpServers::take_public_server() {
  std::lock_guard l(slot_lock_);
  auto old = std::move(public_server_);
  public_server_.reset();
  if (old) released_port_ = old->port();
  changes_.fetch_add(1, std::memory_order_release);
  return old;
}

void McpServers::set_public_server(std::shared_ptr<McpServer> server) {
  std::lock_guard l(slot_lock_);
  public_server_ = std::move(server);
  changes_.fetch_add(1, std::memory_order_release);
}

std::optional<std::uint16_t> McpServers::released_port() const {
  std::lock_guard l(slot_lock_);
  return released_port_;
}

void McpServers::set_agent_server(std::shared_ptr<McpServer> server) {
  {
    std::unique_lock l(url_lock_);
    agent_url_ = "http://127.0.0.1:" + std::to_string(server->port()) + "/mcp";
  }
  std::lock_guard l(slot_lock_);
  agent_server_ = std::move(server);
}

std::shared_ptr<McpServer> McpServers::agent_server() const {
  std::lock_guard l(slot_lock_);
  return agent_server_;
}

std::optional<std::string> McpServers::agent_url() const {
  std::shared_lock l(url_lock_);
  return agent_url_;
}

std::optional<McpListenError> McpServers::error() const {
  std::shared_lock l(error_lock_);
  return error_;
}

void McpServers::set_error(std::optional<McpListenError> error) {
  std::unique_lock l(error_lock_);
  error_ = std::move(error);
  changes_.fetch_add(1, std::memory_order_release);
}

void McpServers::register_session(const std::string& token, ToolCaller caller) {
  std::lock_guard l(sessions_lock_);
  agent_sessions_[token] = std::move(caller);
}

void McpServers::drop_session(const std::string& token) {
  std::lock_guard l(sessions_lock_);
  agent_sessions_.erase(token);
}

std::optional<ToolCaller> McpServers::find_session(const std::string& token) const {
  std::lock_guard l(sessions_lock_);
  auto it = agent_sessions_.find(token);
  if (it == agent_sessions_.end()) return std::nullopt;
  return it->second;
}

std::string McpServers::session_for(ToolCaller caller) {
  std::lock_guard l(sessions_lock_);
  for (const auto& [token, c] : agent_sessions_)
    if (c.tab == caller.tab && c.workspace == caller.workspace &&
        c.shared_only == caller.shared_only && c.pinned_connection == caller.pinned_connection)
      return token;
  std::erase_if(agent_sessions_, [&](const auto& kv) { return kv.second.tab == caller.tab; });
  std::string token = random_id(kAgentTokenPrefix);
  caller.agent_session = token;
  agent_sessions_[token] = std::move(caller);
  return token;
}

void McpServers::drop_tab_sessions(std::string_view tab) {
  std::lock_guard l(sessions_lock_);
  std::erase_if(agent_sessions_, [&](const auto& kv) { return kv.second.tab == tab; });
}

void McpServers::drop_all_sessions() {
  std::lock_guard sessions(sessions_lock_);
  std::lock_guard shells(shell_lock_);
  agent_sessions_.clear();
  shell_sessions_.clear();
}

void McpServers::add_shell_session(const std::string& token) {
  std::lock_guard sessions(sessions_lock_);
  std::lock_guard shells(shell_lock_);
  std::erase_if(shell_sessions_,
                [this](const std::string& t) { return !agent_sessions_.contains(t); });
  shell_sessions_.insert(token);
}

bool McpServers::is_shell_session(const std::string& token) const {
  std::lock_guard l(shell_lock_);
  return shell_sessions_.contains(token);
}

std::unique_lock<std::mutex> McpServers::token_turn() const {
  return std::unique_lock<std::mutex>(tokens_lock_);
}

Task<void> start_mcp_server(CorePtr core) {
  auto host = make_core_mcp_host(core, true);
  auto started = mcp_router(core->executor, host, 0, server_options(core, false));
  if (!started) {
    spdlog::error("internal MCP server: {}", started.error().text());
  } else {
    mcp_of(*core)->set_agent_server(std::move(*started));
  }
  Ctx ctx = Ctx::background();
  co_await reconfigure_mcp_server(core, std::move(ctx));
}

Task<void> reconfigure_mcp_server(CorePtr core, Ctx ctx) {
  auto& mcp = *mcp_of(*core);
  auto turn = co_await mcp.reconfigure_turn();
  std::shared_ptr<McpServer> old = mcp.take_public_server();
  if (old) co_await old->stop(kMcpStopGrace);
  old.reset();
  Prefs prefs = core->prefs.copy();
  mcp.set_error(std::nullopt);
  bool running = false;
  // On the way out the servers have ended for good.
  if (prefs.mcp_enabled && !core->ending->get()) {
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
           mcp.released_port() == prefs.mcp_port && std::chrono::steady_clock::now() < until) {
      co_await sleep_for(std::chrono::milliseconds(50));
      started = start();
    }
    if (!started) {
      mcp.set_error(started.error());
    } else {
      mcp.set_public_server(std::move(*started));
      running = true;
    }
  }
  if (auto path = runtime_file_path(core->data_dir)) {
    auto done = running ? write_runtime_file(*path, prefs.mcp_port) : remove_runtime_file(*path);
    if (!done) spdlog::warn("{}: {}", path->string(), done.error());
  }
  turn.release();
  emit_event(*core, ctx, "mcp", mcp_status(core, ctx));
}

Task<void> end_mcp_servers(CorePtr core, std::chrono::milliseconds grace) {
  auto& mcp = *mcp_of(*core);
  core->ending->set(true);
  // A reconfiguration under way finishes first, so that the server it
  // starts is the one that ends.
  { auto turn = co_await mcp.reconfigure_turn(); }
  std::vector<JoinHandle<void>> ending;
  for (auto server : {mcp.public_server(), mcp.agent_server()}) {
    if (server) ending.push_back(spawn(core->executor, server->end(grace)));
  }
  for (auto& e : ending) (void)co_await e.join();
}

bool mcp_port_in_use(const Core& core) {
  auto error = mcp_of(core)->error();
  return error && error->kind == McpListenError::Kind::port_in_use;
}

std::optional<std::string> agent_mcp_url(const Core& core) { return mcp_of(core)->agent_url(); }

// Everything mcp_status below reads: the servers' slot and error and
// whether the public one serves, the preferences (port, switch), the
// account record, the team workspaces listed in the store and the cached
// versions of the workspaces, the language of the messages and the issuer.
SourceStamp mcp_status_stamp(const Core& core) {
  auto& mcp = *mcp_of(core);
  SourceStamp stamp;
  stamp.counts[0] = mcp.changes();
  const auto serving = mcp.serving_when_settled();
  stamp.counts[1] = serving ? (*serving ? 2 : 1) : 0;
  stamp.counts[2] = core.prefs.changes();
  stamp.counts[3] = core.store->table_writes("secrets");
  stamp.counts[4] = core.store->table_writes("workspaces");
  stamp.counts[5] = workspace_cache_changes();
  stamp.counts[6] = static_cast<std::uint64_t>(ui_lang());
  stamp.text = oauth_issuer();
  return stamp;
}

Json mcp_status(const CorePtr& core, const Ctx& /*ctx*/) {
  Prefs p = core->prefs.copy();
  auto& mcp = *mcp_of(*core);
  Json error = nullptr;
  if (auto failed = mcp.error()) {
    if (failed->kind == McpListenError::Kind::port_in_use) {
      std::string port = std::to_string(failed->port);
      error = tr("端口 " + port + " 已被占用，请在设置里换一个",
                 "Port " + port + " is in use — choose another in Settings");
    } else {
      error = failed->text();
    }
  }
  // While a restart is under way, it will run as the preferences say.
  const bool running = mcp.serving_when_settled().value_or(p.mcp_enabled && error.is_null());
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
    const auto snapshot = workspace_snapshot(core->spaces, id);
    const Workspace& ws = *snapshot;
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
  mcp_of(core)->register_session(token, std::move(caller));
}

void drop_agent_session(Core& core, const std::string& token) { mcp_of(core)->drop_session(token); }

std::optional<ToolCaller> find_agent_session(const Core& core, const std::string& token) {
  return mcp_of(core)->find_session(token);
}

std::string agent_session_for(Core& core, ToolCaller caller) {
  return mcp_of(core)->session_for(std::move(caller));
}

void drop_tab_agent_sessions(Core& core, std::string_view tab) {
  mcp_of(core)->drop_tab_sessions(tab);
}

void clear_agent_tokens(Core& core) { mcp_of(core)->drop_all_sessions(); }

void add_shell_session(Core& core, const std::string& token) {
  mcp_of(core)->add_shell_session(token);
}

bool is_shell_session(const Core& core, const std::string& token) {
  return mcp_of(core)->is_shell_session(token);
}

}  // namespace rz
