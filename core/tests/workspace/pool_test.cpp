// The connection pool against the real servers of scripts/peers: engines
// through a pooled SSH tunnel, live states and their events, closing by
// connection, by tunnel and by a changed record, the tests of forms with
// saved secrets, and trust on first use of host keys and certificates.
#include "core/workspace/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/lang.h"
#include "core/runtime/dispatcher.h"
#include "core/runtime/env_rows.h"
#include "core/team/team.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/pins.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/tunnel_pool.h"
#include "core/workspace/workspace.h"
#include "engines/ops.h"
#include "tests/support/eventually.h"
#include "tunnel/tests/ssh_peers.h"

namespace rz {
namespace {

using testing::CoreFixture;
using tunnel::testing::Env;

class PoolPeers : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    set_ui_lang(Lang::en);
    sshd.emplace(restarts_sshd());
    auto loaded = tunnel::testing::ssh_peers();
    if (!loaded) RZ_MISSING_PEER(RZ_NO_SSHD_TEXT);
    peers = *loaded;
    env_id = ok("env.save", Json{{"env", {{"name", "dev"}}}})["id"];
    host->take_events();
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }

  Json ok(const std::string& method, Json params = nullptr) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().debug());
    return r ? *r : Json();
  }
  int port(const std::string& name) { return std::stoi(peers.at(name)); }

  std::string tunnel(Json form, Json secrets = Json::object()) {
    form["envId"] = env_id;
    if (!form.contains("name")) form["name"] = "bastion";
    if (!form.contains("host")) form["host"] = "127.0.0.1";
    if (!form.contains("port")) form["port"] = port("RZ_SSH_PORT");
    if (!form.contains("user")) form["user"] = peers.at("RZ_SSH_PASSWORD_USER");
    if (!secrets.contains("password") && !secrets.contains("privateKey")) {
      secrets["password"] = peers.at("RZ_SSH_PASSWORD");
    }
    return ok("tunnel.save", Json{{"tunnel", form}, {"secrets", secrets}})["id"];
  }
  Json trusted_tunnel_form() { return Json{{"hostKey", peers.at("RZ_SSH_HOST_KEY")}}; }

  // A form of the peer of this kind ("postgres", "mysql", "redis").
  Json form_of(const std::string& kind) {
    const std::string p = kind == "postgres" ? "RZ_PG" : kind == "mysql" ? "RZ_MYSQL" : "RZ_REDIS";
    Json f{{"envId", env_id},
           {"name", kind},
           {"kind", kind},
           {"host", "127.0.0.1"},
           {"port", port(p + "_PORT")}};
    if (peers.contains(p + "_USER")) f["readUser"] = peers.at(p + "_USER");
    if (peers.contains(p + "_DATABASE")) f["database"] = peers.at(p + "_DATABASE");
    return f;
  }
  Json secrets_of(const std::string& kind) {
    const std::string p = kind == "postgres" ? "RZ_PG" : kind == "mysql" ? "RZ_MYSQL" : "RZ_REDIS";
    return Json{{"readPassword", peers.at(p + "_PASSWORD")}};
  }
  std::string conn(Json form, Json secrets) {
    return ok("conn.save", Json{{"conn", form}, {"secrets", secrets}})["id"];
  }

  Result<OpenedEngine> open(const std::string& id, bool write = false,
                            std::optional<std::string> db = std::nullopt) {
    return block(open_pooled(core, Ctx{}, id, write, std::move(db)));
  }
  std::size_t engines() { return core->pool.engine_count(); }
  std::size_t tunnels() { return core->pool.tunnel_count(); }
  // The live-state events ("conn", "tunnel") that reached the front end,
  // as "kind id state" or "kind id state code".
  std::vector<std::string> live_events() {
    std::vector<std::string> out;
    for (const auto& e : host->take_events()) {
      const std::string name = e["name"];
      if (name != "conn" && name != "tunnel") continue;
      const Json& p = e["payload"];
      std::string line = name + " " + p[name == "conn" ? "connId" : "tunnelId"].get<std::string>() +
                         " " + p["state"].get<std::string>();
      if (!p["error"].is_null()) line += " " + p["error"]["code"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  // Only the suites that restart sshd hold it alone.
  virtual bool restarts_sshd() const { return false; }

  Env peers;
  std::string env_id;
  std::optional<tunnel::testing::SshdLock> sshd;
};

TEST_F(PoolPeers, EachEngineKindReachesItsServerThroughOneSharedTunnel) {
  const std::string t = tunnel(trusted_tunnel_form());
  std::vector<std::string> ids;
  for (std::string kind : {"postgres", "mysql", "redis"}) {
    Json form = form_of(kind);
    form["tunnelId"] = t;
    ids.push_back(conn(form, secrets_of(kind)));
  }
  host->take_events();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto opened = open(ids[i]);
    ASSERT_TRUE(opened) << ids[i] << ": " << opened.error();
    const Json info = pool_info_json(*opened->engine, opened->tunnel_name, false);
    EXPECT_EQ(info["viaTunnel"], "bastion");
    EXPECT_EQ(info["account"], "read");
    EXPECT_FALSE(info["version"].get<std::string>().empty()) << info;
  }
  EXPECT_EQ(tunnels(), 1u);
  EXPECT_EQ(engines(), 3u);
  const std::vector<std::string> opening{
      "conn " + ids[0] + " connecting", "tunnel " + t + " connecting",
      "tunnel " + t + " open",          "conn " + ids[0] + " open",
      "conn " + ids[1] + " connecting", "conn " + ids[1] + " open",
      "conn " + ids[2] + " connecting", "conn " + ids[2] + " open"};
  EXPECT_EQ(live_events(), opening);
  const Json live = ok("conn.live");
  EXPECT_EQ(live["tunnels"][t], (Json{{"state", "open"}, {"error", nullptr}}));
  EXPECT_EQ(live["conns"].size(), 3u);

  // Closing the tunnel takes the engines through it along: none may stay
  // "open" once its forward is gone.
  ok("tunnel.close", Json{{"tunnelId", t}});
  EXPECT_EQ(engines(), 0u);
  EXPECT_EQ(tunnels(), 0u);
  EXPECT_EQ(ok("conn.live"), (Json{{"conns", Json::object()}, {"tunnels", Json::object()}}));
  const auto closing = live_events();
  EXPECT_EQ(closing.size(), 4u);
  EXPECT_EQ(closing.back(), "tunnel " + t + " closed");

  // Trusting the host key again (which closes the tunnel by itself, not
  // through its connections) drops the engine that went through it too.
  ASSERT_TRUE(open(ids[0]));
  ok("tunnel.trustHostKey", Json{{"tunnelId", t}, {"fingerprint", peers.at("RZ_SSH_HOST_KEY")}});
  EXPECT_EQ(engines(), 0u);
  EXPECT_FALSE(ok("conn.live")["conns"].contains(ids[0]));
}

TEST_F(PoolPeers, APooledEngineOutlivesItsIdleConnectionBeingClosed) {
  // The server (or a firewall) ends a connection that sat idle in the
  // pool; the pooled engine must open another rather than fail.
  const std::string t = tunnel(trusted_tunnel_form());
  Json form = form_of("postgres");
  form["tunnelId"] = t;
  const std::string via = conn(form, secrets_of("postgres"));
  Json direct_form = form_of("postgres");
  direct_form["name"] = "postgres-direct";
  const std::string direct = conn(direct_form, secrets_of("postgres"));
  auto pid_of = [&](const EnginePtr& e) {
    auto r = block(run(e, "", "SELECT pg_backend_pid()", RunOptions{}));
    EXPECT_TRUE(r) << (r ? "" : r.error().fmt());
    return r ? (*r)[0].to_json()["rows"][0][0] : Json();
  };
  auto pooled = open(via);
  ASSERT_TRUE(pooled) << pooled.error();
  const Json idle_pid = pid_of(pooled->engine);
  auto killer = open(direct);
  ASSERT_TRUE(killer) << killer.error();
  auto killed = block(run(killer->engine, "",
                          "SELECT pg_terminate_backend(" + cell_text(idle_pid).value_or("0") + ")",
                          RunOptions{.read_only = false}));
  ASSERT_TRUE(killed) << killed.error().fmt();

  auto again = open(via);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->engine, pooled->engine);
  const Json fresh_pid = pid_of(again->engine);
  EXPECT_FALSE(fresh_pid.is_null());
  EXPECT_NE(fresh_pid, idle_pid);
  EXPECT_EQ(ok("conn.live")["conns"][via]["state"], "open");
}

