// Team sync against a scripted cloud: full and incremental fetches with key
// pulls, the pairing request of a device without a team key, stale
// answers, documents applied as one transaction with the version written
// last, answers that are no team document refused, and removal only on the
// cloud's own word, said twice and confirmed by the workspace list.
#include "core/team/sync.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/runtime/kv.h"
#include "core/team/device.h"
#include "core/team/key_grant.h"
#include "core/team/keys.h"
#include "core/team/policy.h"
#include "core/tests/team/team_fixture.h"
#include "core/workspace/pool.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "core/workspace/workspace.h"
#include "core/workspace/workspace_kind.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::CloudRequest;
using testing::TeamFixture;

class TeamSync : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    store_account_record(*core, AccountRec{"tok", "Bob", "b@example.com", "", "u-b"});
    ASSERT_TRUE(kv_put(*core->store, "active_ws", std::string(kWs)));
    set_default_active_workspace(core->spaces, kWs);
    conn_key = seal::SecretBytes::random(32);
    cloud->on("/v1/workspaces/w1/sync?since=", [this](const CloudRequest& r) -> Result<Json> {
      if (sync_error) return fail(*sync_error);
      if (r.path.ends_with("since=0")) return document;
      if (delta) return *delta;
      return Json{{"version", incremental_version}, {"workspace", {{"teamId", "t1"}}}};
    });
    cloud->on("/v1/workspaces/w1/keys",
              [this](const CloudRequest&) -> Result<Json> { return grants; });
    cloud->on("/v1/workspaces/w1/devices/pair", [](const CloudRequest&) -> Result<Json> {
      return Json{{"pairing", {{"id", "pair-9"}, {"status", "waiting"}}}};
    });
    document = make_document(5);
  }

  std::string sealed_part(const Json& part, const char* slot, const char* id = "c1",
                          const char* type = "connection") {
    const std::string text = to_text(part);
    auto sealed = seal::seal_sym(conn_key.fixed<32>(), seal::as_bytes(text),
                                 seal::as_bytes(object_context(id, type, slot)));
    return seal::b64_encode_nopad(sealed);
  }

  Json make_document(std::int64_t version) {
    return Json{
        {"version", version},
        {"workspace",
         {{"name", "Ops"},
          {"teamId", "t1"},
          {"settings",
           {{"audit", true}, {"retentionDays", 30}, {"maxRows", 500}, {"maxExport", 900}}}}},
        {"me", {{"memberId", "m-bob"}, {"roleId", "dev"}, {"isAdmin", false}, {"userId", "u-b"}}},
        {"roles", Json::array({{{"id", "dev"}, {"name", "Dev"}, {"access", {{"e1", "write"}}}},
                               {{"id", "old"}, {"name", "Old"}, {"deleted", true}}})},
        {"members", Json::array({{{"id", "m-bob"},
                                  {"email", "b@example.com"},
                                  {"roleId", "dev"},
                                  {"status", "active"},
                                  {"devices", Json::array()}}})},
        {"deviceKeys", {{"m-bob", Json::array()}}},
        {"envs", Json::array({{{"id", "e1"}, {"name", "Dev"}},
                              {{"id", "e2"}, {"name", "Gone"}, {"deleted", true}}})},
        {"objects",
         Json::array(
             {{{"id", "c1"},
               {"envId", "e1"},
               {"type", "connection"},
               {"epoch", 1},
               {"sealedRead", sealed_part(Json{{"name", "orders"}, {"kind", "postgres"}}, "read")},
               {"ownerId", "m-ann"},
               {"share", "read"},
               {"shareAll", "none"},
               {"shares", {{"m-bob", "read"}, {"m-x", "none"}, {"m-y", 3}}},
               {"version", 2}},
              {{"id", "c2"}, {"envId", "e1"}, {"type", "connection"}, {"epoch", 2.5}},
              {{"id", "c3"}, {"envId", "e1"}, {"type", "connection"}, {"deleted", true}},
              {{"envId", "e1"}, {"type", "tunnel"}}})}};
  }

  Result<bool> sync(bool full) {
    return block(sync_team_with(core, Ctx{}.in_workspace(kWs), cloud, full));
  }

  // The requests taken since the last call, the document's fetches in
  // their order first; the keys' fetch, which goes beside the document's,
  // follows them.
  std::vector<std::string> paths() {
    std::vector<std::string> out, keys;
    for (const auto& r : cloud->taken())
      (r.path.find("/keys?") != std::string::npos ? keys : out).push_back(r.method + " " + r.path);
    out.insert(out.end(), keys.begin(), keys.end());
    return out;
  }

  std::string text_of(const std::string& sql) {
    std::string out;
    (void)core->store->exec(sql, {}, [&out](const SqlRow& row) -> Result<void> {
      out = row.text(0).value_or("NULL");
      return {};
    });
    return out;
  }

  seal::SecretBytes conn_key;
  Json document;
  Json grants = Json::array();
  std::optional<Json> delta;  // the incremental answer when set
  std::int64_t incremental_version = 5;
  std::optional<RpcError> sync_error;
};

