// The pool's maps, the opening of a pooled engine, live states and closing.
#include "core/workspace/pool.h"

#include <set>
#include <utility>
#include <vector>

#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/tunnel_pool.h"
#include "engines/ops.h"
#include "tunnel/tunnel.h"

namespace rz {

namespace {

// Hands out shared engines for saved connections and keeps the published live states in step with
// what the pool holds. `open_pooled` looks the key up, waits for its turn on that key, picks the
// account, opens the tunnel plan and connects, and pools the engine only at the end. The closing
// functions go the other way: they take matching entries out of the maps first and then publish
// the new state. The layout made by `pool_key` ties the two halves together, since closing finds
// entries by the id at a key's front or the workspace at its end.
bool begins_with_id(std::string_view key, std::string_view id) {
  return key.size() > id.size() && key.starts_with(id) && key[id.size()] == '|';
}
// The separator must stand right before the workspace: for `w1`, the key `c1|read||w1` matches and
// `c1|read||xw1` does not.
bool ends_with_ws(std::string_view key, std::string_view ws) {
  return key.size() > ws.size() && key.ends_with(ws) && key[key.size() - ws.size() - 1] == '|';
}
// In a key without a separator `find` gives `npos`, and the whole key comes back.
std::string_view id_of_key(std::string_view key) { return key.substr(0, key.find('|')); }

// The pointer is taken by value, so the coroutine's frame keeps the tunnel alive until its close
// has finished.
Task<int> close_tunnel_task(std::shared_ptr<tunnel::Tunnel> t) {
  co_await t->close();
  co_return 0;
}

// The engines travel in the coroutine's frame and are let go when the body runs, which puts their
// teardown on the executor that runs the task.
Task<int> let_go(std::vector<ConnPoolState::PooledEngine> engines) {
  engines.clear();
  co_return 0;
}

void start_close(Core& core, std::shared_ptr<tunnel::Tunnel> t) {
  if (!t) return;
  if (core.executor) {
    spawn_detached(core.work, core.executor, close_tunnel_task(std::move(t)), "tunnel close");
  }
}

bool any_engine_of(const ConnPoolState& pool, std::string_view conn_id) {
  return pool.any_engine(
      [conn_id](const std::string& key, const auto&) { return begins_with_id(key, conn_id); });
}

// The engines `pick` chooses, out of the pool, and the ids of their
// connections.
std::vector<ConnPoolState::PooledEngine> take_engines(ConnPoolState& pool,
                                                      const ConnPoolState::EnginePick& pick,
                                                      std::set<std::string>* conns = nullptr) {
  std::vector<ConnPoolState::PooledEngine> dropped;
  for (auto& [key, entry] : pool.take_engines(pick)) {
    // One connection can own several engines (read, write, further databases); the set gives it
    // one state change instead of one per engine. The id is copied because `key` does not outlive
    // the loop.
    if (conns) conns->emplace(id_of_key(key));
    dropped.push_back(std::move(entry));
  }
  return dropped;
}

RpcError no_write_account() {
  return RpcError::msg(
      ErrorCode::forbidden,
      tr("你没有这个连接的读写账号", "You don't have this connection's read-write account"));
}

}  // namespace

// Connection `c1`, writing to database `sales` in workspace `w1`, gives `c1|write|sales|w1`.
// Without a database it is `c1|write||w1`: the empty field stays, so the workspace is still the
// last part.
std::string pool_key(std::string_view conn_id, bool write, std::string_view database,
                     std::string_view ws) {
  std::string k(conn_id);
  k += write ? "|write|" : "|read|";
  k += database;
  k += '|';
  k += ws;
  return k;
}

Result<Account> choose_account(const ResolvedConnection& conn, bool write) {
  Account a;
  if (!write) {
    a.user = conn.body.read_user;
    a.password = conn.body.read_password;
    return a;
  }
  // A user name or a password alone is enough; the other is passed on as none.
  if (conn.write && (conn.write->write_user || conn.write->write_password)) {
    a.user = conn.write->write_user;
    a.password = conn.write->write_password;
    return a;
  }
  // The connection has credentials but none for writing here, so the call is refused rather than
  // quietly given the read account. Only a connection with no credentials at all falls through to
  // an empty account.
  if (conn.body.read_user || conn.body.read_password || conn.body.has_write_password) {
    return fail(no_write_account());
  }
  return a;
}

Task<Result<OpenedEngine>> open_pooled(CorePtr core, Ctx ctx, std::string conn_id, bool write,
                                       std::optional<std::string> database,
                                       std::shared_ptr<const ResolvedConnection> resolved) {
  if (!resolved) {
    auto found = resolve_connection(core, ctx, conn_id);
    if (!found) co_return fail(std::move(found.error()));
    resolved = std::make_shared<const ResolvedConnection>(std::move(*found));
  }
  const std::shared_ptr<const ResolvedConnection>& conn = resolved;
  const bool postgres = conn->body.kind == "postgres";
  const std::string ws = current_workspace_id(core->spaces, ctx);
  // A database named for another kind of engine is left out of the key, so `c1` in `w1` has one
  // read engine, `c1|read||w1`, whatever database the caller names.
  const std::string db = postgres && database ? *database : std::string();
  const std::string key = pool_key(conn_id, write, db, ws);

  std::optional<std::string> tunnel_name;
  if (conn->body.tunnel_id) {
    // A tunnel that does not resolve only costs the name at this point; an engine already in the
    // pool is still returned.
    if (auto t = resolve_tunnel(core, ctx, *conn->body.tunnel_id)) tunnel_name = t->name;
  }
  auto& pool = core->pool;
  if (auto e = pool.engine(key)) co_return OpenedEngine{std::move(*e), tunnel_name};

  auto turn = co_await pool.open_turn(key);
  // The pool may have changed during the wait: a caller that held the turn before may have pooled
  // this very engine, and connecting again would open a second one. `turn` lives to the end of the
  // coroutine, so it covers the connect and the pooling below.
  if (auto e = pool.engine(key)) co_return OpenedEngine{std::move(*e), tunnel_name};

  // Chosen before any live state is touched, so that a missing write account goes back to the
  // caller without marking the connection as failed.
  auto account = choose_account(*conn, write);
  if (!account) co_return fail(std::move(account.error()));

  // True when the connection has no pooled engine under any account, database or workspace. Only
  // then are "connecting" and "error" published: a write engine that fails to open beside a
  // working read engine must not show the connection as down.
  const bool alone = !any_engine_of(pool, conn_id);
  if (alone) set_live_state(*core, "conn", conn_id, "connecting", std::nullopt, ws);

  // Built before the await: g++ 12 mishandles a conditional temporary
  // passed to a coroutine.
  std::optional<std::string> pg_database;
  if (postgres) pg_database = database;
  std::optional<std::string> pin_target = conn_id;
  auto plan = co_await open_tunnel_for_pool(core, ctx, *conn, *account, std::move(pin_target),
                                            std::move(pg_database));
  if (!plan) {
    if (alone) set_live_state(*core, "conn", conn_id, "error", plan.error(), ws);
    co_return fail(std::move(plan.error()));
  }
  const TlsCause tls_cause = plan->tls_cause;
  // Worked out while the plan is whole, since its spec is moved into `connect` on the next line
  // and the error path still needs the address.
  const auto [host, port] = shown_address(*plan, conn->body.host, conn->body.port);
  auto engine = co_await connect(std::move(plan->spec), core->blocking);
  if (!engine) {
    // Through a tunnel whose session went meanwhile, the engine's error
    // would name only the local forward port.
    auto down = plan->tunnel ? plan->tunnel->session_error() : std::nullopt;
    auto err = down ? tunnel_error_to_rpc(*down, *conn->body.tunnel_id)
                    : name_address(connect_error(std::move(engine.error()), tls_cause), host, port);
    if (alone) set_live_state(*core, "conn", conn_id, "error", err, ws);
    co_return fail(std::move(err));
  }
  // The tunnel may have been closed while the engine connected: an engine
  // whose forward is gone must not be pooled as open.
  if (plan->tunnel && plan->tunnel->closed()) {
    auto err = tunnel_error_to_rpc(tunnel::TunnelError::forward("the SSH tunnel was closed"),
                                   *conn->body.tunnel_id);
    if (alone) set_live_state(*core, "conn", conn_id, "error", err, ws);
    co_return fail(std::move(err));
  }
  // Pooled before "open" is published, so that a listener that asks for the engine at once finds
  // it. The tunnel key kept beside it is what `close_tunnel` and `drop_tunnel_engines` match on
  // later.
  pool.put_engine(key, ConnPoolState::PooledEngine{*engine, plan->tunnel_key});
  set_live_state(*core, "conn", conn_id, "open", std::nullopt, ws);
  co_return OpenedEngine{std::move(*engine), std::move(tunnel_name)};
}

void set_live_state(Core& core, std::string_view kind, std::string_view id, std::string_view state,
                    const std::optional<RpcError>& error, std::string_view ws) {
  std::string live_key = std::string(kind) + ":" + std::string(id);
  const Json err = error ? error->to_json() : Json(nullptr);
  std::optional<Json> value;
  // For "closed" the value stays none, which is how `set_live` is told to remove the entry.
  if (state != "closed") {
    value = Json::object();
    (*value)["state"] = state;
    (*value)["error"] = err;
  }
  // The pool compares with the entry it holds and answers with the scope to publish in, or none
  // when there is nothing to tell. This is why callers that close can pass an empty workspace.
  auto scope = core.pool.set_live(live_key, std::move(value), std::string(ws));
  if (!scope) return;
  Json payload = Json::object();
  payload[kind == "conn" ? "connId" : "tunnelId"] = id;
  payload["state"] = state;
  payload["error"] = err;
  if (core.bus) core.bus->publish(kind, std::move(payload), std::move(*scope));
}

Result<Json> conn_live(const CorePtr& core, const Ctx& ctx) {
  const std::string ws = current_workspace_id(core->spaces, ctx);
  Json conns = Json::object(), tunnels = Json::object();
  for (const auto& [key, value] : core->pool.live_in(ws)) {
    std::string_view k(key);
    // The offsets are the lengths of the prefixes, 5 for `conn:` and 7 for `tunnel:`, so `conn:c1`
    // is listed as `c1`.
    if (k.starts_with("conn:")) conns[std::string(k.substr(5))] = value;
    if (k.starts_with("tunnel:")) tunnels[std::string(k.substr(7))] = value;
  }
  Json out = Json::object();
  out["conns"] = std::move(conns);
  out["tunnels"] = std::move(tunnels);
  return out;
}

void close_pooled_connection(Core& core, std::string_view conn_id) {
  auto dropped = take_engines(  // released after the lock
      core.pool,
      [conn_id](const std::string& key, const auto&) { return begins_with_id(key, conn_id); });
  set_live_state(core, "conn", conn_id, "closed", std::nullopt, "");
}

Result<void> conn_close(const CorePtr& core, const Ctx&, const std::string& conn_id) {
  close_pooled_connection(*core, conn_id);
  return {};
}

void close_tunnel(Core& core, std::string_view tunnel_id) {
  auto removed = core.pool.take_tunnels(
      [tunnel_id](const std::string& key) { return begins_with_id(key, tunnel_id); });
  // The engines through the tunnel lose their forward with it.
  std::set<std::string> conns;
  auto dropped = take_engines(
      core.pool,
      [tunnel_id](const std::string&, const ConnPoolState::PooledEngine& e) {
        // The prefix test finds the tunnel's engines in every workspace, where
        // `drop_tunnel_engines` compares the whole key to hit a single pooled tunnel. An engine
        // without a tunnel key never matches.
        return e.tunnel_key && begins_with_id(*e.tunnel_key, tunnel_id);
      },
      &conns);
  // Started only once the engines are out of the pool, so that `open_pooled` does not find one of
  // them there while its forward goes away.
  for (auto& [key, t] : removed) start_close(core, std::move(t));
  for (const auto& c : conns) set_live_state(core, "conn", c, "closed", std::nullopt, "");
  set_live_state(core, "tunnel", tunnel_id, "closed", std::nullopt, "");
}

Result<void> tunnel_close(const CorePtr& core, const Ctx& ctx, const std::string& tunnel_id) {
  std::vector<std::string> conns;
  {
    // The ids are copied out inside this block so that the hold on the workspace record ends
    // before anything is closed.
    auto ws = current_workspace(core->spaces, ctx);
    for (const auto& obj : ws->objects) {
      if (obj.type != "connection" || !obj.read || !obj.read->is_object()) continue;
      auto it = obj.read->find("tunnelId");
      if (it != obj.read->end() && it->is_string() && it->get<std::string>() == tunnel_id) {
        conns.push_back(obj.id);
      }
    }
  }
  // `close_tunnel` finds connections through their pooled engines only. This pass also clears a
  // connection that has none, for example one left at "error" by a failed open.
  for (const auto& c : conns) close_pooled_connection(*core, c);
  close_tunnel(*core, tunnel_id);
  return {};
}

void drop_pool_entries(Core& core, std::string_view conn_id, const RpcError& error,
                       std::string_view ws) {
  // With the entries gone, the next `open_pooled` connects anew instead of returning the engine
  // that failed. The live state is kept as an error, not removed as on a close.
  auto dropped = take_engines(core.pool, [conn_id](const std::string& key, const auto&) {
    return begins_with_id(key, conn_id);
  });
  set_live_state(core, "conn", conn_id, "error", error, ws);
}

void drop_tunnel_engines(Core& core, std::string_view tunnel_key, const RpcError& error,
                         std::string_view ws) {
  std::set<std::string> conns;
  auto dropped = take_engines(
      core.pool,
      [tunnel_key](const std::string&, const ConnPoolState::PooledEngine& e) {
        return e.tunnel_key && *e.tunnel_key == tunnel_key;
      },
      &conns);
  for (const auto& c : conns) set_live_state(core, "conn", c, "error", error, ws);
  // The last holder of an engine closes its server sessions, which may
  // wait on the network.
  if (!dropped.empty() && core.executor)
    spawn_detached(core.work, core.executor, let_go(std::move(dropped)), "engine release");
}

void drop_workspace_pool(Core& core, std::string_view ws) {
  std::set<std::string> conns;
  auto dropped = take_engines(
      core.pool, [ws](const std::string& key, const auto&) { return ends_with_ws(key, ws); },
      &conns);
  for (const auto& c : conns) set_live_state(core, "conn", c, "closed", std::nullopt, "");
  auto removed =
      core.pool.take_tunnels([ws](const std::string& key) { return ends_with_ws(key, ws); });
  for (auto& [key, t] : removed) {
    // The id is a view into `key`, which `removed` owns, so it stays valid through the call.
    set_live_state(core, "tunnel", id_of_key(key), "closed", std::nullopt, "");
    start_close(core, std::move(t));
  }
}

Json pool_info_json(const Engine& engine, const std::optional<std::string>& tunnel_name,
                    bool write) {
  const ServerInfo& info = engine.info;
  Json tls = Json::object();
  tls["encrypted"] = info.tls.encrypted;
  // A missing fingerprint, like a missing tunnel name below, is sent as an explicit null, so the
  // reader finds the same members every time.
  tls["fingerprint"] = info.tls.fingerprint ? Json(*info.tls.fingerprint) : Json(nullptr);
  tls["verified"] = info.tls.verified;
  Json caps = Json::object();
  for (const auto& [name, on] : info.caps) caps[name] = on;
  Json out = Json::object();
  out["kind"] = engine_kind_text(engine.kind());
  out["version"] = info.version;
  out["major"] = info.major;
  out["minor"] = info.minor;
  out["tls"] = std::move(tls);
  out["caps"] = std::move(caps);
  out["viaTunnel"] = tunnel_name ? Json(*tunnel_name) : Json(nullptr);
  out["account"] = write ? "write" : "read";
  return out;
}

}  // namespace rz