class PoolSshdRestart : public PoolPeers {
 protected:
  bool restarts_sshd() const override { return true; }
};

TEST_F(PoolSshdRestart, ATunnelsStateFollowsItsReconnections) {
  // The tunnel sets its session up again by itself; when the server now
  // presents another host key that fails, and the shown state must say so
  // rather than stay "open".
  const std::string t = tunnel(trusted_tunnel_form());
  Json form = form_of("postgres");
  form["tunnelId"] = t;
  const std::string via = conn(form, secrets_of("postgres"));
  auto select = [&] {
    auto opened = open(via);
    if (!opened) return false;
    return bool(block(run(opened->engine, "", "SELECT 1", RunOptions{})));
  };
  ASSERT_TRUE(select());
  host->take_events();
  {
    tunnel::testing::SwappedHostKey swapped(peers);
    ASSERT_TRUE(swapped.ok());
    EXPECT_FALSE(select());
    const Json live = ok("conn.live")["tunnels"][t];
    EXPECT_EQ(live["state"], "error") << live;
    EXPECT_EQ(live["error"]["code"], "hostkey_changed") << live;
  }
  EXPECT_TRUE(select());
  EXPECT_EQ(ok("conn.live")["tunnels"][t]["state"], "open");
  const auto events = live_events();
  const auto refused =
      std::find(events.begin(), events.end(), "tunnel " + t + " error hostkey_changed");
  EXPECT_NE(refused, events.end());
  // The tunnel reads "open" again after that, and its connection with it.
  EXPECT_NE(std::find(refused, events.end(), "tunnel " + t + " open"), events.end());
  EXPECT_EQ(events.back(), "conn " + via + " open");
}