TEST_F(TeamSync, FullSyncAppliesTheDocumentAndOpensSealedParts) {
  const std::string dev = *device_id(*core);
  grants = Json::array({*seal_key_grant(*core, kWs, "c1", "read", 1, dev,
                                        *device_public_key_b64(*core), conn_key.fixed<32>())});
  auto r = sync(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/workspaces/w1/sync?since=0",
                                               "POST /v1/workspaces/w1/devices/pair",
                                               "GET /v1/workspaces/w1/keys?device=" + dev}));

  EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM envs WHERE ws = 'w1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE ws = 'w1'"), 2);
  EXPECT_EQ(count("SELECT epoch FROM objects WHERE id = 'c2'"), 1);
  EXPECT_EQ(
      text_of("SELECT meta FROM objects WHERE id = 'c1'"),
      R"({"owner":"m-ann","parent":null,"share":"read","shareAll":null,)"
      R"("shares":{"m-bob":"read"},"sealedShares":null,"transferFrom":null,"updatedBy":null})");
  EXPECT_EQ(kv_get<std::string>(*core->store, "devpair:w1"), "pair-9");
  EXPECT_TRUE(kv_get<Json>(*core->store, "devkeys:w1"));

  // The cached workspace now holds the document, its sealed part opened
  // with the key that came as a grant.
  auto ws = load_workspace(*core, kWs);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->name, "Ops");
  EXPECT_EQ(ws->me.email, "b@example.com");  // from the account record
  EXPECT_EQ(ws->roles.size(), 1u);
  EXPECT_TRUE(ws->settings.audit);
  const auto* c1 = &ws->objects[0];
  ASSERT_TRUE(c1->read);
  EXPECT_EQ((*c1->read)["name"], "orders");

  auto invites = events_named("invite");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(
      invites[0]["payload"],
      (Json{{"id", "pair-9"}, {"workspaceId", kWs}, {"kind", "device"}, {"status", "waiting"}}));

  // With a team key held, a full sync asks for a pairing only while this
  // computer holds no half of the Admin signature (nor the master key).
  ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, conn_key));
  (void)cloud->taken();
  ASSERT_TRUE(sync(true));
  const auto asked = paths();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "POST /v1/workspaces/w1/devices/pair"), 1);
  ASSERT_TRUE(save_key(*core, kWs, "", "signer", 1, conn_key));
  ASSERT_TRUE(sync(true));
  for (const auto& p : paths()) EXPECT_EQ(p.find("/devices/pair"), std::string::npos);
}

TEST_F(TeamSync, IncrementalFetchesAndStaleAnswers) {
  ASSERT_TRUE(sync(true));
  (void)cloud->taken();

  // The same version: keys are pulled, nothing else is fetched.
  auto same = sync(false);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
  auto p = paths();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], "GET /v1/workspaces/w1/sync?since=5");
  EXPECT_TRUE(p[1].starts_with("GET /v1/workspaces/w1/keys"));

  // A newer version brings the full document.
  incremental_version = 6;
  document = make_document(6);
  ASSERT_TRUE(sync(false));
  EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), 6);
  EXPECT_EQ(paths()[1], "GET /v1/workspaces/w1/sync?since=0");

  // A document older than the stored one is not applied.
  document = make_document(4);
  document["workspace"]["name"] = "Stale";
  auto stale = sync(true);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(load_workspace(*core, kWs)->name, "Ops");
}

