// The tree of a team workspace (who sees what, pending connections,
// sharing keys, ordering), the ordering of overlapping refreshes, copying
// into a team, and the local removal of a workspace with hostile ids.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "base/lang.h"
#include "core/agent/runtime.h"
#include "core/browse/browse.h"
#include "core/runtime/dispatcher.h"
#include "core/runtime/kv.h"
#include "core/team/policy.h"
#include "core/team/team.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/active.h"
#include "core/workspace/edit.h"
#include "core/workspace/pins.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"
#include "seal/secret_bytes.h"

namespace rz {
namespace {

using testing::CoreFixture;

// Builds a record straight in memory, without the save calls, so a test can set up states such as
// an object whose content is not here. With `read` empty, a connection shared with this member is
// expected under "pending" and not among the connections. With `meta` empty the object has no
// owner at all, as the pipeline p1 below.
WorkspaceObject object(std::string id, std::string env, std::string type, std::optional<Json> read,
                       std::optional<ObjMeta> meta = std::nullopt) {
  WorkspaceObject o;
  o.id = std::move(id);
  o.env_id = std::move(env);
  o.type = std::move(type);
  o.read = std::move(read);
  o.meta = std::move(meta);
  return o;
}

// The owner is a member id, so in TeamTree "m1" makes an object the caller's own and "m2" makes it
// someone else's. A missing `share` stays distinct from the text "none", yet both are expected to
// hide another member's connection.
ObjMeta owned_by(std::string owner, std::optional<std::string> share = std::nullopt) {
  ObjMeta m;
  m.owner = std::move(owner);
  m.share = std::move(share);
  return m;
}

Json body(std::string name) {
  return Json{{"name", std::move(name)}, {"kind", "postgres"}, {"host", "h"}, {"port", 5432}};
}

// Each test fills `ws.objects`, then calls tree(), which publishes `ws` to the core; calls made
// after that work on what was published. A later change to `ws` counts once tree() runs again. The
// caller is member m1 with role dev: write in e-dev, read in e-prod, and no entry for e-hidden.
class TeamTree : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The tests compare English message texts, so the language is set before any call. It is set
    // through a free function and outlives the fixture object, which is why TearDown sets it
    // again.
    set_ui_lang(Lang::en);
    ws.id = "t1";
    ws.team = true;
    ws.name = "Ops";
    ws.me = Me{"m1", "dev", "me@x", "u1", false};
    RoleRec dev;
    dev.id = "dev";
    dev.name = "Developer";
    dev.access = {{"e-dev", Access::write}, {"e-prod", Access::read}};
    ws.roles = {dev};
    MemberRec other;
    other.id = "m2";
    other.email = "ann@x";
    // Two spaces and not an empty text: the name has to count as blank for the e-mail address to
    // take its place.
    other.name = "  ";
    other.status = "active";
    ws.members = {other};
    ws.envs = {{"e-dev", "Dev", false, false, "full", 1, 0},
               {"e-prod", "Prod", true, true, "schema", 2, 0},
               {"e-hidden", "Hidden", false, false, "full", 3, 0}};
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }
  // Puts `ws` into the cache, with its roles as the policy this computer
  // holds, and answers its tree.
  Json tree() {
    // `ws.members` lists only m2, so the held policy gets the caller's own membership added by
    // hand. The role is taken from `ws.me`, which keeps the policy and the workspace in agreement
    // on who is calling.
    PolicyDoc held = policy_doc_of(ws);
    held.members[ws.me.member_id] = ws.me.role_id;
    store_trusted_policy(*core, "t1", Trusted{1, held});
    auto handle = make_workspace_handle(ws);
    core->spaces.put("t1", handle);
    // The handler itself: without a signed-in account the dispatcher would
    // not let a call work in a team workspace.
    auto t = tree_get(core, in_team("tree.get"));
    EXPECT_TRUE(t) << t.error();
    return t ? *t : Json();
  }
  // Handlers called directly get their method name from here, since no dispatcher has run before
  // them.
  static Ctx in_team(std::string method) {
    Ctx ctx = Ctx{}.in_workspace("t1");
    ctx.method = std::move(method);
    return ctx;
  }
  // Starts from the personal defaults, and SetUp turns it into the team t1. GoogleTest builds a
  // new fixture object for each test, so edits to it don't carry over.
  Workspace ws = Workspace::default_personal();
};