TEST_F(PoolSshdRestart, AnEndedSshSessionShowsAtOnceAndRunsNameTheTunnel) {
  const std::string t = tunnel(trusted_tunnel_form());
  Json form = form_of("postgres");
  form["tunnelId"] = t;
  const std::string via = conn(form, secrets_of("postgres"));
  auto select = [&]() -> Result<void> {
    auto opened = open(via);
    if (!opened) return fail(opened.error());
    auto ran = block(run(opened->engine, "", "SELECT 1", RunOptions{}));
    if (!ran) return fail(connect_error(std::move(ran.error())));
    return {};
  };
  // The state shown, without any statement trying the tunnel.
  auto tunnel_state_becomes = [&](const std::string& state) {
    return rz::testing::eventually([&] { return ok("conn.live")["tunnels"][t]["state"] == state; },
                                   std::chrono::seconds(5), std::chrono::milliseconds(50));
  };
  // Whatever happens below, the next test finds sshd serving again.
  struct Restart {
    const Env& env;
    ~Restart() { [[maybe_unused]] int rc = std::system(env.at("RZ_SSH_RESTART").c_str()); }
  } restart{peers};

  ASSERT_TRUE(select());
  host->take_events();
  ASSERT_GT(tunnel::testing::end_sshd_sessions(peers), 0);
  ASSERT_TRUE(tunnel_state_becomes("error")) << ok("conn.live");
  const Json live = ok("conn.live");
  const Json& shown = live["tunnels"][t]["error"];
  EXPECT_EQ(shown["code"], "connect") << live;
  EXPECT_TRUE(shown["message"].get<std::string>().starts_with("The SSH tunnel failed: ")) << live;
  // Its connection neither reads "open" nor stays pooled on the dead forward.
  EXPECT_EQ(live["conns"][via]["state"], "error") << live;
  EXPECT_EQ(live["conns"][via]["error"], shown) << live;
  EXPECT_EQ(engines(), 0u);
  const auto dropped = live_events();
  EXPECT_EQ(dropped, (std::vector<std::string>{"tunnel " + t + " error connect",
                                               "conn " + via + " error connect"}));

  // sshd still listens: the next run sets the session up again.
  ASSERT_TRUE(select());
  EXPECT_EQ(ok("conn.live")["tunnels"][t]["state"], "open");
  EXPECT_EQ(ok("conn.live")["conns"][via]["state"], "open");

  // Nothing listens any more: the run fails with the tunnel's own error,
  // not the engine's about a local port nobody chose.
  ASSERT_GT(tunnel::testing::end_sshd_sessions(peers, true), 1);
  ASSERT_TRUE(tunnel_state_becomes("error")) << ok("conn.live");
  auto refused = select();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "connect");
  EXPECT_TRUE(refused.error().message.starts_with("SSH connection failed: ")) << refused.error();
  EXPECT_EQ(ok("conn.live")["tunnels"][t]["error"]["message"], refused.error().message);

  ASSERT_EQ(std::system(peers.at("RZ_SSH_RESTART").c_str()), 0);
  EXPECT_TRUE(select());
  EXPECT_EQ(ok("conn.live")["tunnels"][t]["state"], "open");
}