TEST_F(TeamSync, ADeltaChangesOnlyTheRowsItNames) {
  ASSERT_TRUE(sync(true));
  const Ctx in_ws = Ctx{}.in_workspace(kWs);
  (void)block(tree_refresh(core, in_ws));  // the cache holds the document
  (void)cloud->taken();
  host->take_events();

  // Since 5: c2 changed, c1 removed, c4 new; e1 renamed; the roles left out
  // stay as they are.
  delta = Json{{"version", 6},
               {"since", 5},
               {"workspace", {{"name", "Ops 2"}, {"teamId", "t1"}}},
               {"envs", Json::array({{{"id", "e1"}, {"name", "Dev 2"}}})},
               {"objects", Json::array({{{"id", "c2"},
                                         {"envId", "e1"},
                                         {"type", "connection"},
                                         {"epoch", 3},
                                         {"ownerId", "m-bob"}},
                                        {{"id", "c1"}, {"deleted", true}},
                                        {{"id", "c4"}, {"envId", "e1"}, {"type", "tunnel"}}})}};
  auto r = sync(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  for (const auto& p : paths()) EXPECT_FALSE(p.ends_with("since=0")) << p;
  EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), 6);
  EXPECT_EQ(count("SELECT epoch FROM objects WHERE id = 'c2'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE id = 'c1'"), 0);
  EXPECT_EQ(text_of("SELECT type FROM objects WHERE id = 'c4'"), "tunnel");

  // The cache was patched to what a whole load gives.
  auto loaded = load_workspace(*core, kWs);
  ASSERT_TRUE(loaded);
  {
    auto cached = current_workspace(core->spaces, in_ws);
    EXPECT_EQ(cached->version, 6);
    EXPECT_EQ(cached->name, "Ops 2");
    EXPECT_EQ(cached->roles.size(), 1u);
    ASSERT_EQ(cached->envs.size(), 1u);
    EXPECT_EQ(cached->envs[0].name, "Dev 2");
    std::vector<std::string> ids, want;
    for (const auto& o : cached->objects) ids.push_back(o.id + "@" + std::to_string(o.epoch));
    for (const auto& o : loaded->objects) want.push_back(o.id + "@" + std::to_string(o.epoch));
    EXPECT_EQ(ids, want);
    EXPECT_EQ(ids, (std::vector<std::string>{"c2@3", "c4@1"}));
  }
  EXPECT_EQ(events_named("tree").size(), 1u);

  // A delta without "workspace" keeps the team link and the name.
  delta = Json{{"version", 7}, {"since", 6}, {"objects", Json::array()}};
  ASSERT_TRUE(sync(false));
  {
    auto cached = current_workspace(core->spaces, in_ws);
    EXPECT_EQ(cached->version, 7);
    EXPECT_EQ(cached->team_id, "t1");
    EXPECT_EQ(cached->name, "Ops 2");
  }
  ASSERT_TRUE(core->store->exec("UPDATE workspaces SET version = 6 WHERE id = 'w1'"));
  (void)block(tree_refresh(core, in_ws));

  // Answers that are no delta of this computer's version bring the whole
  // document: another base, an older version, or a store that moved on
  // since the cache was loaded.
  struct Case {
    const char* what;
    Json answer;
    std::int64_t stored;  // the version the store is set to first
  };
  const Case cases[] = {
      {"another base", Json{{"version", 8}, {"since", 4}, {"objects", Json::array()}}, 6},
      {"an older version", Json{{"version", 5}, {"since", 6}, {"objects", Json::array()}}, 6},
      {"the store moved", Json{{"version", 8}, {"since", 6}, {"objects", Json::array()}}, 7},
  };
  for (const auto& c : cases) {
    document = make_document(9);
    delta = c.answer;
    ASSERT_TRUE(core->store->exec("UPDATE workspaces SET version = ? WHERE id = 'w1'", {c.stored}));
    (void)cloud->taken();
    auto again = sync(false);
    ASSERT_TRUE(again) << c.what << ": " << again.error();
    EXPECT_EQ(paths().at(1), "GET /v1/workspaces/w1/sync?since=0") << c.what;
    EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), 9) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE id = 'c1'"), 1) << c.what;
    // Back to the delta's base for the next case.
    ASSERT_TRUE(core->store->exec("UPDATE workspaces SET version = 6 WHERE id = 'w1'"));
    (void)block(tree_refresh(core, in_ws));
  }
}

// A computer that waits on a pairing asks for it again after every whole
// document, which is where a pairing the cloud ended is asked for anew; a
// delta asks only when no pairing the cloud answered is awaited here. The
// first sync's request goes unanswered, so nothing is awaited until the
// cloud answers one.
TEST_F(TeamSync, ADeltaAsksForAPairingOnlyWhenNoneIsAwaited) {
  bool answers = false;
  cloud->on("/v1/workspaces/w1/devices/pair", [&answers](const CloudRequest&) -> Result<Json> {
    if (!answers) return fail(RpcError::msg(ErrorCode::internal, "cloud busy"));
    return Json{{"pairing", {{"id", "pair-9"}, {"status", "waiting"}}}};
  });
  ASSERT_TRUE(sync(true));
  ASSERT_FALSE(kv_get<std::string>(*core->store, "devpair:w1"));
  answers = true;
  struct Case {
    const char* what;
    bool full;
    bool asks;
  };
  const Case cases[] = {
      {"a delta with none awaited", false, true},
      {"a delta while a pairing is awaited", false, false},
      {"a whole document while a pairing is awaited", true, true},
  };
  std::int64_t version = 5;
  for (const auto& c : cases) {
    ++version;
    document = make_document(version);
    delta = Json{{"version", version}, {"since", version - 1}, {"objects", Json::array()}};
    (void)cloud->taken();
    host->take_events();
    auto r = sync(c.full);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    const auto asked = paths();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "POST /v1/workspaces/w1/devices/pair"),
              c.asks ? 1 : 0)
        << c.what;
    EXPECT_EQ(events_named("invite").size(), c.asks ? 1u : 0u) << c.what;
    EXPECT_EQ(kv_get<std::string>(*core->store, "devpair:w1"), "pair-9") << c.what;
    EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), version) << c.what;
  }
}