// One object per reason to be shown or held back. In e-dev just c-mine remains a connection:
// c-none and c-unset aren't shared, and c-pending has no content. Of the tunnels t-shared alone
// remains, as t-pending has no content and t-hidden isn't shared. c-hidden-env belongs to the
// caller, but its environment is closed to the role.
TEST_F(TeamTree, ShowsWhatThisMemberMaySee) {
  // The connection is the caller's own and still must not show its secrets in the tree: of the
  // three options only x is expected back. The two read fields are filled in so that their null
  // and false in the answer can't come from missing input.
  Json opts = body("mine");
  opts["options"] = Json{{"apiKey", "k"}, {"password", "p"}, {"x", 1}};
  opts["softReadOnly"] = true;
  opts["readUser"] = "copied";
  opts["readPassword"] = "copied";
  ws.objects = {
      object("c-mine", "e-dev", "connection", opts, owned_by("m1")),
      object("c-B", "e-prod", "connection", body("B"), owned_by("m2", "write")),
      object("c-a", "e-prod", "connection", body("a"), owned_by("m2", "read")),
      object("c-b", "e-prod", "connection", body("b"), owned_by("m1")),
      object("c-none", "e-dev", "connection", body("none"), owned_by("m2", "none")),
      object("c-unset", "e-dev", "connection", body("unset"), owned_by("m2")),
      object("c-pending", "e-dev", "connection", std::nullopt, owned_by("m2", "read")),
      object("t-shared", "e-dev", "tunnel",
             Json{{"name", "jump"},
                  {"host", "h"},
                  {"port", 22},
                  {"user", "u"},
                  {"auth", "key"},
                  {"privateKey", "K"}},
             owned_by("m2", "read")),
      object("t-pending", "e-dev", "tunnel", std::nullopt, owned_by("m1")),
      object("t-hidden", "e-dev", "tunnel", Json{{"name", "x"}}, owned_by("m2", "none")),
      object("c-hidden-env", "e-hidden", "connection", body("h"), owned_by("m1")),
      object("p1", "e-dev", "pipeline", Json{{"name", "pipe"}}),
  };
  // The pin goes into this computer's store and not into the object record, so `pinnedCert` below
  // shows that the tree joins the two by connection id.
  ASSERT_TRUE(save_pin(*core->store, kCertPin, "c-b", "feed"));
  Json t = tree();
  ASSERT_EQ(t["envs"].size(), 2u);  // no role entry for Hidden: not even own objects
  const Json& dev = t["envs"][0];
  const Json& prod = t["envs"][1];
  EXPECT_EQ(dev["access"], "write");
  EXPECT_EQ(prod["access"], "read");

  ASSERT_EQ(dev["connections"].size(), 1u);
  const Json& mine = dev["connections"][0];
  EXPECT_EQ(mine["options"], Json({{"x", 1}}));
  EXPECT_EQ(mine["readUser"], nullptr);
  EXPECT_EQ(mine["hasReadPassword"], false);
  EXPECT_EQ(mine["mine"], true);
  EXPECT_EQ(mine["share"], Json({{"all", nullptr}, {"people", 0}}));
  EXPECT_EQ(mine["sharedWithMe"], nullptr);
  EXPECT_EQ(mine["transferredFrom"], nullptr);

  // The pending entry is compared whole, so it may carry the id, environment, owner and share
  // level and nothing more. The caller's own t-pending isn't listed here either.
  EXPECT_EQ(
      dev["pending"],
      Json::parse(
          R"([{"id":"c-pending","envId":"e-dev","owner":{"id":"m2","name":"ann@x"},"share":"read"}])"));
  ASSERT_EQ(dev["tunnels"].size(), 1u);
  EXPECT_EQ(dev["tunnels"][0]["sharedWithMe"], "read");
  EXPECT_EQ(dev["tunnels"][0]["hasSecret"], true);
  EXPECT_EQ(dev["tunnels"][0]["owner"]["name"], "ann@x");  // a blank name falls back

  std::vector<std::string> order;
  for (const auto& c : prod["connections"]) order.push_back(c["name"]);
  // Names sort by character code, where capital B (66) comes before a (97). An order that ignores
  // case would begin with "a".
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b"}));
  // Shared with write, but the role gives read here: the lower one.
  EXPECT_EQ(prod["connections"][0]["sharedWithMe"], "write");
  EXPECT_EQ(prod["connections"][0]["access"], "read");
  EXPECT_EQ(prod["connections"][2]["pinnedCert"], "feed");

  // An Admin sees every environment.
  ws.me.is_admin = true;
  EXPECT_EQ(tree()["envs"].size(), 3u);
}

