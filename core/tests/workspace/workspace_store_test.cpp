// The workspace store against a real store and vault: sealed parts open
// only under their own key and context, rows that don't read are left out,
// and the personal workspace is made on first load.
#include <gtest/gtest.h>

#include "core/runtime/env_rows.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::CoreFixture;

class WorkspaceStore : public CoreFixture {
 protected:
  void exec(std::string_view sql, std::initializer_list<SqlParam> params = {}) {
    auto r = core->store->exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  std::string sealed(std::string_view column, std::string_view id) {
    std::string out;
    // A failed read leaves the text empty, which the checks catch.
    (void)core->store->exec(
        std::string("SELECT ") + std::string(column) + " FROM objects WHERE id = ?", {id},
        [&out](const SqlRow& row) -> Result<void> {
          out = row.text(0).value_or("");
          return {};
        });
    return out;
  }
  Workspace load(std::string_view id = "personal") {
    auto ws = load_workspace(*core, id);
    EXPECT_TRUE(ws) << ws.error();
    return ws ? *ws : Workspace{};
  }
  const WorkspaceObject* object(const Workspace& ws, std::string_view id) {
    for (const auto& o : ws.objects) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }
  // Saves an object of the personal workspace in environment e1.
  void save(std::string_view id, std::string_view type, Json read, std::optional<Json> write) {
    auto r = save_object(core, Ctx{}.in_workspace("personal"), "e1", id, type, read, write);
    ASSERT_TRUE(r) << r.error();
  }
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_TRUE(
        save_env(*core->store, "personal", EnvRec{"e1", "Dev", false, false, "full", 0, 0}));
  }
};

TEST_F(WorkspaceStore, PartsRoundTripUnderTheirOwnContext) {
  save("c1", "connection", Json{{"name", "one"}}, Json{{"writePassword", "w"}});
  save("c2", "connection", Json{{"name", "two"}}, std::nullopt);
  Workspace ws = load();
  ASSERT_TRUE(object(ws, "c1"));
  EXPECT_EQ(object(ws, "c1")->read, Json({{"name", "one"}}));
  EXPECT_EQ(object(ws, "c1")->write, Json({{"writePassword", "w"}}));
  EXPECT_EQ(object(ws, "c1")->version, 1);
  EXPECT_EQ(object(ws, "c1")->meta->owner, "me");
  EXPECT_TRUE(object(ws, "c2")->read);
  EXPECT_FALSE(object(ws, "c2")->write);

  // Nothing of the secret is stored in the clear.
  EXPECT_EQ(sealed("sealed_write", "c1").find("writePassword"), std::string::npos);

  // A part moved to another object, or to the other slot, no longer opens;
  // two trailing "=" are accepted, a line break is not.
  const std::string read1 = sealed("sealed_read", "c1");
  exec("UPDATE objects SET sealed_read = ? WHERE id = 'c2'", {std::string_view(read1)});
  exec("UPDATE objects SET sealed_write = ? WHERE id = 'c1'", {std::string_view(read1)});
  ws = load();
  EXPECT_FALSE(object(ws, "c2")->read);
  EXPECT_FALSE(object(ws, "c1")->write);
  EXPECT_TRUE(object(ws, "c1")->read);
  const std::string padded = read1 + "==";
  exec("UPDATE objects SET sealed_read = ? WHERE id = 'c1'", {std::string_view(padded)});
  EXPECT_TRUE(object(load(), "c1")->read);
  const std::string broken = read1.substr(0, 10) + "\n" + read1.substr(10);
  exec("UPDATE objects SET sealed_read = ? WHERE id = 'c1'", {std::string_view(broken)});
  EXPECT_FALSE(object(load(), "c1")->read);
  // The same object under another type no longer opens either.
  exec("UPDATE objects SET sealed_read = ?, type = 'tunnel' WHERE id = 'c1'",
       {std::string_view(read1)});
  EXPECT_FALSE(object(load(), "c1")->read);
}