// One incremental sync reads the workspace's row where it applies the delta
// and hands the record it wrote to the steps after it; it writes the
// row's document only when the delta changed it, else only the version. The
// record passed on is what a load of the store gives.
TEST_F(TeamSync, ADeltaReadsTheRowOnceAndWritesOnlyWhatChanged) {
  ASSERT_TRUE(sync(true));
  const Ctx in_ws = Ctx{}.in_workspace(kWs);
  (void)block(tree_refresh(core, in_ws));
  const std::string held_document = text_of("SELECT data FROM workspaces WHERE id = 'w1'");

  // A delta as the cloud sends it: this member, the roles and members as
  // they were, and what changed since.
  auto delta_of = [this](std::int64_t version, Json objects) {
    Json d = make_document(version);
    d["since"] = version - 1;
    d.erase("envs");
    d["objects"] = std::move(objects);
    return d;
  };
  const Json c2 = {{"id", "c2"}, {"envId", "e1"}, {"type", "connection"}, {"ownerId", "m-bob"}};
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;  // of the delta
    std::uint64_t row_writes;         // of the workspaces table
    const char* name;                 // the stored and cached name after it
  };
  const Case cases[] = {
      {"one object changed", [](Json&) {}, 1, "Ops"},
      {"the name changed too", [](Json& d) { d["workspace"]["name"] = "Ops 2"; }, 2, "Ops 2"},
      {"a member's role", [](Json& d) { d["members"][0]["roleId"] = "old"; }, 2, "Ops"},
  };
  std::int64_t version = 5;
  for (const auto& c : cases) {
    Json changed = c2;
    changed["epoch"] = ++version;
    delta = delta_of(version, Json::array({changed}));
    c.edit(*delta);
    const auto reads = workspace_row_reads();
    const auto writes = core->store->table_writes("workspaces");
    auto r = sync(false);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_TRUE(*r) << c.what;
    // Only where the delta is applied: the policy the stored document
    // states goes on from what the apply step wrote.
    EXPECT_EQ(workspace_row_reads() - reads, 1u) << c.what;
    {
      auto stored = load_workspace_record(*core, kWs);
      ASSERT_TRUE(stored && load_workspace_envs(*core, *stored)) << c.what;
      EXPECT_EQ(document_policy(*core, kWs), policy_doc_of(*stored)) << c.what;
    }
    EXPECT_EQ(core->store->table_writes("workspaces") - writes, c.row_writes) << c.what;
    EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), version) << c.what;
    EXPECT_EQ(count("SELECT epoch FROM objects WHERE id = 'c2'"), version) << c.what;

    // The cache holds what a whole load of the store gives.
    auto loaded = load_workspace(*core, kWs);
    ASSERT_TRUE(loaded) << c.what;
    workspace_kind(*core, *loaded).hold_policy(*core, *loaded);
    auto cached = current_workspace(core->spaces, in_ws);
    EXPECT_EQ(cached->name, c.name) << c.what;
    EXPECT_EQ(workspace_document(*cached), workspace_document(*loaded)) << c.what;
    EXPECT_EQ(cached->version, loaded->version) << c.what;
    EXPECT_EQ(cached->team_id, "t1") << c.what;
    cached.drop();
    // Put back as it was for the next case.
    delta = delta_of(++version, Json::array());
    delta->erase("workspace");
    delta->erase("members");
    delta->erase("roles");
    delta->erase("me");
    (void)block(sync_team_with(core, in_ws, cloud, false));
    ASSERT_TRUE(core->store->exec("UPDATE workspaces SET data = ? WHERE id = 'w1'",
                                  {std::string_view(held_document)}));
    (void)block(tree_refresh(core, in_ws));
    // The row written behind the sync's back is read again by the next
    // policy check.
    (void)document_policy(*core, kWs);
  }
}