TEST_F(PoolPeers, LiveStatesArePublishedOncePerChange) {
  const std::string pg = conn(form_of("postgres"), secrets_of("postgres"));
  // Two opens of one key at once: one engine, one "connecting", one "open".
  auto a = spawn(runtime.executor(), open_pooled(core, Ctx{}, pg, false));
  auto b = spawn(runtime.executor(), open_pooled(core, Ctx{}, pg, false));
  auto ra = block(a.join()), rb = block(b.join());
  ASSERT_TRUE(ra && *ra && rb && *rb);
  EXPECT_EQ((*ra)->engine, (*rb)->engine);
  EXPECT_EQ(live_events(),
            (std::vector<std::string>{"conn " + pg + " connecting", "conn " + pg + " open"}));

  // Another database is another engine, and says nothing new.
  auto other = open(pg, false, "template1");
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->engine, (*ra)->engine);
  EXPECT_EQ(engines(), 2u);
  EXPECT_TRUE(live_events().empty());

  // The read account is open: a refused write open leaves "open" alone.
  auto write = open(pg, true);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, "forbidden");
  EXPECT_EQ(write.error().message, "You don't have this connection's read-write account");
  EXPECT_EQ(ok("conn.live")["conns"][pg]["state"], "open");

  ok("conn.close", Json{{"connId", pg}});
  ok("conn.close", Json{{"connId", pg}});
  EXPECT_EQ(live_events(), (std::vector<std::string>{"conn " + pg + " closed"}));
  EXPECT_EQ(engines(), 0u);

  // A failing open records its error; the same error again is not news.
  Json bad = form_of("postgres");
  bad["name"] = "bad";
  const std::string wrong = conn(bad, Json{{"readPassword", "not-the-password"}});
  for (int i = 0; i < 2; ++i) {
    auto r = open(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "auth") << r.error();
  }
  EXPECT_EQ(live_events(), (std::vector<std::string>{
                               "conn " + wrong + " connecting", "conn " + wrong + " error auth",
                               "conn " + wrong + " connecting", "conn " + wrong + " error auth"}));
  EXPECT_EQ(ok("conn.live")["conns"][wrong]["error"]["code"], "auth");
}