// Goes through refusals by rule and, beside them, calls that pass the rules and stop at the
// missing account. The error code tells the two apart: "forbidden" means a rule said no,
// "signed_out" means the rules let it through.
TEST_F(TeamTree, TeamEditsCheckAccessAndWaitForTheTeamService) {
  ws.objects = {object("c-read", "e-dev", "connection", body("r"), owned_by("m2", "read")),
                object("c-own", "e-dev", "connection", body("o"), owned_by("m1")),
                object("p-read", "e-dev", "pipeline", Json{{"name", "p"}}, ObjMeta{}),
                object("p-own", "e-dev", "pipeline", Json{{"name", "p"}}, ObjMeta{})};
  // A pipeline takes its access from the connection named as its parent. Both pipelines sit in
  // e-dev, where the role may write, so the different answers below come from the parents: c-read
  // is shared for reading, c-own is the caller's.
  ws.objects[2].meta->parent = "c-read";
  ws.objects[3].meta->parent = "c-own";
  // Called for its effect, not its answer: it puts `ws` into the cache the following calls work
  // on.
  tree();
  auto del = [&](const char* method, const char* id) {
    return block(object_delete(core, in_team(method), id));
  };
  EXPECT_EQ(del("mongo.pipelines.delete", "p-read").error().code, "forbidden");
  // Allowed here, so it goes to the team's cloud copy, which needs a
  // signed-in account.
  EXPECT_EQ(del("mongo.pipelines.delete", "p-own").error().code, "signed_out");
  // Writing in e-dev is not enough to delete here, since the connection belongs to m2. The message
  // names the owner by e-mail address because the name is blank.
  EXPECT_EQ(
      del("conn.delete", "c-read").error().message,
      "ann@x shared this connection with you: only they can change, move, delete or share it");
  EXPECT_EQ(block(dispatch(core, in_team("env.save"), "env.save", Json{{"env", {{"name", "New"}}}}))
                .error()
                .message,
            "Only Admins can change environments, roles and team settings");
  // The form is otherwise complete, so the refusal can come only from the environment. The same
  // form is sent again below with just `envId` changed.
  Json save{{"conn", {{"envId", "e-hidden"}, {"name", "n"}, {"host", "h"}, {"port", 1}}}};
  EXPECT_EQ(block(dispatch(core, in_team("conn.save"), "conn.save", save)).error().message,
            "You have no access to this environment");
  // Read access is enough to create; the write goes to the team's cloud
  // copy first, which needs a signed-in account.
  save["conn"]["envId"] = "e-prod";
  EXPECT_EQ(block(dispatch(core, in_team("conn.save"), "conn.save", save)).error().code,
            "signed_out");
  // The source is the caller's own connection, which shows that the refusal depends on where the
  // connection lives and not on who owns it. Neither t2 nor the environment e exists here.
  Json copy{{"id", "c-own"}, {"workspaceId", "t2"}, {"envId", "e"}};
  EXPECT_EQ(block(dispatch(core, in_team("conn.copyTo"), "conn.copyTo", copy)).error().message,
            "Only a Personal connection is copied into a team; in a team, use Share…");
}