// The member list a delta brings is taken as read before only while its
// text is the one read then: any change in it (an address of the same
// length, a device more, the first text again after another) is read
// again, and a list that is no list is refused as before.
TEST_F(TeamSync, ADeltasMembersAreReadAgainWhenTheirTextChanges) {
  ASSERT_TRUE(sync(true));
  const Ctx in_ws = Ctx{}.in_workspace(kWs);
  (void)block(tree_refresh(core, in_ws));
  const Json first = document["members"];
  Json other_address = first;
  other_address[0]["email"] = "c@example.com";
  Json with_device = other_address;
  with_device[0]["devices"] = Json::array({{{"id", "d-2"}, {"publicKey", "AAAA"}}});
  struct Step {
    const char* what;
    Json members;
    const char* email;
    std::size_t devices;
  };
  const Step steps[] = {
      {"the list as stored", first, "b@example.com", 0},
      {"the same text again", first, "b@example.com", 0},
      {"an address of the same length", other_address, "c@example.com", 0},
      {"a device more", with_device, "c@example.com", 1},
      {"the first text again", first, "b@example.com", 0},
  };
  std::int64_t version = 5;
  for (const auto& s : steps) {
    ++version;
    delta = Json{{"version", version}, {"since", version - 1}, {"members", s.members}};
    auto r = sync(false);
    ASSERT_TRUE(r) << s.what << ": " << r.error();
    EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), version) << s.what;
    auto stored = load_workspace_record(*core, kWs);
    ASSERT_TRUE(stored) << s.what;
    ASSERT_EQ(stored->members.size(), 1u) << s.what;
    EXPECT_EQ(stored->members[0].email, s.email) << s.what;
    EXPECT_EQ(stored->members[0].devices.size(), s.devices) << s.what;
    auto cached = current_workspace(core->spaces, in_ws);
    ASSERT_EQ(cached->members.size(), 1u) << s.what;
    EXPECT_EQ(cached->members[0].email, s.email) << s.what;
  }
  const std::string row = text_of("SELECT data FROM workspaces WHERE id = 'w1'");
  delta = Json{{"version", version + 1}, {"since", version}, {"members", first[0]}};
  auto r = sync(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "network");
  EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), version);
  EXPECT_EQ(text_of("SELECT data FROM workspaces WHERE id = 'w1'"), row);
}

// The team link a whole document carries goes into the row's one write of
// the document: another team, or none when the document names none.
TEST_F(TeamSync, TheTeamLinkGoesInTheDocumentsWrite) {
  ASSERT_TRUE(sync(true));
  const Ctx in_ws = Ctx{}.in_workspace(kWs);
  (void)block(tree_refresh(core, in_ws));
  host->take_events();

  struct Case {
    const char* what;
    std::optional<std::string> team;  // the document's "teamId"
  };
  const Case cases[] = {{"another team", "t2"}, {"no team named", std::nullopt}};
  std::int64_t version = 5;
  for (const auto& c : cases) {
    document = make_document(++version);
    if (c.team) {
      document["workspace"]["teamId"] = *c.team;
    } else {
      document["workspace"].erase("teamId");
    }
    const auto writes = core->store->table_writes("workspaces");
    auto moved = sync(true);
    ASSERT_TRUE(moved) << c.what << ": " << moved.error();
    EXPECT_TRUE(*moved) << c.what;
    // The document with its link, then the version.
    EXPECT_EQ(core->store->table_writes("workspaces") - writes, 2u) << c.what;
    EXPECT_EQ(load_workspace(*core, kWs)->team_id, c.team) << c.what;
    EXPECT_EQ(current_workspace(core->spaces, in_ws)->team_id, c.team) << c.what;
    EXPECT_FALSE(events_named("workspace").empty()) << c.what;
  }
}

// A delta closes the pooled connections whose way of opening it changed:
// those it names, and every one when the record they are read under (an
// environment, a role, a member) changed.
TEST_F(TeamSync, ADeltaClosesOnlyTheConnectionsItChanges) {
  // c1 opens with the key held here and goes through the tunnel t5.
  for (const char* scope : {"c1", "t5"})
    ASSERT_TRUE(save_key(*core, kWs, scope, "read", 1, conn_key));
  const Json c1 = {
      {"id", "c1"},
      {"envId", "e1"},
      {"type", "connection"},
      {"sealedRead",
       sealed_part(Json{{"name", "orders"}, {"kind", "postgres"}, {"tunnelId", "t5"}}, "read")}};
  auto t5 = [this](const char* host) {
    return Json{{"id", "t5"},
                {"envId", "e1"},
                {"type", "tunnel"},
                {"sealedRead",
                 sealed_part(Json{{"name", "bastion"}, {"host", host}}, "read", "t5", "tunnel")}};
  };
  document["objects"][0] = c1;
  ASSERT_TRUE(sync(true));
  const Ctx in_ws = Ctx{}.in_workspace(kWs);
  (void)block(tree_refresh(core, in_ws));
  using Ids = std::vector<std::string>;
  struct Case {
    const char* what;
    Json envs, objects;
    Ids closes;
  };
  const Case cases[] = {
      {"a new tunnel alone",
       Json::array(),
       Json::array({{{"id", "t9"}, {"envId", "e1"}, {"type", "tunnel"}}}),
       {}},
      {"the tunnel c1 names arrives", Json::array(), Json::array({t5("db1")}), {"c1"}},
      {"c2's epoch alone",
       Json::array(),
       Json::array({{{"id", "c2"}, {"envId", "e1"}, {"type", "connection"}, {"epoch", 4}}}),
       {}},
      {"the tunnel's host changes", Json::array(), Json::array({t5("db2")}), {"c1"}},
      {"the tunnel's epoch alone",
       Json::array(),
       Json::array({[&] {
         Json t = t5("db2");
         t["epoch"] = 1;
         return t;
       }()}),
       {}},
      {"the tunnel goes", Json::array(), Json::array({{{"id", "t5"}, {"deleted", true}}}), {"c1"}},
      {"the environment now asks for TLS",
       Json::array({{{"id", "e1"}, {"name", "Dev"}, {"requireTls", true}}}),
       Json::array(),
       {"c1", "c2"}},
      {"c2 in another environment",
       Json::array(),
       Json::array({{{"id", "c2"}, {"envId", "e3"}, {"type", "connection"}}}),
       {"c2"}},
  };
  std::int64_t version = 5;
  for (const auto& c : cases) {
    for (const char* id : {"c1", "c2"})
      set_live_state(*core, "conn", id, "open", std::nullopt, kWs);
    host->take_events();
    delta = Json{
        {"version", version + 1}, {"since", version}, {"envs", c.envs}, {"objects", c.objects}};
    auto r = sync(false);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    ++version;
    Ids closed;
    for (const auto& e : events_named("conn"))
      if (e["payload"]["state"] == "closed") closed.push_back(e["payload"]["connId"]);
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, c.closes) << c.what;
  }
}