TEST_F(PoolPeers, LiveStatesStayWithTheirWorkspace) {
  auto rx = core->bus->subscribe();
  set_live_state(*core, "conn", "c-elsewhere", "connecting", std::nullopt, "team-elsewhere");
  set_live_state(*core, "conn", "c-here", "connecting", std::nullopt, "personal");
  // The front end is on the personal workspace: it hears only its own.
  EXPECT_EQ(live_events(), (std::vector<std::string>{"conn c-here connecting"}));
  auto first = std::get<CoreEvent>(rx.try_recv());
  EXPECT_EQ(first.scope, "team-elsewhere");
  EXPECT_EQ(ok("conn.live")["conns"].size(), 1u);
  EXPECT_TRUE(ok("conn.live")["conns"].contains("c-here"));
  // The close is published under the workspace the state was set in.
  set_live_state(*core, "conn", "c-elsewhere", "closed", std::nullopt, "");
  EXPECT_TRUE(live_events().empty());
}

TEST_F(PoolPeers, AChangedRecordClosesItsPooledEngine) {
  Json form = form_of("mysql");
  const std::string id = conn(form, secrets_of("mysql"));
  ASSERT_TRUE(open(id, false, "ignored"));
  // A MySQL engine is pooled without a database in its key.
  EXPECT_TRUE(core->pool.engine(pool_key(id, false, "", "personal")));
  live_events();
  form["id"] = id;
  // A new name changes nothing of how the connection is opened.
  form["name"] = "renamed";
  ok("conn.save", Json{{"conn", form}, {"secrets", Json::object()}});
  EXPECT_EQ(engines(), 1u);
  EXPECT_TRUE(live_events().empty());
  form["host"] = "localhost";
  ok("conn.save", Json{{"conn", form}, {"secrets", Json::object()}});
  EXPECT_EQ(engines(), 0u);
  EXPECT_EQ(live_events(), (std::vector<std::string>{"conn " + id + " closed"}));
}

TEST_F(PoolPeers, ATestAimedElsewhereNeverSendsTheSavedSecrets) {
  const std::string t = tunnel(trusted_tunnel_form());
  Json form = form_of("postgres");
  const std::string id = conn(form, secrets_of("postgres"));
  form["id"] = id;
  // "localhost" reaches the same servers, so only the secrets decide.
  struct Case {
    const char* what;
    Json changes;
    Json secrets;
    bool ok;
  };
  const Case cases[] = {
      {"saved settings", Json::object(), Json::object(), true},
      {"another host", {{"host", "localhost"}}, Json::object(), false},
      {"another host, its own password", {{"host", "localhost"}}, secrets_of("postgres"), true},
      {"through a tunnel", {{"tunnelId", t}}, Json::object(), false},
  };
  for (const auto& c : cases) {
    Json f = form;
    f.update(c.changes);
    const Json r = ok("conn.test", Json{{"conn", f}, {"secrets", c.secrets}});
    EXPECT_EQ(r["ok"], c.ok) << c.what << ": " << r;
    if (c.ok) {
      EXPECT_GE(r["latencyMs"].get<std::int64_t>(), 0);
    } else {
      EXPECT_NE(r["error"]["message"].get<std::string>().find("no password supplied"),
                std::string::npos)
          << c.what << ": " << r;
    }
  }
  // Nothing a test does is pooled or stored.
  EXPECT_EQ(engines(), 0u);
  EXPECT_EQ(resolve_connection(core, Ctx{}, id)->body.host, "127.0.0.1");

  Json tf = trusted_tunnel_form();
  tf["id"] = t;
  tf["name"] = "bastion";
  tf["host"] = "127.0.0.1";
  tf["port"] = port("RZ_SSH_PORT");
  tf["user"] = peers.at("RZ_SSH_PASSWORD_USER");
  EXPECT_EQ(ok("tunnel.test", Json{{"tunnel", tf}, {"secrets", Json::object()}})["ok"], true);
  tf["host"] = "localhost";
  const Json moved = ok("tunnel.test", Json{{"tunnel", tf}, {"secrets", Json::object()}});
  EXPECT_EQ(moved["ok"], false) << moved;
  EXPECT_EQ(moved["error"]["code"], "auth") << moved;
}

