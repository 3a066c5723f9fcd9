// The access permit on one small team workspace: what each kind of caller
// is given or refused through each way in (a tool, a statement run, a data
// view), in the words that caller has always been answered with.
#include "core/access/permit.h"

#include <gtest/gtest.h>

#include "base/lang.h"
#include "core/runtime/env_rows.h"

namespace rz {
namespace {

// The body is kept as JSON in read, the form the permit resolves the connection from. sealed_in is
// not set, so the object counts as unmoved until a test sets it.
WorkspaceObject connection(std::string id, std::string env) {
  ConnBody body;
  body.name = "pg";
  body.kind = "postgres";
  body.host = "127.0.0.1";
  body.port = 5432;
  ObjMeta meta;
  meta.owner = "m1";
  WorkspaceObject o;
  o.id = std::move(id);
  o.env_id = std::move(env);
  o.type = "connection";
  o.meta = meta;
  o.read = conn_body_json(body);
  return o;
}

EnvRec env(std::string id, std::string name, std::string policy) {
  EnvRec e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.ai_policy = std::move(policy);
  return e;
}

// The member "m1" holds the role "dev": write in Dev, Closed and Outline,
// read in Staging, nothing in Secret. Every connection is the member's own.
Workspace team() {
  // Each call builds a new workspace, so a test can change its copy without touching another's.
  Workspace ws;
  ws.id = "team-p";
  ws.team = true;
  // The second value is the role id and must match role.id below, or the member counts as having
  // no role.
  ws.me = Me{"m1", "dev", "me@x", "u1", false};
  // Zero is set on purpose: the permit must turn it into a row cap of 1.
  ws.settings.max_rows = 0;
  RoleRec role;
  role.id = "dev";
  role.access = {{"e-dev", Access::write},
                 {"e-stage", Access::read},
                 {"e-off", Access::write},
                 {"e-schema", Access::write}};
  ws.roles = {role};
  ws.envs = {env("e-dev", "Dev", "full"), env("e-stage", "Staging", "full"),
             env("e-secret", "Secret", "full"), env("e-off", "Closed", "off"),
             env("e-schema", "Outline", "schema")};
  // The order matters, since objects are changed by position: 0 is c-dev, 5 is c-moved and 6 is
  // c-nokey. Add new ones after these, or correct the indexes.
  ws.objects = {connection("c-dev", "e-dev"),       connection("c-stage", "e-stage"),
                connection("c-secret", "e-secret"), connection("c-off", "e-off"),
                connection("c-schema", "e-schema"), connection("c-moved", "e-dev"),
                connection("c-nokey", "e-dev")};
  // Moved into Dev by the team document, its parts sealed in Staging.
  ws.objects[5].sealed_in = "e-stage";
  // Without a readable body the connection is listed but can't be resolved, which stands for a key
  // that hasn't arrived.
  ws.objects[6].read.reset();
  // The tunnel lies in Dev, where the member may write, so a refusal can come only from its not
  // being a connection.
  WorkspaceObject tunnel;
  tunnel.id = "t-1";
  tunnel.env_id = "e-dev";
  tunnel.type = "tunnel";
  tunnel.meta = ObjMeta{};
  tunnel.meta->owner = "m1";
  ws.objects.push_back(tunnel);
  return ws;
}

// This repeats the access list of the role in team(). The permit takes it as a separate argument,
// so a change to one list must be made in the other.
TrustedRole trusted_dev() {
  TrustedRole r;
  r.access = {{"e-dev", Access::write},
              {"e-stage", Access::read},
              {"e-off", Access::write},
              {"e-schema", Access::write}};
  return r;
}

// With neither agent nor mcp set, a caller is the person.
ToolCaller person() {
  ToolCaller c;
  c.workspace = "team-p";
  c.name = "UI";
  return c;
}
// The caller context is the one difference from the person at the desktop.
ToolCaller tablet() {
  ToolCaller c = person();
  c.caller_context = CallerContext{"scr-1", Json{{"name", "iPad"}}};
  return c;
}
// No environment list is set, so this client is limited by the member's role and the AI policy
// alone.
ToolCaller client() {
  ToolCaller c;
  c.workspace = "team-p";
  c.name = "Claude Code";
  c.mcp = true;
  return c;
}
// This token covers only Dev and Outline, and only for reading. Staging is out of its reach
// although the member may read there.
ToolCaller narrowed_client() {
  ToolCaller c = client();
  c.env_ids = std::vector<std::string>{"e-dev", "e-schema"};
  c.read_only = true;
  return c;
}
// Pinned to c-dev: a request for another connection is refused, even where the member has access.
ToolCaller agent() {
  ToolCaller c;
  c.workspace = "team-p";
  c.name = "Agent";
  c.agent = true;
  c.tab = "tab-1";
  c.pinned_connection = "c-dev";
  return c;
}

// This text goes with the code not_found, and it also answers a client for connections that exist
// but are closed to it. The next text goes with forbidden and admits that the connection is there.
const char* kNotFound = "Connection not found";
const char* kNoConnection = "You have no access to this connection";
const char* kMoved =
    "This object was changed: its sealed parts were sealed in another environment than the one "
    "it is in now, so this computer won't open or use it";
const char* kNoKey =
    "This computer doesn't hold this connection's key yet: it arrives once its owner's Rozuzover "
    "is online";

// No core or server is needed: the permit is worked out from the workspace and the role passed in.
// Only the language is set, as the messages are compared in English.
class Permit : public ::testing::Test {
 protected:
  void SetUp() override { set_ui_lang(Lang::en); }
  void TearDown() override { set_ui_lang(Lang::zh); }
};

TEST_F(Permit, EachWayInRefusesEachCallerInItsOwnWords) {
  const auto ws = std::make_shared<const Workspace>(team());
  // The member's role id now names no role in the workspace. The trusted role passed to the permit
  // stays the same, so the refusals in these cases come from the workspace side.
  Workspace roleless = team();
  roleless.me.role_id = "gone";
  const auto without_role = std::make_shared<const Workspace>(roleless);
  struct Case {
    const char* what;
    ToolCaller caller;
    PermitDoor door;
    Access need;
    const char* conn;
    const char* code;
    std::string message;
    // True is expected where a run or a view is refused for lack of access. The same lack at the
    // tool door leaves it false, as do unknown ids, moved objects and missing keys.
    bool by_rule = false;
    // Null means the ordinary team; the cases of a lost role put the other workspace here.
    WorkspaceSnapshot in = nullptr;
  };
  // The same fault gets a different answer by caller and door. For c-secret at the tool door, the
  // client hears not_found while the person hears forbidden. For the tunnel, the person hears
  // forbidden at the tool door but not_found at the view door. A row added here should state the
  // caller, the door and the need, because all three can change the expected words.
  const Case cases[] = {
      // A tool of the agent or of an outside client.
      {"a pinned agent asking for another tab's connection", agent(), PermitDoor::tool,
       Access::read, "c-stage", "forbidden",
       "This Agent session can only use the current tab's connection"},
      {"an unknown id", client(), PermitDoor::tool, Access::read, "c-gone", "not_found", kNotFound},
      {"an environment the token may not use", narrowed_client(), PermitDoor::tool, Access::read,
       "c-stage", "not_found", kNotFound},
      {"an environment the member has no role in", client(), PermitDoor::tool, Access::read,
       "c-secret", "not_found", kNotFound},
      {"the AI policy off", client(), PermitDoor::tool, Access::read, "c-off", "not_found",
       kNotFound},
      {"a read-only token asking a write", narrowed_client(), PermitDoor::tool, Access::write,
       "c-dev", "read_only", "You have read-only access in Dev (pg's share or your role)"},
      {"read access asking a write", client(), PermitDoor::tool, Access::write, "c-stage",
       "read_only", "You have read-only access in Staging (pg's share or your role)"},
      {"a moved object under review", client(), PermitDoor::tool, Access::read, "c-moved",
       "forbidden", kMoved},
      {"a member whose role is gone", client(), PermitDoor::tool, Access::read, "c-dev",
       "not_found", kNotFound, false, without_role},
      {"the person's tab on a connection without access", person(), PermitDoor::tool, Access::read,
       "c-secret", "forbidden", kNoConnection},
      {"the person's tab on a tunnel", person(), PermitDoor::tool, Access::read, "t-1", "forbidden",
       kNoConnection},
      {"the person's tab on an unknown id", person(), PermitDoor::tool, Access::read, "c-gone",
       "not_found", kNotFound},
      // A statement run: what it resolves to first, then the access.
      {"a run on an unknown id", person(), PermitDoor::run, Access::read, "c-gone", "not_found",
       kNotFound},
      {"a run without access", person(), PermitDoor::run, Access::read, "c-secret", "forbidden",
       kNoConnection, true},
      {"a tablet's run without access", tablet(), PermitDoor::run, Access::read, "c-secret",
       "forbidden", kNoConnection, true},
      {"a run of a member whose role is gone", tablet(), PermitDoor::run, Access::read, "c-dev",
       "forbidden", kNoConnection, true, without_role},
      {"a run on a moved object", tablet(), PermitDoor::run, Access::read, "c-moved", "forbidden",
       kMoved},
      {"a run on a connection whose key is not here", person(), PermitDoor::run, Access::read,
       "c-nokey", "forbidden", kNoKey},
      // A data view: the access before anything is opened.
      {"a view of a tunnel", person(), PermitDoor::view, Access::read, "t-1", "not_found",
       kNotFound},
      {"a view without access", tablet(), PermitDoor::view, Access::read, "c-secret", "forbidden",
       kNoConnection, true},
      {"a view of a moved object", person(), PermitDoor::view, Access::read, "c-moved", "forbidden",
       kMoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = access_permit(c.in ? c.in : ws, trusted_dev(), c.caller, c.conn, {c.door, c.need});
    // The error is read below, so the case must stop here if a permit was given.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().answer.code, c.code);
    EXPECT_EQ(got.error().answer.message, c.message);
    EXPECT_EQ(got.error().by_rule, c.by_rule);
  }
}

TEST_F(Permit, APermitCarriesWhatTheCallGoesOnWith) {
  const auto ws = std::make_shared<const Workspace>(team());
  struct Case {
    const char* what;
    ToolCaller caller;
    PermitDoor door;
    const char* conn;
    // The first is the level this call may use, the second the member's own. For the read-only
    // token on c-dev they are read and write.
    Access access, member;
    // This says whose rules apply. A tablet counts as the person; an outside client and the in-app
    // agent both count as an agent.
    Caller rules;
    // A permit can be granted and still carry a refusal for data, so success alone doesn't mean
    // that rows may be read.
    bool data_refused;
  };
  // The two schema-only rows are a pair: the same connection with the same write access, yet only
  // the client gets the data refusal. The AI policy binds agents and not the person.
  const Case cases[] = {
      {"the person's run", person(), PermitDoor::run, "c-dev", Access::write, Access::write,
       Caller::person, false},
      {"a tablet's view", tablet(), PermitDoor::view, "c-stage", Access::read, Access::read,
       Caller::person, false},
      // The token's cap narrows its level, never the member's own.
      {"a read-only token", narrowed_client(), PermitDoor::tool, "c-dev", Access::read,
       Access::write, Caller::agent, false},
      {"the pinned agent", agent(), PermitDoor::tool, "c-dev", Access::write, Access::write,
       Caller::agent, false},
      // Its structure may be looked at; its data may not be read.
      {"a client on a schema-only environment", client(), PermitDoor::tool, "c-schema",
       Access::write, Access::write, Caller::agent, true},
      {"the person on a schema-only environment", person(), PermitDoor::run, "c-schema",
       Access::write, Access::write, Caller::person, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The need is left at its default. The tablet's view of c-stage passes with read access only,
    // so the default must not ask for more than read.
    auto got = access_permit(ws, trusted_dev(), c.caller, c.conn, {c.door});
    ASSERT_TRUE(got) << got.error().answer.message;
    // The pointers are compared, so the permit must hold the very snapshot it was given and not a
    // copy or a newer one.
    EXPECT_EQ(got->ws, ws);
    EXPECT_EQ(got->conn_id, c.conn);
    EXPECT_EQ(got->conn.body.name, "pg");
    EXPECT_EQ(got->engine, EngineKind::Postgres);
    EXPECT_EQ(got->access, c.access);
    EXPECT_EQ(got->member_access, c.member);
    EXPECT_EQ(got->rules, c.rules);
    EXPECT_EQ(got->data_refusal.has_value(), c.data_refused);
    EXPECT_EQ(got->row_cap, 1u);  // a cap of 0 counts as 1
  }
  auto schema = access_permit(ws, trusted_dev(), client(), "c-schema", {PermitDoor::tool});
  // Both halves are checked before use: the permit itself, then the optional refusal inside it.
  ASSERT_TRUE(schema && schema->data_refusal);
  EXPECT_EQ(schema->data_refusal->code, "forbidden");
  EXPECT_EQ(schema->data_refusal->message,
            "The AI policy of Outline is Schema only: AI tools (the Agent, MCP, tlm) can read "
            "structure, not data");
}

// A connection resolves as the version of the workspace the call took
// says, however often it was resolved on another version: one made since
// that changed it (even in the place of one that has gone), or an earlier
// one still held.
TEST_F(Permit, AConnectionResolvesAsTheVersionAtHandSaysIt) {
  // This builds a separate workspace in which c-dev, the object at position 0, has another host
  // and environment. The id stays the same, so the id alone can't tell the versions apart.
  auto version = [](const char* host, const char* env) {
    Workspace ws = team();
    // The body is read back from its JSON, changed and written again, so the fields other than the
    // host stay as team() made them.
    ConnBody body = *read_conn_body(*ws.objects[0].read);
    body.host = host;
    ws.objects[0].read = conn_body_json(body);
    ws.objects[0].env_id = env;
    return std::make_shared<const Workspace>(std::move(ws));
  };
  auto host_on = [](const WorkspaceSnapshot& ws) {
    auto got = access_permit(ws, trusted_dev(), person(), "c-dev", {PermitDoor::run});
    EXPECT_TRUE(got) << got.error().answer.message;
    // The result joins host and environment, so a stale value of either one shows. A refusal gives
    // an empty string, which fails the comparison in the caller without reading a missing permit.
    return got ? got->conn.body.host + " in " + got->conn.env.name : std::string();
  };
  const auto first = version("10.0.0.1", "e-dev");
  EXPECT_EQ(host_on(first), "10.0.0.1 in Dev");
  // The same snapshot is asked a second time, so an answer that was remembered must equal the one
  // first worked out.
  EXPECT_EQ(host_on(first), "10.0.0.1 in Dev");
  // Here both the host and the environment differ. The member has only read access in Staging,
  // which is enough for this call.
  const auto second = version("10.0.0.2", "e-stage");
  EXPECT_EQ(host_on(second), "10.0.0.2 in Staging");
  // The older snapshot is still held and must give its own host, not that of the version resolved
  // last.
  EXPECT_EQ(host_on(first), "10.0.0.1 in Dev");
  for (int i = 0; i < 20; ++i) {
    // Each version goes before the next is made, often in its place.
    const std::string host = "10.0.1." + std::to_string(i);
    EXPECT_EQ(host_on(version(host.c_str(), "e-dev")), host + " in Dev");
  }
  // After twenty other versions have come and gone, the one still held must resolve as it did
  // before.
  EXPECT_EQ(host_on(second), "10.0.0.2 in Staging");
}

}  // namespace
}  // namespace rz