TEST_F(TeamSync, AFailureHalfwayLeavesTheStoreAsItWas) {
  ASSERT_TRUE(sync(true));
  const std::string before = text_of("SELECT data FROM workspaces WHERE id = 'w1'");
  ASSERT_TRUE(
      core->store->exec_batch("CREATE TRIGGER no_c2 BEFORE INSERT ON objects WHEN NEW.id = 'c2' "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  Json next = make_document(9);
  next["workspace"]["name"] = "Renamed";
  next["envs"] = Json::array({{{"id", "e7"}, {"name", "New"}}});
  auto applied = apply_team_doc(core, kWs, next);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, "internal");
  EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), 5);
  EXPECT_EQ(text_of("SELECT data FROM workspaces WHERE id = 'w1'"), before);
  EXPECT_EQ(text_of("SELECT id FROM envs WHERE ws = 'w1'"), "e1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE ws = 'w1'"), 2);
}

// A workspace leaves this computer only when the cloud says so in its
// answer twice and the account's workspace list no longer names it: one
// refusal, or refusals while the list still names it, remove nothing. A
// refusal of the full fetch is the sync's answer even when the fetch
// after it succeeds; one of the incremental fetch, which the full fetch
// answers, is not.
TEST_F(TeamSync, RemovalOnlyOnTheCloudsConfirmedWord) {
  struct Case {
    const char* what;
    RpcError error;
    bool full;
    int failing;               // how many sync answers fail; -1 all of them
    std::optional<Json> list;  // the workspace list; none: it fails
    bool removed;
  };
  auto err = [](ErrorCode code, std::optional<Json> data) {
    return RpcError{code, "no", std::move(data)};
  };
  const RpcError forbidden = err(ErrorCode::forbidden, Json{{"error", "forbidden"}});
  const RpcError not_found = err(ErrorCode::not_found, Json{{"error", "not_found"}});
  const Json unlisted = Json::array({{{"id", "w2"}}});
  const Json listed = Json::array({{{"id", "w2"}}, {{"id", "w1"}}});
  const Case cases[] = {
      {"403 twice, unlisted", forbidden, true, -1, unlisted, true},
      {"404 to both fetches, unlisted", not_found, false, -1, unlisted, true},
      {"one 403, then the document", forbidden, true, 1, unlisted, false},
      {"one 404 to the incremental fetch", not_found, false, 1, unlisted, false},
      {"403 twice, still listed", forbidden, true, -1, listed, false},
      {"403 twice, the list fails", forbidden, true, -1, std::nullopt, false},
      {"403 twice, the list is a page", forbidden, true, -1, Json(nullptr), false},
      {"bare 403", err(ErrorCode::forbidden, std::nullopt), true, -1, unlisted, false},
      {"bare 404", err(ErrorCode::not_found, Json{{"message", "nginx"}}), false, -1, unlisted,
       false},
      {"not a member of the site team",
       err(ErrorCode::not_a_member, Json{{"error", "not_a_member"}}), true, -1, unlisted, false},
      {"signed out", err(ErrorCode::signed_out, std::nullopt), true, -1, unlisted, false},
  };
  int failing = 0;
  std::optional<RpcError> refusal;
  std::optional<Json> list;
  cloud->on("/v1/workspaces/w1/sync?since=", [&](const CloudRequest& r) -> Result<Json> {
    if (refusal && failing != 0) {
      if (failing > 0) --failing;
      return fail(*refusal);
    }
    if (r.path.ends_with("since=0")) return document;
    return Json{{"version", incremental_version}, {"workspace", {{"teamId", "t1"}}}};
  });
  cloud->on("/v1/workspaces", [&](const CloudRequest& r) -> Result<Json> {
    if (r.path != "/v1/workspaces") return fail(RpcError::msg(ErrorCode::not_found, "no"));
    if (!list) return fail(RpcError::msg(ErrorCode::network, "down"));
    return *list;
  });
  for (const auto& c : cases) {
    refusal.reset();
    store_account_record(*core, AccountRec{"tok", "Bob", "b@example.com", "", "u-b"});
    ASSERT_TRUE(sync(true)) << c.what;
    ASSERT_TRUE(save_key(*core, kWs, "c1", "read", 1, conn_key)) << c.what;
    set_default_active_workspace(core->spaces, kWs);
    host->take_events();
    refusal = c.error;
    failing = c.failing;
    list = c.list;
    auto r = sync(c.full);
    if (c.failing == 1 && !c.full) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, c.error.code) << c.what;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 'w1'"), c.removed ? 0 : 1)
        << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM keys WHERE ws = 'w1'"), c.removed ? 0 : 1) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE ws = 'w1'"), c.removed ? 0 : 2) << c.what;
    EXPECT_EQ(events_named("toast").size(), c.removed ? 1u : 0u) << c.what;
    if (c.removed) {
      EXPECT_EQ(core->spaces.default_workspace->get(), personal_workspace_id(*core)) << c.what;
    }
  }
}