// The table covers moves, pipeline saves and certificate trust through the same two outcomes,
// forbidden or signed_out. The part after it covers what stays on this computer: pins for someone
// else's connection, and texts that are no fingerprint.
TEST_F(TeamTree, MovesPipelinesAndTrustGoToTheTeamServiceOnlyWhereTheMemberMayWrite) {
  Json mongo = body("m");
  mongo["kind"] = "mongo";
  ws.objects = {object("c-read", "e-dev", "connection", mongo, owned_by("m2", "read")),
                object("c-own", "e-dev", "connection", mongo, owned_by("m1"))};
  // Matches the epoch the two keys are saved under below, so that the record and the keys belong
  // together.
  ws.objects[1].epoch = 1;
  // This computer holds the keys of its own connection.
  for (const char* slot : {"read", "write"})
    ASSERT_TRUE(save_key(*core, "t1", "c-own", slot, 1, seal::SecretBytes::random(32)));
  tree();
  auto pipeline = [](const char* conn) {
    return Json{{"connId", conn}, {"db", "d"}, {"coll", "c"}, {"name", "p"}, {"pipeline", "[]"}};
  };
  auto move = [](const char* id, const char* env) { return Json{{"id", id}, {"envId", env}}; };
  const std::string not_theirs =
      "ann@x shared this connection with you: only they can change, move, delete or share it";
  // The calls are stored and run later in the loop, one after another, so they must not depend on
  // each other; each is expected to fail. An empty `message` means that only the code is compared.
  struct Case {
    const char* what;
    std::function<Result<Json>()> call;
    std::string code, message;
  };
  // "signed_out": the change is allowed and waits for the team's cloud copy,
  // which needs a signed-in account.
  const Case cases[] = {
      {"move someone else's",
       [&] {
         // e-prod is visible to the caller, so ownership is what stops this move.
         return block(dispatch(core, in_team("obj.move"), "obj.move", move("c-read", "e-prod")));
       },
       "forbidden", not_theirs},
      {"move into a hidden environment",
       [&] {
         return block(dispatch(core, in_team("obj.move"), "obj.move", move("c-own", "e-hidden")));
       },
       "forbidden", "You have no access to this environment"},
      {"move one's own",
       [&] {
         // The role gives only read in e-prod, and that is enough to move one's own connection
         // there, just as it is enough to create one.
         return block(dispatch(core, in_team("obj.move"), "obj.move", move("c-own", "e-prod")));
       },
       "signed_out", ""},
      {"pipeline on a read-only connection",
       [&] {
         return block(dispatch(core, in_team("mongo.pipelines.save"), "mongo.pipelines.save",
                               pipeline("c-read")));
       },
       "forbidden", "You don't have write access to this connection"},
      {"pipeline on one's own connection",
       [&] {
         return block(dispatch(core, in_team("mongo.pipelines.save"), "mongo.pipelines.save",
                               pipeline("c-own")));
       },
       "signed_out", ""},
      {"trust on one's own connection",
       [&]() -> Result<Json> {
         // This handler answers another type than the table's calls, so its error is passed on and
         // a success becomes a null. The fingerprint is well formed, 64 hex digits, so the call
         // gets past the text check.
         auto r =
             block(conn_trust_cert(core, in_team("conn.trustCert"), "c-own", std::string(64, 'f')));
         if (!r) return fail(std::move(r.error()));
         return Json(nullptr);
       },
       "signed_out", ""},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
  }
  // Someone else's connection is trusted on this computer only: nothing
  // goes to the team, and the record stays as it was.
  const std::string ee(64, 'e');
  ASSERT_TRUE(block(conn_trust_cert(core, in_team("conn.trustCert"), "c-read", ee)));
  EXPECT_EQ(load_pin(*core->store, kCertPin, "c-read"), std::optional<std::string>(ee));

  // A text that is no fingerprint pins nothing: read for its hex letters it
  // would make the next connection fail as a changed certificate.
  for (const std::string& bad :
       {std::string("garbage"), std::string("abae"), std::string(63, 'e'), std::string(65, 'e'),
        "sha256:" + std::string(64, 'x'), std::string(100000, 'e')}) {
    auto r = block(conn_trust_cert(core, in_team("conn.trustCert"), "c-read", bad));
    // Cut to 70 characters, since one of the inputs has 100000 and would flood the failure output.
    ASSERT_FALSE(r) << bad.substr(0, 70);
    EXPECT_EQ(r.error().code, "bad_request");
    EXPECT_EQ(load_pin(*core->store, kCertPin, "c-read"), std::optional<std::string>(ee));
  }
  // The same 32 bytes written as pairs with colons: the first pass adds "AB", the other 31 add
  // ":AB", which makes 64 hex digits in 95 characters. Capitals and colons must be accepted.
  const std::string colons = [] {
    std::string out;
    for (int i = 0; i < 32; ++i) out += i ? ":AB" : "AB";
    return out;
  }();
  EXPECT_TRUE(block(conn_trust_cert(core, in_team("conn.trustCert"), "c-read", colons)));
  // A SHA-256 host key fingerprint has 43 base64 characters without padding, so 42 is one short,
  // and the last text has the right length under the wrong prefix. There is no object t-any in
  // `ws`, yet the answer is about the text, and no pin may appear under that id.
  for (const std::string& bad : {std::string("garbage"), std::string(100000, 'A'),
                                 "SHA256:" + std::string(42, 'A'), "MD5:" + std::string(43, 'A')}) {
    auto r = block(tunnel_trust_host_key(core, in_team("tunnel.trustHostKey"), "t-any", bad));
    ASSERT_FALSE(r) << bad.substr(0, 70);
    EXPECT_EQ(r.error().code, "bad_request");
    EXPECT_FALSE(load_pin(*core->store, kSshPin, "t-any"));
  }
}

// Unlike TeamTree this fixture publishes no workspace of its own. The tests go through call() or
// the store, mostly on the personal workspace, so loading and caching run as they do for real
// calls.
class WorkspaceLifecycle : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    set_ui_lang(Lang::en);
  }
  void TearDown() override {
    set_ui_lang(Lang::zh);
    CoreFixture::TearDown();
  }
  // Meant for COUNT queries, which answer one row: the callback keeps the first column of the last
  // row it is given.
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    // A failed read leaves -1, which the checks catch.
    (void)core->store->exec(sql, {}, [&n](const SqlRow& row) -> Result<void> {
      n = row.integer(0).value_or(-1);
      return {};
    });
    return n;
  }
};

// Every save ends with a refresh of the cached workspace. If a load begun before another save
// could be cached after that save's own load, the tree would list fewer than 64 connections.
TEST_F(WorkspaceLifecycle, OverlappingRefreshesNeverLeaveAnOlderLoadCached) {
  auto env = call("env.save", Json{{"env", {{"name", "Dev"}}}});
  ASSERT_TRUE(env);
  const std::string env_id = (*env)["id"];
  constexpr int kSaves = 64;
  std::vector<JoinHandle<Result<Json>>> running;
  for (int i = 0; i < kSaves; ++i) {
    Json params{
        {"conn",
         {{"envId", env_id}, {"name", "c" + std::to_string(i)}, {"host", "h"}, {"port", 1}}}};
    // Spawned on the executor and not awaited here, so that the saves can overlap.
    running.push_back(spawn(runtime.executor(), core_call(core, Ctx{}, "conn.save", params)));
  }
  for (auto& r : running) {
    // Two results are nested: the outer says whether the task was joined, the inner is the answer
    // of the save. The outer has to be checked before it is opened.
    auto got = block(r.join());
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error();
  }
  // The cache holds every save, as a fresh load does.
  auto t = call("tree.get");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["envs"][0]["connections"].size(), static_cast<std::size_t>(kSaves));
}