TEST_F(PoolPeers, MongoThroughATunnelGetsAProxyForSeveralHostsAndAForwardForOne) {
  const std::string t = tunnel(trusted_tunnel_form());
  const std::string a = "127.0.0.1:" + peers.at("RZ_PG_PORT");
  const std::string b = "127.0.0.1:" + peers.at("RZ_MYSQL_PORT");
  auto plan_for = [&](const std::string& hosts, Json options) {
    ResolvedConnection conn;
    conn.body.kind = "mongo";
    conn.body.host = hosts;
    conn.body.port = 27017;
    conn.body.tunnel_id = t;
    conn.body.options = std::move(options);
    return block(open_tunnel_for_pool(core, Ctx{}, conn, Account{}, std::nullopt, std::nullopt));
  };
  auto several = plan_for(a + "," + b, Json::object());
  ASSERT_TRUE(several) << several.error();
  ASSERT_TRUE(several->spec.proxy);
  EXPECT_EQ(several->spec.proxy->host, "127.0.0.1");
  EXPECT_FALSE(several->spec.proxy->password.empty());
  EXPECT_EQ(several->spec.host, a + "," + b);

  auto one = plan_for(a, Json::object());
  ASSERT_TRUE(one) << one.error();
  EXPECT_FALSE(one->spec.proxy);
  EXPECT_EQ(one->spec.host, "127.0.0.1");
  EXPECT_NE(one->spec.port, std::stoi(peers.at("RZ_PG_PORT")));
  EXPECT_EQ(one->spec.options["directConnection"], true);

  auto seed_list = plan_for("cluster.example", Json{{"srv", true}});
  ASSERT_FALSE(seed_list);
  EXPECT_EQ(seed_list.error().code, "connect");
}