// An answer that is not a team document is refused whole: the workspace
// keeps its rows, its member record and its version.
TEST_F(TeamSync, AnAnswerThatIsNoTeamDocumentChangesNothing) {
  ASSERT_TRUE(sync(true));
  const std::string row = text_of("SELECT data FROM workspaces WHERE id = 'w1'");
  Json no_me = make_document(6);
  no_me.erase("me");
  Json text_version = make_document(6);
  text_version["version"] = "6";
  Json envs_object = make_document(6);
  envs_object["envs"] = Json::object();
  Json workspace_list = make_document(6);
  workspace_list["workspace"] = Json::array();
  const std::pair<const char*, Json> answers[] = {
      {"a page or an empty body", Json(nullptr)},
      {"{}", Json::object()},
      {"[]", Json::array()},
      {"an error record", Json{{"error", "maintenance"}}},
      {"no me", no_me},
      {"a version in text", text_version},
      {"envs not a list", envs_object},
      {"workspace not an object", workspace_list},
  };
  for (const auto& [what, answer] : answers) {
    document = answer;
    for (bool full : {true, false}) {
      incremental_version = 6;
      auto r = sync(full);
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().code, "network") << what;
      EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), 5) << what;
      EXPECT_EQ(text_of("SELECT data FROM workspaces WHERE id = 'w1'"), row) << what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM envs WHERE ws = 'w1'"), 1) << what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE ws = 'w1'"), 2) << what;
    }
  }
  // A delta that does not read is refused the same way.
  delta = Json{{"since", 5}, {"version", 6}, {"envs", "all"}};
  auto r = sync(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "network");
  EXPECT_EQ(count("SELECT COUNT(*) FROM envs WHERE ws = 'w1'"), 1);
}

// Another workspace's document (one that names another workspace, or
// another member as "me") is refused before its version is looked at: it
// changes nothing here and does not keep this workspace's own document out
// afterwards. Documents that name no workspace are this one's.
TEST_F(TeamSync, AnotherWorkspacesDocumentChangesNothing) {
  ASSERT_TRUE(sync(true));
  const std::string row = text_of("SELECT data FROM workspaces WHERE id = 'w1'");
  Json other = make_document(10000);
  other["workspaceId"] = "w2";
  other["envs"] = Json::array();
  other["objects"] = Json::array();
  Json older_other = make_document(3);
  older_other["workspaceId"] = "w2";
  Json other_member = make_document(10000);
  other_member["me"]["memberId"] = "m-ann";
  Json older_other_member = make_document(3);
  older_other_member["me"]["memberId"] = "m-ann";
  Json numbered = make_document(10000);
  numbered["workspaceId"] = 1;
  Json other_delta =
      Json{{"workspaceId", "w2"}, {"since", 5}, {"version", 10000}, {"envs", Json::array()}};
  Json other_member_delta = Json{
      {"since", 5}, {"version", 10000}, {"me", {{"memberId", "m-ann"}}}, {"envs", Json::array()}};
  struct Case {
    const char* what;
    Json document;
    std::optional<Json> delta;
  };
  const Case cases[] = {
      {"another workspace's", other, std::nullopt},
      {"another workspace's, older", older_other, std::nullopt},
      {"another member's", other_member, std::nullopt},
      {"another member's, older", older_other_member, std::nullopt},
      {"naming a number", numbered, std::nullopt},
      {"another workspace's delta", other, other_delta},
      {"another member's delta", other_member, other_member_delta},
  };
  incremental_version = 6;  // no equal version: the incremental fetch reads the answer
  for (const auto& c : cases) {
    document = c.document;
    delta = c.delta;
    for (bool full : {true, false}) {
      auto r = sync(full);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, "network") << c.what;
      EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), 5) << c.what;
      EXPECT_EQ(text_of("SELECT data FROM workspaces WHERE id = 'w1'"), row) << c.what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM envs WHERE ws = 'w1'"), 1) << c.what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE ws = 'w1'"), 2) << c.what;
    }
  }
  // An equal version under another workspace's name is no answer for this
  // one either: the whole document is fetched.
  document = make_document(6);
  document["workspace"]["name"] = "Ops 6";
  delta.reset();
  cloud->on("/v1/workspaces/w1/sync?since=5", [](const CloudRequest&) -> Result<Json> {
    return Json{{"workspaceId", "w2"}, {"version", 5}};
  });
  (void)cloud->taken();
  auto right = sync(false);
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(paths().at(1), "GET /v1/workspaces/w1/sync?since=0");
  EXPECT_EQ(count("SELECT version FROM workspaces WHERE id = 'w1'"), 6);
  EXPECT_EQ(load_workspace(*core, kWs)->name, "Ops 6");
}

