// Which connection a tool call means and whether its caller may touch it,
// on one small team workspace: callers narrowed by sharing, environment
// lists, pins, read-only grants and AI policies, and the loose names
// agents and MCP clients write.
#include "core/mcp/tool_access.h"

#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/runtime/env_rows.h"

namespace rz {
namespace {

// An empty name leaves read unset, as for the pipelines and the tunnel in team(), so those objects
// carry no name to match. share and share_all are absent unless given.
WorkspaceObject object(std::string id, std::string env, std::string type, std::string name,
                       std::optional<std::string> owner, std::optional<std::string> share = {},
                       std::optional<std::string> share_all = {},
                       std::optional<std::string> parent = {}) {
  ObjMeta meta;
  meta.owner = std::move(owner);
  meta.share = std::move(share);
  meta.share_all = std::move(share_all);
  meta.parent = std::move(parent);
  WorkspaceObject o;
  o.id = std::move(id);
  o.env_id = std::move(env);
  o.type = std::move(type);
  o.meta = meta;
  if (!name.empty()) o.read = Json{{"name", name}, {"kind", "postgres"}};
  return o;
}

EnvRec env(std::string id, std::string name, std::string policy) {
  EnvRec e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.ai_policy = std::move(policy);
  return e;
}

// The member "me" holds the role "analyst": read in Prod, write in Dev,
// Off and a. Alice owns the Prod connection and shares it for reading.
Workspace team() {
  Workspace ws;
  ws.id = "team-1";
  ws.team = true;
  ws.me = Me{"me", "analyst", "me@example.com", "u1", false};
  RoleRec role;
  role.id = "analyst";
  role.access = {{"prod", Access::read},
                 {"dev", Access::write},
                 {"off", Access::write},
                 {"ea", Access::write}};
  ws.roles = {role};
  // The schema policy still lets an agent use Dev's connections, while off shuts them out. The
  // environment named a holds a connection named b/c, so in a/b/c the environment must end at the
  // first slash.
  ws.envs = {env("prod", "Prod", "full"), env("dev", "Dev", "schema"), env("off", "Off", "off"),
             env("ea", "a", "full")};
  // Tests pick these by index (0 is c-prod, 1 c-dev, 6 p-shared, 7 p-orphan) and expect ids in
  // this order, so a new object belongs at the end. Two connections are named orders, which makes
  // the bare name ambiguous.
  ws.objects = {
      object("c-prod", "prod", "connection", "orders", "alice", "read"),
      object("c-dev", "dev", "connection", "orders", "me"),
      object("c-users", "dev", "connection", "users", "me", {}, "read"),
      object("c-none", "dev", "connection", "quiet", "me", {}, "none"),
      object("c-off", "off", "connection", "logs", "me", {}, "write"),
      object("c-slash", "ea", "connection", "b/c", "me", {}, "read"),
      object("p-shared", "dev", "pipeline", "", std::nullopt, {}, {}, "c-users"),
      object("p-orphan", "dev", "pipeline", "", std::nullopt),
      object("t-1", "dev", "tunnel", "", "me", {}, "read"),
  };
  return ws;
}

// The policy this computer trusts gives "me" the same role as the cloud.
TrustedRole trusted_analyst() {
  // These levels repeat the role in team() and must change with it: a connection someone else owns
  // is capped by this role too, so without the prod entry Alice's c-prod would drop from read to
  // none.
  TrustedRole r;
  r.access = {{"prod", Access::read},
              {"dev", Access::write},
              {"off", Access::write},
              {"ea", Access::write}};
  return r;
}

// The agent flag brings the environment's AI policy into play, and read_only caps levels at read.
// Pin, environment list and workspace stay unset, which restricts nothing.
ToolCaller agent() {
  ToolCaller c;
  c.agent = true;
  c.read_only = true;
  return c;
}

TEST(ToolAccess, WhoMayUseWhichConnection) {
  const Workspace ws = team();
  // Each call starts from a fresh agent and changes one field, so a row that differs from the
  // plain agent's shows the effect of that field alone.
  auto with = [](auto change) {
    ToolCaller c = agent();
    change(c);
    return c;
  };
  ToolCaller ui;
  ToolCaller shared = with([](ToolCaller& c) { c.shared_only = true; });
  ToolCaller pinned = with([](ToolCaller& c) { c.pinned_connection = "c-users"; });
  // A present but empty list allows no environment. It must not be treated like an unset one,
  // which leaves them all open.
  ToolCaller no_envs = with([](ToolCaller& c) { c.env_ids = std::vector<std::string>{}; });
  ToolCaller prod_only = with([](ToolCaller& c) { c.env_ids = std::vector<std::string>{"prod"}; });
  ToolCaller other_ws = with([](ToolCaller& c) { c.workspace = "team-2"; });
  // The shared-only row keeps c-prod because Alice owns it, and c-users and c-slash through their
  // read share. c-dev has no share and c-none a share of "none", so both drop out. c-off is shared
  // for writing, but its environment's policy stops an agent.
  struct Case {
    const char* who;
    const ToolCaller* caller;
    std::vector<std::string> usable;  // of the workspace's objects, in order
  } cases[] = {
      {"agent", nullptr, {"c-prod", "c-dev", "c-users", "c-none", "c-slash"}},
      {"person: no AI policy applies",
       &ui,
       {"c-prod", "c-dev", "c-users", "c-none", "c-off", "c-slash"}},
      {"shared only: not owned, or shared by its owner", &shared, {"c-prod", "c-users", "c-slash"}},
      {"pinned", &pinned, {"c-users"}},
      {"empty environment list", &no_envs, {}},
      {"one environment", &prod_only, {"c-prod"}},
      {"bound to another workspace", &other_ws, {}},
  };
  const ToolCaller plain = agent();
  for (const auto& c : cases) {
    const ToolCaller& caller = c.caller ? *c.caller : plain;
    std::vector<std::string> usable;
    // The pipelines and the tunnel are offered too. t-1 is the member's own and shared for
    // reading, yet no row lists it: the check must refuse what is not a connection.
    for (const auto& o : ws.objects)
      if (session_can_use_connection(caller, ws, trusted_analyst(), o)) usable.push_back(o.id);
    EXPECT_EQ(usable, c.usable) << c.who;
  }

  // In a personal workspace nothing is shared, so a shared-only caller
  // may use nothing there.
  Workspace personal = ws;
  personal.team = false;
  EXPECT_FALSE(session_can_use_connection(shared, personal, TrustedRole{}, personal.objects[1]));
  EXPECT_TRUE(is_shared_in_team(ws, ws.objects[6]));   // its parent is shared
  EXPECT_FALSE(is_shared_in_team(ws, ws.objects[7]));  // no parent
  EXPECT_FALSE(is_shared_in_team(personal, personal.objects[0]));
}

TEST(ToolAccess, LevelsAreCappedByTheCaller) {
  const Workspace ws = team();
  ToolCaller writer;  // a person: no cap
  ToolCaller reader = agent();
  ToolCaller listed = agent();
  listed.read_only = false;
  listed.env_ids = std::vector<std::string>{"dev"};
  const WorkspaceObject& dev = ws.objects[1];
  const WorkspaceObject& prod = ws.objects[0];
  // The role gives write in Dev and the connection is the member's own. read_only lowers that to
  // read. listed has read_only off, so it keeps write in Dev, but gets none in Prod because its
  // list leaves Prod out.
  EXPECT_EQ(connection_access_in(ws, trusted_analyst(), writer, dev), Access::write);
  EXPECT_EQ(connection_access_in(ws, trusted_analyst(), reader, dev), Access::read);
  EXPECT_EQ(connection_access_in(ws, trusted_analyst(), reader, prod), Access::read);
  EXPECT_EQ(connection_access_in(ws, trusted_analyst(), listed, dev), Access::write);
  EXPECT_EQ(connection_access_in(ws, trusted_analyst(), listed, prod), Access::none);
  // A role the cloud raised beyond the policy trusted here: someone else's
  // copy is capped by the trusted role, the member's own connection is not.
  EXPECT_EQ(connection_access_in(ws, TrustedRole{}, writer, prod), Access::none);
  EXPECT_EQ(connection_access_in(ws, TrustedRole{}, writer, dev), Access::write);
  EXPECT_EQ(env_access_in(ws, reader, "dev"), Access::read);
  EXPECT_EQ(env_access_in(ws, listed, "prod"), Access::none);
  // An environment id that is not in the workspace gives none, even to a caller without caps.
  EXPECT_EQ(env_access_in(ws, writer, "missing"), Access::none);
  ToolCaller none = agent();
  none.env_ids = std::vector<std::string>{};
  Workspace admin = ws;
  // Being an admin does not override the caller's own list: with no environment allowed, the level
  // is still none.
  admin.me.is_admin = true;
  EXPECT_EQ(env_access_in(admin, none, "dev"), Access::none);
  EXPECT_EQ(cap_env_access(reader, "x", Access::none), Access::none);
}

TEST(ToolAccess, ConnectionArgumentsResolveOnlyToUsableConnections) {
  // The expected messages are compared as English text, so the language is fixed first.
  set_ui_lang(Lang::en);
  const Workspace ws = team();
  ToolCaller shared = agent();
  shared.shared_only = true;
  ToolCaller pinned = agent();
  pinned.pinned_connection = "c-users";
  // Names match by exact case. a/b/c reaches b/c in environment a, while b/c alone finds nothing.
  // c-off exists, but the agent may not use it, so it gets the same answer as an unknown name. The
  // pinned caller gets that answer for Prod/orders too.
  struct Case {
    const char* arg;
    const ToolCaller* caller;
    std::string id;  // empty: an error
    std::string message;
  } cases[] = {
      {"c-dev", nullptr, "c-dev", ""},
      {"Prod/orders", nullptr, "c-prod", ""},
      {"orders", nullptr, "",
       "Several connections are named orders: write environment/name, or use one of their ids: "
       "c-prod, c-dev"},
      {"Dev/orders", nullptr, "c-dev", ""},
      {"orders", &shared, "c-prod", ""},  // the unshared one takes no part
      {"Orders", nullptr, "", "No connection named Orders (see list_connections)"},
      {"prod/orders", nullptr, "", "No connection named prod/orders (see list_connections)"},
      {"c-off", nullptr, "", "No connection named c-off (see list_connections)"},
      {"logs", nullptr, "", "No connection named logs (see list_connections)"},
      {"a/b/c", nullptr, "c-slash", ""},
      {"b/c", nullptr, "", "No connection named b/c (see list_connections)"},
      {"Prod/orders", &pinned, "", "No connection named Prod/orders (see list_connections)"},
      {"users", &pinned, "c-users", ""},
  };
  const ToolCaller plain = agent();
  for (const auto& c : cases) {
    auto got = resolve_connection_in(ws, trusted_analyst(), c.caller ? *c.caller : plain, c.arg);
    if (c.id.empty()) {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().message, c.message) << c.arg;
      EXPECT_EQ(got.error().code, c.message.starts_with("Several") ? "bad_request" : "not_found");
    } else {
      // The streamed text is evaluated only if the assertion fails, so error() is not asked of a
      // success.
      ASSERT_TRUE(got) << c.arg << ": " << got.error().message;
      EXPECT_EQ(*got, c.id) << c.arg;
    }
  }