TEST_F(PoolPeers, AMemberWhoIsNotAnAdminTestsOnlyWhatIsSaved) {
  // A team workspace in the cache, as a sync would have left it.
  Workspace team;
  team.id = "team-w";
  team.team = true;
  team.me.is_admin = false;
  team.me.member_id = "m2";
  team.envs.push_back(EnvRec{.id = "e1", .name = "prod"});
  TunnelBody jump;
  jump.name = "jump";
  jump.host = "127.0.0.1";
  jump.port = static_cast<std::uint16_t>(port("RZ_SSH_PORT"));
  jump.user = peers.at("RZ_SSH_PASSWORD_USER");
  jump.auth = "password";
  jump.password = peers.at("RZ_SSH_PASSWORD");
  jump.host_key = peers.at("RZ_SSH_HOST_KEY");
  team.objects.push_back(WorkspaceObject{
      .id = "t-team", .env_id = "e1", .type = "tunnel", .read = tunnel_body_json(jump)});
  auto merged = merge_conn_form(form_of("postgres"), secrets_of("postgres"), {}, {});
  ASSERT_TRUE(merged);
  team.objects.push_back(WorkspaceObject{.id = "c-team",
                                         .env_id = "e1",
                                         .type = "connection",
                                         .read = conn_body_json(merged->body),
                                         .write = conn_write_json(merged->write)});
  workspace_handle(core->spaces, "team-w")->replace(team);
  const Ctx in_team = Ctx{}.in_workspace("team-w");
  auto test = [&](const char* method, Json params) {
    return block(dispatch(core, in_team, method, std::move(params)));
  };

  auto new_conn = test("conn.test", Json{{"conn", form_of("postgres")}});
  ASSERT_FALSE(new_conn);
  EXPECT_EQ(new_conn.error().message, "Only Admins can test new connections");
  auto new_tunnel = test("tunnel.test", Json{{"tunnel", {{"host", "127.0.0.1"}}}});
  ASSERT_FALSE(new_tunnel);
  EXPECT_EQ(new_tunnel.error().message, "Only Admins can test new tunnels");

  // The saved settings are tested, whatever the form says.
  auto saved = test("tunnel.test", Json{{"tunnel", {{"id", "t-team"}, {"host", "elsewhere"}}}});
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["ok"], true) << *saved;
  auto conn_saved =
      test("conn.test", Json{{"conn", {{"envId", "e1"}, {"id", "c-team"}, {"port", 1}}}});
  ASSERT_TRUE(conn_saved);
  EXPECT_EQ((*conn_saved)["ok"], true) << *conn_saved;
  // ... and that connection stays pooled, in the team workspace.
  EXPECT_TRUE(core->pool.engine(pool_key("c-team", false, "", "team-w")));
  auto write =
      test("conn.test", Json{{"conn", {{"envId", "e1"}, {"id", "c-team"}}}, {"slot", "write"}});
  ASSERT_TRUE(write);
  EXPECT_EQ((*write)["error"]["code"], "forbidden") << *write;

  // Through the pooled tunnel, then the workspace leaves this computer:
  // nothing of it stays in the pool.
  Json via = form_of("postgres");
  via["tunnelId"] = "t-team";
  merged = merge_conn_form(via, secrets_of("postgres"), {}, {});
  workspace_handle(core->spaces, "team-w")->edit([&](Workspace& w) {
    w.objects.push_back(WorkspaceObject{
        .id = "c-via", .env_id = "e1", .type = "connection", .read = conn_body_json(merged->body)});
  });
  ASSERT_TRUE(block(open_pooled(core, in_team, "c-via", false)));
  const std::string personal = conn(form_of("redis"), secrets_of("redis"));
  ASSERT_TRUE(open(personal));
  EXPECT_EQ(engines(), 2u);  // the write test closed c-team's first
  EXPECT_EQ(tunnels(), 1u);
  remove_workspace_locally(core, "team-w");
  EXPECT_EQ(engines(), 1u);
  EXPECT_EQ(tunnels(), 0u);
}