TEST_F(WorkspaceStore, KeysAreBoundToTheirPlaceAndLength) {
  save("c1", "connection", Json{{"name", "one"}}, std::nullopt);
  auto key = load_env_key(*core, "personal", "e1", "read", 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(load_env_key(*core, "personal", "e1", "read", 2));
  EXPECT_TRUE(load_env_key(*core, "personal", "e1", "write", 1));

  // A key row moved to another scope doesn't open there.
  exec(
      "INSERT INTO keys (ws, env_id, slot, epoch, enc) SELECT ws, 'e2', slot, epoch, enc FROM "
      "keys WHERE env_id = 'e1'");
  EXPECT_FALSE(load_env_key(*core, "personal", "e2", "read", 1));

  // Rows holding 31 or 33 bytes count as missing.
  for (std::size_t n : {31u, 33u}) {
    std::vector<std::uint8_t> bytes(n, 7);
    std::string enc = seal_sym_b64(core->vault, bytes, key_context("personal", "e3", "read", 1));
    exec(
        "INSERT OR REPLACE INTO keys (ws, env_id, slot, epoch, enc) VALUES ('personal', 'e3', "
        "'read', 1, ?)",
        {std::string_view(enc)});
    EXPECT_FALSE(load_env_key(*core, "personal", "e3", "read", 1)) << n;
  }
  EXPECT_NE(key_context("w", "s", "read", 1), key_context("w", "s", "write", 1));
  EXPECT_NE(key_context("w", "s", "read", 1), object_context("w", "s", "read"));
}

TEST_F(WorkspaceStore, RowsThatDontReadAreLeftOut) {
  save("c1", "connection", Json{{"name", "one"}}, std::nullopt);
  save("c2", "connection", Json{{"name", "two"}}, std::nullopt);
  save("c3", "connection", Json{{"name", "three"}}, std::nullopt);
  exec("UPDATE objects SET deleted = 1 WHERE id = 'c2'");
  exec("UPDATE objects SET sealed_read = X'05' WHERE id = 'c3'");  // neither text nor NULL
  exec("INSERT INTO envs (ws, id, data) VALUES ('personal', 'x', '{')");
  exec(
      "INSERT INTO envs (ws, id, data) VALUES ('personal', 'y', "
      "'{\"id\":\"y\",\"name\":\"Y\",\"order\":1.5}')");
  exec(
      "INSERT INTO envs (ws, id, data, deleted) VALUES ('personal', 'z', "
      "'{\"id\":\"z\",\"name\":\"Z\"}', 1)");
  exec(
      "INSERT INTO envs (ws, id, data) VALUES ('personal', 'a', "
      "'{\"id\":\"a\",\"name\":\"A\",\"order\":-1}')");
  Workspace ws = load();
  ASSERT_EQ(ws.objects.size(), 1u);
  EXPECT_EQ(ws.objects[0].id, "c1");
  ASSERT_EQ(ws.envs.size(), 2u);
  EXPECT_EQ(ws.envs[0].id, "a");
  EXPECT_EQ(ws.envs[1].id, "e1");
}

TEST_F(WorkspaceStore, TeamScopesAndPersonalIds) {
  // A team object opens with the keys of its own id; a pipeline with its
  // parent connection's; keys under the environment don't serve a team.
  exec("INSERT INTO workspaces (id, team, data, version) VALUES ('t1', 1, '{\"name\":\"T\"}', 4)");
  auto seal_part = [&](std::string_view scope, std::string_view id, std::string_view type) {
    auto epoch = ensure_env_keys(*core, "t1", scope);
    EXPECT_TRUE(epoch);
    auto key = load_env_key(*core, "t1", scope, "read", 1);
    std::string text = R"({"name":"x"})";
    return seal::b64_encode_nopad(seal::seal_sym(key->fixed<32>(), seal::as_bytes(text),
                                                 seal::as_bytes(object_context(id, type, "read"))));
  };
  const std::string own = seal_part("c1", "c1", "connection");
  const std::string env = seal_part("e1", "c2", "connection");
  const std::string pipe = seal_part("c1", "p1", "pipeline");
  exec(
      "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, meta) VALUES "
      "('t1','c1','e1','connection',1,?,NULL),('t1','c2','e1','connection',1,?,NULL),"
      "('t1','p1','e1','pipeline',1,?,'{\"parent\":\"c1\"}'),('t1','p2','e1','pipeline',1,?,NULL)",
      {std::string_view(own), std::string_view(env), std::string_view(pipe),
       std::string_view(pipe)});
  Workspace ws = load("t1");
  EXPECT_TRUE(ws.team);
  EXPECT_EQ(ws.version, 4);
  EXPECT_EQ(ws.name, "T");
  EXPECT_TRUE(object(ws, "c1")->read);
  EXPECT_FALSE(object(ws, "c2")->read);
  EXPECT_TRUE(object(ws, "p1")->read);
  EXPECT_FALSE(object(ws, "p2")->read);

  // Saving writes the version given, however old.
  ws.version = 3;
  ASSERT_TRUE(save_workspace(*core, ws));
  EXPECT_EQ(load("t1").version, 3);

  for (const char* id : {"personalx", "Personal:u1", "t2"}) {
    auto missing = load_workspace(*core, id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().code, "not_found") << id;
  }
  EXPECT_EQ(load("personal:u9").name, "个人");
  exec("INSERT INTO workspaces (id, team, data) VALUES ('t3', 1, '{')");
  EXPECT_EQ(load_workspace(*core, "t3").error().code, "bad_request");
}

// A team object opens only in the place its parts name, and parts of the
// earlier form (no place) where this computer last saw them. Each case is
// a run of documents for one object: its environment (none: it left the
// document), its part (a place, none for the earlier form, or a member
// that does not read), sealed anew or the last step's sealed text again,
// and where the load says it was sealed (none: it opens).
TEST_F(WorkspaceStore, ATeamObjectOpensOnlyWhereItWasSealed) {
  exec("INSERT INTO workspaces (id, team, data, version) VALUES ('t1', 1, '{\"name\":\"T\"}', 1)");
  auto place = [](const char* ws, const char* env, const char* id) {
    return Json{{"workspaceId", ws}, {"envId", env}, {"objectId", id}};
  };
  const Json earlier = nullptr;
  struct Step {
    const char* env;
    Json part;
    bool anew;
    std::optional<std::string> sealed_in;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"its own place", {{"e1", place("t1", "e1", "o1"), true, std::nullopt}}},
      {"its own place, moved by the document alone",
       {{"e1", place("t1", "e2", "o2"), true, "e2"},
        {"e2", place("t1", "e2", "o2"), false, std::nullopt}}},
      {"another workspace's place", {{"e1", place("t9", "e1", "o3"), true, "e1"}}},
      {"a place that does not read", {{"e1", Json("e1"), true, ""}}},
      {"another object's place, copied as it was by the earlier version",
       {{"e2", place("t1", "e1", "other"), true, std::nullopt},
        {"e1", place("t1", "e1", "other"), false, "e2"}}},
      {"the earlier form, moved and moved back with the same parts",
       {{"e1", earlier, true, std::nullopt},
        {"e2", earlier, false, "e1"},
        {"e1", earlier, false, std::nullopt}}},
      {"the earlier form sealed anew elsewhere: a move",
       {{"e1", earlier, true, std::nullopt},
        {"e2", earlier, true, std::nullopt},
        {"e1", earlier, false, "e2"}}},
      {"the earlier form once its place was seen",
       {{"e1", place("t1", "e1", "o8"), true, std::nullopt},
        {"e1", earlier, true, std::nullopt},
        {"e2", earlier, true, "e1"}}},
      {"the earlier form back elsewhere after leaving the document",
       {{"e1", earlier, true, std::nullopt},
        {nullptr, earlier, false, std::nullopt},
        {"e2", earlier, false, "e1"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id =
        c.steps.front().part.is_object() && c.steps.front().part.value("objectId", "") != "other"
            ? c.steps.front().part.value("objectId", "")
            : "x" + std::to_string(++n);
    ASSERT_TRUE(ensure_env_keys(*core, "t1", id));
    const auto key = load_env_key(*core, "t1", id, "read", 1);
    ASSERT_TRUE(key);
    std::string sealed;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.anew) {
        Json plain{{"name", "x"}};
        if (!step.part.is_null()) plain["sealedIn"] = step.part;
        const std::string text = to_text(plain);
        sealed = seal::b64_encode_nopad(
            seal::seal_sym(key->fixed<32>(), seal::as_bytes(text),
                           seal::as_bytes(object_context(id, "connection", "read"))));
      }
      exec("DELETE FROM objects WHERE ws = 't1' AND id = ?", {std::string_view(id)});
      if (step.env) {
        exec(
            "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, meta) VALUES "
            "('t1', ?, ?, 'connection', 1, ?, NULL)",
            {std::string_view(id), std::string_view(step.env), std::string_view(sealed)});
      }
      const Workspace ws = load("t1");
      const WorkspaceObject* o = object(ws, id);
      if (!step.env) {
        EXPECT_FALSE(o) << c.what << ", step " << i;
        continue;
      }
      ASSERT_TRUE(o) << c.what << ", step " << i;
      EXPECT_EQ(o->sealed_in, step.sealed_in) << c.what << ", step " << i;
      if (step.sealed_in) {
        EXPECT_FALSE(o->read) << c.what << ", step " << i;
      } else {
        // The place is taken out of what the object shows.
        EXPECT_EQ(o->read, Json({{"name", "x"}})) << c.what << ", step " << i;
      }
    }
  }

  // What the team's writers seal names the place they were given.
  ASSERT_TRUE(ensure_env_keys(*core, "t1", "w1"));
  const auto parts = seal_object_parts(*core, "t1", "e1", "w1", "connection", "w1", 1,
                                       Json{{"name", "w"}}, Json{{"writeUser", "u"}});
  ASSERT_TRUE(parts);
  for (const char* env : {"e1", "e2"}) {
    exec("DELETE FROM objects WHERE ws = 't1' AND id = 'w1'");
    exec(
        "INSERT INTO objects (ws, id, env_id, type, epoch, sealed_read, sealed_write, meta) "
        "VALUES ('t1', 'w1', ?, 'connection', 1, ?, ?, NULL)",
        {std::string_view(env), std::string_view(parts->sealed_read),
         std::string_view(*parts->sealed_write)});
    const Workspace ws = load("t1");
    const WorkspaceObject* o = object(ws, "w1");
    ASSERT_TRUE(o);
    if (std::string_view(env) == "e1") {
      EXPECT_EQ(o->read, Json({{"name", "w"}}));
      EXPECT_EQ(o->write, Json({{"writeUser", "u"}}));
    } else {
      EXPECT_EQ(o->sealed_in, "e1");
      EXPECT_FALSE(o->read);
      EXPECT_FALSE(o->write);
    }
  }
}

// A team workspace whose record does not load (unreadable, unknown, or
// another account's) stands in granting nobody anything; a personal one is
// its default, with its owner as Admin.
TEST_F(WorkspaceStore, AWorkspaceThatDoesNotLoadStandsInGrantingNothing) {
  exec("INSERT INTO workspaces (id, team, data) VALUES ('t3', 1, '{')");
  for (const char* id : {"t3", "t9"}) {
    const Workspace ws = *workspace_handle(core->spaces, id)->snapshot();
    EXPECT_TRUE(ws.team) << id;
    EXPECT_FALSE(ws.me.is_admin) << id;
    EXPECT_EQ(ws.me.role_id, "") << id;
    EXPECT_EQ(ws.me.member_id, "") << id;
    EXPECT_TRUE(ws.roles.empty()) << id;
    EXPECT_FALSE(require_team_admin(ws)) << id;
  }
  const Workspace personal = *workspace_handle(core->spaces, "personal:u7")->snapshot();
  EXPECT_FALSE(personal.team);
  EXPECT_TRUE(personal.me.is_admin);
}

// An edit of a cached workspace that nobody holds changes the version in
// place; a version somebody holds stays as it was, and the edit puts a
// changed copy in its place.
TEST(WorkspaceCacheEdits, AVersionSomebodyHoldsIsNeverChanged) {
  Workspace ws = Workspace::team_stand_in("w1");
  ws.name = "A";
  ws.objects.resize(2);
  ws.objects[0].id = "c1";
  ws.objects[1].id = "c2";
  auto handle = make_workspace_handle(std::move(ws));
  auto rename = [](const char* name) {
    return [name](Workspace& w) {
      w.name = name;
      w.objects.pop_back();
    };
  };

  WorkspaceSnapshot held = handle->snapshot();
  handle->edit_unshared(rename("B"));
  EXPECT_EQ(held->name, "A");
  EXPECT_EQ(held->objects.size(), 2u);
  EXPECT_EQ(handle->snapshot()->name, "B");
  EXPECT_EQ(handle->snapshot()->objects.size(), 1u);

  held.reset();
  const Workspace* in_place = handle->snapshot().get();
  handle->edit_unshared(rename("C"));
  EXPECT_EQ(handle->snapshot().get(), in_place);
  EXPECT_EQ(handle->snapshot()->name, "C");
  EXPECT_TRUE(handle->snapshot()->objects.empty());
}

}  // namespace
}  // namespace rz