  // A tree saved before repeats were refused may hold one name twice in
  // one environment: environment/name can't tell them apart, the ids can.
  Workspace repeated = ws;
  repeated.objects.push_back(object("c-dev-2", "dev", "connection", "orders", "me"));
  for (const char* arg : {"Dev/orders", "orders"}) {
    auto got = resolve_connection_in(repeated, trusted_analyst(), plain, arg);
    ASSERT_FALSE(got) << arg;
    EXPECT_EQ(got.error().code, "bad_request");
    // With Dev/ in front, the advice must leave out environment/name, which would lead back to the
    // same error, and the ids must leave out c-prod.
    const bool scoped = std::string_view(arg).starts_with("Dev/");
    EXPECT_EQ(got.error().message,
              scoped ? "Several connections in Dev are named orders: use one of their ids: c-dev, "
                       "c-dev-2"
                     : "Several connections are named orders: write environment/name, or use one "
                       "of their ids: c-prod, c-dev, c-dev-2");
    // The ids also travel as data, so a client can pick one without parsing the message.
    EXPECT_EQ(got.error().data->at("ids"), scoped ? Json::array({"c-dev", "c-dev-2"})
                                                  : Json::array({"c-prod", "c-dev", "c-dev-2"}));
  }
  EXPECT_EQ(*resolve_connection_in(repeated, trusted_analyst(), plain, "c-dev-2"), "c-dev-2");
}

}  // namespace
}  // namespace rz