TEST_F(PoolPeers, TunnelTestsAnswerWithAResult) {
  // A form without id, name or port: first contact, tested as "test" on 22
  // unless a port is given.
  Json form{{"host", "127.0.0.1"},
            {"port", port("RZ_SSH_PORT")},
            {"user", peers.at("RZ_SSH_KEY_USER")},
            {"auth", "key"}};
  const Json secrets{
      {"privateKey", tunnel::testing::file_text(peers.at("RZ_SSH_KEY_DIR") + "/ed25519-openssh")}};
  const Json first = ok("tunnel.test", Json{{"tunnel", form}, {"secrets", secrets}});
  EXPECT_EQ(first["ok"], false);
  EXPECT_EQ(first["error"]["code"], "hostkey_unknown");
  EXPECT_EQ(first["error"]["data"],
            (Json{{"fingerprint", peers.at("RZ_SSH_HOST_KEY")}, {"tunnelId", ""}}));
  form["hostKey"] = "sha256:" + peers.at("RZ_SSH_HOST_KEY").substr(7) + "=";
  const Json good = ok("tunnel.test", Json{{"tunnel", form}, {"secrets", secrets}});
  EXPECT_EQ(good["ok"], true) << good;
  EXPECT_EQ(good["hostKey"], peers.at("RZ_SSH_HOST_KEY"));

  // A key tunnel without a key fails before anything is sent, with no
  // live state.
  const std::string keyless =
      tunnel(Json{{"auth", "key"}, {"name", "keyless"}}, Json{{"password", "unused"}});
  auto refused = call("tunnel.connect", Json{{"tunnelId", keyless}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No private key is saved for this tunnel");
  EXPECT_TRUE(ok("conn.live")["tunnels"].empty());

  // An unreachable server is a result, not a method error.
  Json nowhere = form_of("postgres");
  nowhere["port"] = 1;
  const Json down = ok("conn.test", Json{{"conn", nowhere}, {"secrets", Json::object()}});
  EXPECT_EQ(down["ok"], false);
  EXPECT_EQ(down["error"]["code"], "connect");
}

TEST_F(PoolPeers, AHostKeyIsTrustedOnFirstUseAndThenRequired) {
  const std::string t = tunnel(Json::object());
  auto first = call("tunnel.connect", Json{{"tunnelId", t}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "hostkey_unknown");
  const std::string fp = first.error().data->at("fingerprint");
  EXPECT_EQ(fp, peers.at("RZ_SSH_HOST_KEY"));
  EXPECT_EQ(first.error().data->at("tunnelId"), t);
  EXPECT_EQ(ok("conn.live")["tunnels"][t]["error"]["code"], "hostkey_unknown");

  ok("tunnel.trustHostKey", Json{{"tunnelId", t}, {"fingerprint", fp}});
  EXPECT_EQ(load_pin(*core->store, kSshPin, t), fp);
  EXPECT_EQ(resolve_tunnel(core, Ctx{}, t)->host_key, fp);
  EXPECT_FALSE(ok("conn.live")["tunnels"].contains(t));
  ok("tunnel.connect", Json{{"tunnelId", t}});
  EXPECT_EQ(ok("conn.live")["tunnels"][t]["state"], "open");

  // The same trusted key on a server presenting another one.
  Json moved = Json{{"id", t}, {"port", port("RZ_SSH_OTHER_PORT")}, {"hostKey", fp}};
  tunnel(moved);
  auto changed = call("tunnel.connect", Json{{"tunnelId", t}});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "hostkey_changed");
  EXPECT_EQ(*changed.error().data,
            (Json{{"expected", fp}, {"got", peers.at("RZ_SSH_OTHER_HOST_KEY")}, {"tunnelId", t}}));
}

TEST_F(PoolPeers, ACertificateIsTrustedOnFirstUseAndThenRequired) {
  Json form = form_of("postgres");
  form["port"] = port("RZ_PG_TLS_PORT");
  form["tls"] = "require";
  const std::string id = conn(form, secrets_of("postgres"));
  auto first = open(id);
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().code, "cert_unknown") << first.error();
  const std::string fp = first.error().data->at("fingerprint");
  EXPECT_EQ(fp.size(), 64u);

  ok("conn.trustCert", Json{{"connId", id}, {"fingerprint", fp}});
  EXPECT_EQ(load_pin(*core->store, kCertPin, id), fp);
  EXPECT_EQ(resolve_connection(core, Ctx{}, id)->body.pinned_cert, fp);
  auto opened = open(id);
  ASSERT_TRUE(opened) << opened.error();
  const Json tls = pool_info_json(*opened->engine, std::nullopt, false)["tls"];
  EXPECT_EQ(tls, (Json{{"encrypted", true}, {"fingerprint", fp}, {"verified", "pinned"}}));

  // The trust holds the next server to the same certificate.
  form["id"] = id;
  form["port"] = port("RZ_PG_TLS_OTHER_PORT");
  conn(form, Json::object());
  auto changed = open(id);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "cert_changed") << changed.error();
  EXPECT_EQ(changed.error().data->at("expected"), fp);

  // A pin for a connection that doesn't exist is kept, and that is all.
  ok("conn.trustCert", Json{{"connId", "nobody"}, {"fingerprint", fp}});
  EXPECT_EQ(load_pin(*core->store, kCertPin, "nobody"), fp);
}

}  // namespace
}  // namespace rz