// "changed" tells whether the copy here changed: a second full sync of the
// same document says no, a changed one or a new key says yes.
TEST_F(TeamSync, ChangedOnlyWhenTheCopyHereChanged) {
  auto first = sync(true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto again = sync(true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  const std::string dev = *device_id(*core);
  grants = Json::array({*seal_key_grant(*core, kWs, "c1", "read", 1, dev,
                                        *device_public_key_b64(*core), conn_key.fixed<32>())});
  auto keyed = sync(true);
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(*keyed);

  document["objects"][0]["share"] = "write";
  auto shared = sync(true);
  ASSERT_TRUE(shared);
  EXPECT_TRUE(*shared);
  auto settled = sync(true);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);
}

// A whole document that would leave the stored rows as they are writes
// nothing (the rows keep the time of their last write); any one difference,
// in the document or in what the store holds beside it, is written and
// answered as a change.
TEST_F(TeamSync, AWholeDocumentWritesOnlyWhenSomethingDiffers) {
  ASSERT_TRUE(sync(true));
  ASSERT_TRUE(core->store->exec("UPDATE objects SET updated_at = 'then' WHERE ws = 'w1'"));
  auto same = sync(true);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(text_of("SELECT group_concat(updated_at) FROM objects WHERE ws = 'w1'"), "then,then");

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;  // of the document
    const char* sql;                  // run on the store instead, when set
  };
  const Case cases[] = {
      {"the name", [](Json& d) { d["workspace"]["name"] = "Ops 2"; }, nullptr},
      {"this member's role", [](Json& d) { d["me"]["roleId"] = "old"; }, nullptr},
      {"the device keys",
       [](Json& d) {
         d["deviceKeys"] = {{"m-bob", {"k"}}};
       },
       nullptr},
      {"an environment", [](Json& d) { d["envs"][0]["name"] = "Dev 2"; }, nullptr},
      {"a new environment",
       [](Json& d) {
         d["envs"].push_back({{"id", "e3"}, {"name", "N"}});
       },
       nullptr},
      {"an object's sharing", [](Json& d) { d["objects"][0]["shareAll"] = "read"; }, nullptr},
      {"an object's write part", [](Json& d) { d["objects"][1]["sealedWrite"] = "w"; }, nullptr},
      {"an object's environment", [](Json& d) { d["objects"][1]["envId"] = "e3"; }, nullptr},
      {"an object gone", [](Json& d) { d["objects"].erase(1); }, nullptr},
      {"an object named twice, the last differing",
       [](Json& d) {
         Json again = d["objects"][0];
         again["epoch"] = 7;
         d["objects"].push_back(again);
       },
       nullptr},
      {"a stored row marked deleted", nullptr, "UPDATE objects SET deleted = 1 WHERE id = 'c2'"},
      {"a stored row the document leaves out", nullptr,
       "INSERT INTO envs (ws, id, data, version, deleted) VALUES ('w1', 'e9', '{}', 0, 0)"},
      {"a stored version", nullptr, "UPDATE workspaces SET version = 4 WHERE id = 'w1'"},
  };
  for (const auto& c : cases) {
    Json before = document;
    if (c.edit) c.edit(document);
    if (c.sql) {
      ASSERT_TRUE(core->store->exec(c.sql)) << c.what;
    }
    auto changed = sync(true);
    ASSERT_TRUE(changed) << c.what << ": " << changed.error();
    EXPECT_TRUE(*changed) << c.what;
    auto settled = sync(true);
    ASSERT_TRUE(settled) << c.what;
    EXPECT_FALSE(*settled) << c.what;
    document = std::move(before);
    ASSERT_TRUE(sync(true)) << c.what;
  }
}

TEST_F(TeamSync, PersonalWorkspaceIsNeverSynced) {
  auto r = block(sync_team_with(core, Ctx{}.in_workspace("personal"), cloud, true));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(cloud->taken().empty());
}

}  // namespace
}  // namespace rz