TEST_F(WorkspaceLifecycle, CopyTargetsAndRefusalsWithoutASignedInAccount) {
  auto env = call("env.save", Json{{"env", {{"name", "Dev"}}}});
  Json form{{"envId", (*env)["id"]}, {"name", "n"}, {"host", "h"}, {"port", 1}};
  auto saved = call("conn.save", Json{{"conn", form}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*call("conn.copyTargets"), Json::array());
  struct Case {
    Json params;
    const char* message;
  };
  // Each of the first four rows adds one field, which fixes the order of the checks: id, team,
  // environment, then the connection itself. "x" is reported before the unknown team "t" is. The
  // last two use a real connection; an empty team id counts as given, so it answers "Team not
  // found" and not "Pick a team", and "personal" is no team.
  const Case cases[] = {
      {Json::object(), "missing id"},
      {Json{{"id", "x"}}, "Pick a team"},
      {Json{{"id", "x"}, {"workspaceId", "t"}}, "Pick an environment"},
      {Json{{"id", "x"}, {"workspaceId", "t"}, {"envId", "e"}}, "Connection not found"},
      {Json{{"id", (*saved)["id"]}, {"workspaceId", ""}, {"envId", "e"}}, "Team not found"},
      {Json{{"id", (*saved)["id"]}, {"workspaceId", "personal"}, {"envId", "e"}}, "Team not found"},
  };
  for (const auto& c : cases) {
    auto r = call("conn.copyTo", c.params);
    ASSERT_FALSE(r) << to_text(c.params);
    EXPECT_EQ(r.error().message, c.message) << to_text(c.params);
  }
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and is on
// disk for the checks that follow. The content doesn't matter.
void write_file(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST_F(WorkspaceLifecycle, RemovalWipesTheWorkspaceAndNothingOutsideIt) {
  namespace fs = std::filesystem;
  const fs::path data = core->data_dir;
  const std::string w = "team-1";
  // ASSERT_TRUE leaves only the function it stands in, here the lambda. A failed insert is
  // therefore reported, but the test goes on.
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(core->store->exec(sql)) << sql; };
  // team-1x begins with the id being removed. Its rows are in several tables so that a match by
  // prefix would show as a missing row.
  exec("INSERT INTO workspaces (id, team, data) VALUES ('team-1', 1, '{}'), ('team-1x', 1, '{}')");
  exec("INSERT INTO envs (ws, id, data) VALUES ('team-1', 'e', '{}')");
  exec(
      "INSERT INTO objects (ws, id, env_id, type, epoch) VALUES ('team-1', 'o', 'e', 'connection', "
      "1)");
  exec("INSERT INTO keys (ws, env_id, slot, epoch, enc) VALUES ('team-1', 'o', 'read', 1, 'x')");
  // Tab ids that would name the agent folder, the data folder or a place
  // outside it, next to one ordinary conversation.
  exec(
      R"(INSERT INTO tabs (ws, data) VALUES ('team-1', '{"tabs":[{"id":".."},{"id":"."},{"id":""},{"id":"ask:team-1:c1"}]}'),
       ('team-1#screen:s1', '{"tabs":[{"id":"a\u0000b"}]}'), ('team-1#screen:s2', 'not json'),
       ('team-1x', '{"tabs":[{"id":"keep"}]}'))");
  // c2 is known only from this table and c1 only from the tabs, while both have a folder below.
  // Removal has to collect conversation ids from both places to clear them.
  exec("INSERT INTO chats (tab_id, data) VALUES ('ask:team-1:c2', '{}'), ('ask:team-1x:c3', '{}')");
  exec(R"(INSERT INTO mcp_tokens (id, hash, data) VALUES ('k1', 'h1', '{"workspaceId":"team-1"}'),
       ('k2', 'h2', 'not json'), ('k3', 'h3', '{"workspaceId":"team-1x"}'))");
  exec("INSERT INTO mcp_grants (id, client_id, ws_id, data) VALUES ('g', 'c', 'team-1', '{}')");
  // A queued audit record the cloud has not taken yet.
  exec("INSERT INTO audit_outbox (id, ws, data) VALUES ('a1', 'team-1', '{}')");
  exec(
      R"(INSERT INTO kv (k, v) VALUES ('policy:team-1', '1'), ('policy:team-1x', '1'), ('access:team-1', '1'))");
  write_file(data / "agent" / "ask_team-1_c1" / "a.txt");
  write_file(data / "agent" / "ask_team-1_c2" / "a.txt");
  write_file(data / "agent" / "keep" / "a.txt");
  write_file(data / "agent" / "sentinel.txt");
  // Lies beside the data folder, not in it, so the test deletes it itself at the end.
  const fs::path outside = data.parent_path() / (data.filename().string() + "-outside");
  write_file(outside / "a.txt");
  // A conversation folder that is really a link out of the data folder. Its id is in chats, so
  // removal does come to it and has to drop the link without following it.
  fs::create_directory_symlink(outside, data / "agent" / "ask_team-1_c9");
  exec("INSERT INTO chats (tab_id, data) VALUES ('ask:team-1:c9', '{}')");

  // Hostile workspace ids are refused whole.
  for (const char* hostile : {"", ".", "..", "a/b", "a\\b"}) {
    remove_workspace_locally(core, hostile);
  }
  // The length is given because a plain C string would stop at the zero character and yield
  // "team-1", the real workspace. With 8 the id holds all characters and has to be refused like
  // the others.
  remove_workspace_locally(core, std::string("team-1\0x", 8));
  // The two teams inserted above and the one row the store already had: no refused id removed a
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 3);

  remove_workspace_locally(core, w);
  struct Left {
    const char* sql;
    std::int64_t rows;
  };
  // The type is spelled out because a range-for can't deduce one from nested braces. The two tabs
  // rows together show that the one row left is team-1x's, and the audit row has to survive the
  // removal.
  for (const auto& left : std::initializer_list<Left>{
           {"SELECT COUNT(*) FROM workspaces WHERE id LIKE 'team-%'", 1},
           {"SELECT COUNT(*) FROM envs", 0},
           {"SELECT COUNT(*) FROM objects", 0},
           {"SELECT COUNT(*) FROM keys", 0},
           {"SELECT COUNT(*) FROM tabs WHERE ws = 'team-1x'", 1},
           {"SELECT COUNT(*) FROM tabs", 1},
           {"SELECT COUNT(*) FROM chats", 1},
           {"SELECT COUNT(*) FROM mcp_grants", 0},
           {"SELECT COUNT(*) FROM audit_outbox WHERE ws = 'team-1'", 1},
       }) {
    EXPECT_EQ(count(left.sql), left.rows) << left.sql;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_tokens"), 2);  // the unreadable one and team-1x's
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE k IN ('policy:team-1', 'access:team-1')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE k = 'policy:team-1x'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chats WHERE tab_id = 'ask:team-1x:c3'"), 1);
  // A conversation id becomes a folder name with each colon turned into an underscore, so
  // ask:team-1:c1 is ask_team-1_c1.
  EXPECT_FALSE(fs::exists(data / "agent" / "ask_team-1_c1"));
  EXPECT_FALSE(fs::exists(data / "agent" / "ask_team-1_c2"));
  EXPECT_TRUE(fs::exists(data / "agent" / "keep" / "a.txt"));
  EXPECT_TRUE(fs::exists(data / "agent" / "sentinel.txt"));
  EXPECT_TRUE(fs::exists(data / LocalStore::kFileName));
  // symlink_status looks at the link itself. A plain exists() follows it, and would also answer
  // false for a link left behind whose target was gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "agent" / "ask_team-1_c9")));
  EXPECT_TRUE(fs::exists(outside / "a.txt"));  // the link went, not what it named
  fs::remove_all(outside);
  EXPECT_EQ(conversation_dir("/d", "ask:w1:c7"), std::filesystem::path("/d/agent/ask_w1_c7"));
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

TEST_F(WorkspaceLifecycle, ActiveWorkspacesScreensAndGuards) {
  EXPECT_EQ(personal_workspace_id_for(std::nullopt), "personal");
  EXPECT_EQ(personal_workspace_id_for(std::string()), "personal");
  EXPECT_EQ(personal_workspace_id_for(std::string("u1")), "personal:u1");
  EXPECT_EQ(personal_workspace_id(*core), "personal");

  // Two named screens and one without a name open the same workspace. Each has its own stored key,
  // "active_ws#screen:s1" or plain "active_ws", so one doesn't overwrite another.
  set_active_workspace(core, std::string("s1"), "w1");
  set_active_workspace(core, std::string("s2"), "w1");
  set_active_workspace(core, std::nullopt, "w1");
  EXPECT_EQ(kv_get<Json>(*core->store, "active_ws#screen:s1"), Json("w1"));
  EXPECT_EQ(kv_get<Json>(*core->store, "active_ws"), Json("w1"));
  auto screens = screens_on_workspace(core->spaces, "w1");
  ASSERT_EQ(screens.size(), 3u);
  // The entries are optionals, so false here means the screen without a name, which comes last.
  EXPECT_FALSE(screens.back());
  EXPECT_TRUE(screens_on_workspace(core->spaces, "w2").empty());

  // A forgotten workspace loads anew from the store on its next use.
  ASSERT_TRUE(call("env.save", Json{{"env", {{"name", "Dev"}}}}));
  // Written straight to the store, past the cache. The cached name stays "Dev" until this
  // workspace itself is forgotten; forgetting an unknown id must not disturb it.
  ASSERT_TRUE(core->store->exec("UPDATE envs SET data = '{\"id\":\"x\",\"name\":\"Renamed\"}'"));
  forget_workspace(core->spaces, "nope");
  EXPECT_EQ(read_workspace(core->spaces, "personal")->envs[0].name, "Dev");
  forget_workspace(core->spaces, "personal");
  EXPECT_EQ(read_workspace(core->spaces, "personal")->envs[0].name, "Renamed");

  auto busy = std::make_shared<BusyKeys>();
  {
    // The guard holds w1 until the inner block ends, which is what lets the last line take it
    // again. The keys are independent: w2 can be taken meanwhile, and that temporary guard gives
    // it up at once.
    auto first = TeamGuard::try_acquire(busy, "w1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(TeamGuard::try_acquire(busy, "w1"));
    EXPECT_TRUE(TeamGuard::try_acquire(busy, "w2"));
  }
  EXPECT_TRUE(TeamGuard::try_acquire(busy, "w1"));
}

TEST_F(WorkspaceLifecycle, ResolvingNeedsTheRightTypeAndTheKey) {
  auto env = call("env.save", Json{{"env", {{"name", "Dev"}}}});
  const std::string env_id = (*env)["id"];
  auto tunnel =
      call("tunnel.save",
           Json{{"tunnel", {{"envId", env_id}, {"name", "t"}, {"host", "h"}, {"user", "u"}}}});
  auto conn = call("conn.save",
                   Json{{"conn", {{"envId", env_id}, {"name", "c"}, {"host", "h"}, {"port", 1}}}});
  ASSERT_TRUE(tunnel && conn);
  const std::string t = (*tunnel)["id"], c = (*conn)["id"];
  // An id of the other type answers the same as an unknown id.
  EXPECT_EQ(resolve_connection(core, Ctx{}, t).error().message, "Connection not found");
  EXPECT_EQ(resolve_tunnel(core, Ctx{}, c).error().message, "Tunnel not found");
  ASSERT_TRUE(resolve_connection(core, Ctx{}, c));
  // Without the write key the connection resolves without its write part;
  // without the read key it doesn't resolve, and the tree lists nothing.
  ASSERT_TRUE(core->store->exec("DELETE FROM keys WHERE slot = 'write'"));
  // The keys were deleted behind the cache, so the workspace has to be loaded again before
  // resolving can notice.
  ASSERT_TRUE(block(tree_refresh(core, Ctx{})));
  auto r = resolve_connection(core, Ctx{}, c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->write);
  ASSERT_TRUE(core->store->exec("DELETE FROM keys"));
  ASSERT_TRUE(block(tree_refresh(core, Ctx{})));
  // The objects are still there without their read keys, so the answer is "forbidden" and not "not
  // found".
  EXPECT_EQ(resolve_connection(core, Ctx{}, c).error().code, "forbidden");
  EXPECT_EQ(resolve_tunnel(core, Ctx{}, t).error().code, "forbidden");
  EXPECT_EQ((*call("tree.get"))["envs"][0]["connections"], Json::array());
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// A call that took its workspace decides on that version throughout: a
// save in between changes neither the connection nor the environments it
// reads, while work it spawns and its re-read after a wait see the save.
TEST_F(WorkspaceLifecycle, ACallReadsTheVersionItTookWhateverIsSavedMeanwhile) {
  auto env = call("env.save", Json{{"env", {{"name", "Dev"}}}});
  ASSERT_TRUE(env);
  const std::string dev = (*env)["id"];
  auto conn = call("conn.save",
                   Json{{"conn", {{"envId", dev}, {"name", "c"}, {"host", "h"}, {"port", 1}}}});
  ASSERT_TRUE(conn);
  const std::string id = (*conn)["id"];

  // Taken with one environment and the connection named "c". The rename and the second environment
  // come afterwards, so each check below can tell the old version from the new.
  const Ctx taken = with_workspace_snapshot(core->spaces, Ctx{});
  ASSERT_TRUE(
      call("conn.save",
           Json{{"conn",
                 {{"envId", dev}, {"id", id}, {"name", "renamed"}, {"host", "h"}, {"port", 1}}}}));
  ASSERT_TRUE(call("env.save", Json{{"env", {{"name", "Prod"}}}}));

  // Answers the error text when resolving fails, so a failure shows up in the comparison instead
  // of reading an empty result.
  auto name_in = [&](const Ctx& ctx) {
    auto r = resolve_connection(core, ctx, id);
    return r ? r->body.name : r.error().message;
  };
  EXPECT_EQ(name_in(taken), "c");
  EXPECT_EQ(current_workspace(core->spaces, taken)->envs.size(), 1u);
  // A context that already holds a version keeps it when asked again. The `true` further down is
  // what makes it take the current one.
  EXPECT_EQ(name_in(with_workspace_snapshot(core->spaces, taken)), "c");
  EXPECT_EQ(name_in(taken.for_spawn()), "renamed");
  const Ctx again = with_workspace_snapshot(core->spaces, taken, true);
  EXPECT_EQ(name_in(again), "renamed");
  EXPECT_EQ(current_workspace(core->spaces, again)->envs.size(), 2u);
  // Another workspace of the same call is never read from the version taken.
  EXPECT_EQ(current_workspace(core->spaces, taken.in_workspace("personal:nobody"))->envs.size(),
            0u);
}

TEST_F(WorkspaceLifecycle, AFailedRefreshSendsNoTreeAndKeepsTheChange) {
  ASSERT_TRUE(call("env.save", Json{{"env", {{"name", "Dev"}}}}));
  // Takes the events so far, which shows that a save normally ends with a tree event and leaves
  // the list empty for the check after the failure.
  auto seen = host->take_events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["name"], "tree");
  // Breaks loading but not writing: the environment goes into envs as usual, and the reload after
  // it fails on the missing objects table.
  ASSERT_TRUE(core->store->exec("ALTER TABLE objects RENAME TO objects_away"));
  auto r = call("env.save", Json{{"env", {{"name", "Stage"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");
  EXPECT_TRUE(r.error().message.starts_with("local store: ")) << r.error().message;
  for (const auto& e : host->take_events()) EXPECT_NE(e["name"], "tree") << to_text(e);
  EXPECT_EQ(count("SELECT COUNT(*) FROM envs"), 2);  // the change stays written
}

// What decides whether a pooled connection must be opened anew.
TEST(TreeFingerprints, ChangeExactlyWithWhatAConnectionDependsOn) {
  Workspace ws = Workspace::default_personal();
  ws.envs = {{"e1", "Dev", false, false, "full", 0, 0}, {"e2", "Prod", false, false, "full", 1, 0}};
  auto conn = [](std::string id, std::string env, Json read) {
    WorkspaceObject o;
    o.id = std::move(id);
    o.env_id = std::move(env);
    o.type = "connection";
    o.read = std::move(read);
    return o;
  };
  WorkspaceObject tunnel;
  tunnel.id = "t";
  tunnel.env_id = "e1";
  tunnel.type = "tunnel";
  tunnel.read = Json{{"name", "jump"}};
  ws.objects = {conn("a", "e1", Json{{"name", "a"}, {"tunnelId", "t"}}),
                conn("b", "e2", Json{{"name", "b"}}), tunnel};
  const auto before = tree_objects(ws);
  ASSERT_EQ(before.size(), 3u);

  // `changed` names the ids whose fingerprint must differ; an empty set means that nothing has to
  // be reopened. In the changes, objects 0, 1 and 2 are a, b and the tunnel.
  struct Change {
    const char* what;
    std::function<void(Workspace&)> apply;
    std::set<std::string> changed;
  };
  // Display names don't count, but what a connection is opened with does, including what it
  // reaches through others. The tunnel's host changes both t and a, because a names t as its
  // tunnel, while b has none. The TLS rule of Prod reaches only b, the one object in e2.
  const Change changes[] = {
      {"a's name", [](Workspace& w) { (*w.objects[0].read)["name"] = "a2"; }, {}},
      {"a's host", [](Workspace& w) { (*w.objects[0].read)["host"] = "db2"; }, {"a"}},
      {"the tunnel's name", [](Workspace& w) { (*w.objects[2].read)["name"] = "j2"; }, {}},
      {"b's write part", [](Workspace& w) { w.objects[1].write = Json::object(); }, {"b"}},
      {"Prod's TLS rule", [](Workspace& w) { w.envs[1].require_tls = true; }, {"b"}},
      {"the tunnel", [](Workspace& w) { (*w.objects[2].read)["host"] = "h2"; }, {"a", "t"}},
      {"Dev's name", [](Workspace& w) { w.envs[0].name = "Development"; }, {}},
  };
  for (const auto& c : changes) {
    // Each change starts from a new copy, so the rows don't add up.
    Workspace changed = ws;
    c.apply(changed);
    const auto after = tree_objects(changed);
    std::set<std::string> differ;
    for (const auto& [id, print] : before) {
      // at() throws if an id has dropped out of the second map, so a lost object can't pass as
      // unchanged.
      if (after.at(id) != print) differ.insert(id);
    }
    EXPECT_EQ(differ, c.changed) << c.what;
  }
}

}  // namespace
}  // namespace rz
