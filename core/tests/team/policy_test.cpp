// The role policy: access rules over a workspace and over a policy
// document, the admin gate, the document text, escalation checks against
// signed and trusted copies, publishing with its conflict retries, and the
// gate that refuses an Admin's computer whose roles cannot be verified.
#include "core/team/policy.h"

#include <gtest/gtest.h>

#include "core/runtime/kv.h"
#include "core/team/keys.h"
#include "core/tests/team/team_fixture.h"
#include "core/workspace/object_access.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/random.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::cloud_error;
using testing::CloudRequest;
using testing::TeamFixture;

RoleRec role(std::string id, std::map<std::string, Access> access, bool builtin = false,
             bool exp = false) {
  RoleRec r;
  r.id = id;
  r.name = id;
  r.access = std::move(access);
  r.builtin = builtin;
  r.export_right = exp;
  return r;
}

MemberRec member(std::string id, std::string role_id) {
  MemberRec m;
  m.id = std::move(id);
  m.role_id = std::move(role_id);
  m.email = m.id + "@example.com";
  m.status = "active";
  return m;
}

WorkspaceObject object(std::string id, std::string type, std::optional<std::string> owner,
                       std::optional<std::string> share, std::optional<std::string> parent = {}) {
  WorkspaceObject o;
  o.id = std::move(id);
  o.env_id = "e1";
  o.type = std::move(type);
  ObjMeta meta;
  meta.owner = std::move(owner);
  meta.share = std::move(share);
  meta.parent = std::move(parent);
  o.meta = meta;
  return o;
}

TEST(AccessRules, EnvironmentsAndObjectsAsTable) {
  Workspace team = Workspace::default_personal();
  team.team = true;
  team.me = Me{"m1", "dev", "", "", false};
  team.envs = {{"e1", "Dev", false, false, "full", 0, 0},
               {"e2", "Prod", false, false, "full", 1, 0}};
  team.roles = {role("dev", {{"e1", Access::write}, {"e2", Access::read}})};
  team.objects = {object("own", "connection", "m1", std::nullopt),
                  object("shared-r", "connection", "m2", "read"),
                  object("shared-caps", "connection", "m2", "READ"),
                  object("bare", "connection", "m2", std::nullopt),
                  object("tun-w", "tunnel", "m2", "write"),
                  object("tun-none", "tunnel", "m2", "none"),
                  object("conn-w", "connection", "m2", "write"),
                  object("pipe", "pipeline", "m2", std::nullopt, "conn-w"),
                  object("pipe-orphan", "pipeline", "m2", std::nullopt, "gone"),
                  object("pipe-own", "pipeline", "m2", std::nullopt, "own")};

  struct EnvCase {
    std::string env;
    bool admin;
    std::string role;
    Access want;
  };
  const EnvCase envs[] = {
      {"e1", false, "dev", Access::write}, {"e2", false, "dev", Access::read},
      {"e9", false, "dev", Access::none},  {"e9", true, "dev", Access::none},
      {"e2", true, "dev", Access::write},  {"e1", false, "nosuchrole", Access::none},
  };
  for (const auto& c : envs) {
    Workspace ws = team;
    ws.me.is_admin = c.admin;
    ws.me.role_id = c.role;
    EXPECT_EQ(env_access(ws, c.env), c.want) << c.env << " admin=" << c.admin << " " << c.role;
  }

  const std::pair<const char*, Access> objects[] = {
      {"own", Access::write},      {"shared-r", Access::read}, {"shared-caps", Access::none},
      {"bare", Access::none},      {"tun-w", Access::read},    {"tun-none", Access::none},
      {"conn-w", Access::write},   {"pipe", Access::read},     {"pipe-orphan", Access::none},
      {"pipe-own", Access::write},
  };
  for (const auto& [id, want] : objects)
    EXPECT_EQ(object_access(team, *find_object(team.objects, id)), want) << id;

  // A member whose role names nothing still owns their own objects.
  Workspace lost = team;
  lost.me.role_id = "nosuchrole";
  EXPECT_EQ(object_access(lost, *find_object(lost.objects, "own")), Access::write);

  Workspace personal = team;
  personal.team = false;
  for (const auto& o : personal.objects)
    EXPECT_EQ(object_access(personal, o), Access::write) << o.id;
  EXPECT_EQ(env_access(personal, "e2"), Access::write);
  EXPECT_EQ(env_access(personal, "e9"), Access::none);
}

TEST(AccessRules, PolicyDocumentAndAccessTexts) {
  PolicyDoc doc;
  doc.roles["admin"] = PolicyRole{true, true, {}};
  doc.roles["dev"] = PolicyRole{false, false, {{"e1", Access::read}}};
  doc.members = {{"a", "admin"}, {"d", "dev"}, {"x", "gone"}};
  const std::tuple<const char*, const char*, Access> cases[] = {
      {"a", "any-env", Access::write}, {"d", "e1", Access::read},      {"d", "e2", Access::none},
      {"x", "e1", Access::none},       {"nobody", "e1", Access::none},
  };
  for (const auto& [m, env, want] : cases) EXPECT_EQ(doc.env_access(m, env), want) << m << env;

  const std::pair<const char*, Access> texts[] = {{"read", Access::read}, {"write", Access::write},
                                                  {"Read", Access::none}, {"none", Access::none},
                                                  {"", Access::none},     {"WRITE", Access::none}};
  for (const auto& [t, want] : texts) EXPECT_EQ(parse_access(t), want) << t;
}

TEST(AdminGate, OnlyAdminsEditTeamWorkspaces) {
  struct Case {
    bool team, admin, pass;
  };
  for (const Case c : {Case{false, false, true}, Case{false, true, true}, Case{true, true, true},
                       Case{true, false, false}}) {
    Workspace ws = Workspace::default_personal();
    ws.team = c.team;
    ws.me.is_admin = c.admin;
    auto r = require_team_admin(ws);
    EXPECT_EQ(r.has_value(), c.pass) << c.team << c.admin;
    if (!r) {
      EXPECT_EQ(r.error().code, "forbidden");
      EXPECT_NE(r.error().message.find("Admin"), std::string::npos);
    }
  }
}

TEST(PolicyDocument, TextLeavesOutNoneAndBuiltinAccess) {
  Workspace ws = Workspace::default_personal();
  ws.team = true;
  ws.roles = {role("admin", {{"e1", Access::read}}, true, false),
              role("dev", {{"e2", Access::none}, {"e1", Access::write}}),
              role("dev", {{"e3", Access::read}}, false, true)};
  ws.members = {member("m2", "dev"), member("m1", "admin"), member("m2", "admin")};
  const PolicyDoc doc = policy_doc_of(ws);
  EXPECT_EQ(policy_doc_text(doc),
            R"({"roles":{"admin":{"builtin":true,"export":true,"access":{}},)"
            R"("dev":{"builtin":false,"export":true,"access":{"e3":"read"}}},)"
            R"("members":{"m1":"admin","m2":"admin"}})");
  EXPECT_EQ(policy_digest(doc).size(), 64u);
  auto back = read_policy_doc(*parse_json(policy_doc_text(doc)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
}

TEST(PolicyDocument, EscalationsAgainstAReference) {
  PolicyDoc ref;
  ref.roles["admin"] = PolicyRole{true, true, {}};
  ref.roles["dev"] = PolicyRole{false, false, {{"e1", Access::read}, {"e2", Access::write}}};
  ref.members = {{"a", "admin"}, {"d", "dev"}, {"n", "dev"}};

  struct Case {
    const char* what;
    std::function<void(PolicyDoc&)> change;
    std::vector<Escalation> want;
  };
  const Case cases[] = {
      {"unchanged", [](PolicyDoc&) {}, {}},
      {"read to write",
       [](PolicyDoc& d) { d.roles["dev"].access["e1"] = Access::write; },
       {{"d", {{"e1", Access::read, Access::write}}, false, false},
        {"n", {{"e1", Access::read, Access::write}}, false, false}}},
      {"reduced", [](PolicyDoc& d) { d.roles["dev"].access.erase("e2"); }, {}},
      {"new admin", [](PolicyDoc& d) { d.members["d"] = "admin"; }, {{"d", {}, true, false}}},
      {"export",
       [](PolicyDoc& d) { d.roles["dev"].export_right = true; },
       {{"d", {}, false, true}, {"n", {}, false, true}}},
      {"unknown role skipped", [](PolicyDoc& d) { d.members["z"] = "ghost"; }, {}},
      {"new member",
       [](PolicyDoc& d) { d.members["new"] = "dev"; },
       {{"new",
         {{"e1", Access::none, Access::read}, {"e2", Access::none, Access::write}},
         false,
         false}}},
  };
  for (const auto& c : cases) {
    PolicyDoc doc = ref;
    c.change(doc);
    EXPECT_EQ(policy_escalations(doc, ref), c.want) << c.what;
  }
}

class SignedPolicy : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    store_team(admin_me(), {role("admin", {}, true, true), role("dev", {{"e1", Access::read}})},
               {member("m-admin", "admin"), member("m-bob", "dev")},
               {{"e1", "Dev", false, false, "", 0, 0}});
    ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master).has_value());
    doc = policy_doc_of(*load_workspace(*core, kWs));
  }

  void put_server_copy(std::int64_t epoch, const std::string& text, std::string mac = {}) {
    if (mac.empty())
      mac = seal::policy_signature(master.fixed<32>(), kWs, static_cast<std::uint64_t>(epoch),
                                   seal::as_bytes(text));
    ASSERT_TRUE(kv_put_json(*core->store, std::string("policysrv:") + kWs,
                            Json{{"epoch", epoch}, {"doc", text}, {"mac", mac}})
                    .has_value());
  }

  std::string kind(const PolicyCheck& c) {
    if (std::holds_alternative<PolicyVerified>(c)) return "verified";
    if (std::holds_alternative<PolicyNoEscalation>(c)) return "no-escalation";
    return "escalated";
  }

  seal::SecretBytes master = seal::SecretBytes::random(32);
  PolicyDoc doc;
};

TEST_F(SignedPolicy, ChecksAgainstServerCopyAndTrustedRecord) {
  const std::string text = policy_doc_text(doc);
  PolicyDoc smaller = doc;
  smaller.roles["dev"].access.clear();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
    std::optional<std::int64_t> trusted_epoch;  // after the check
  };
  const Case cases[] = {
      // Nothing vouches for a document that makes an Admin: held for review.
      {"no records", [] {}, "escalated", std::nullopt},
      {"valid copy equal", [&] { put_server_copy(3, text); }, "verified", 3},
      {"copy at epoch 0", [&] { put_server_copy(0, text); }, "escalated", std::nullopt},
      {"copy with a wrong mac", [&] { put_server_copy(3, text, std::string(43, 'A')); },
       "escalated", std::nullopt},
      {"mac of 31 bytes",
       [&] {
         std::vector<std::uint8_t> b(31, 7);
         put_server_copy(3, text, seal::b64url_encode_nopad(b));
       },
       "escalated", std::nullopt},
      {"doc with trailing text", [&] { put_server_copy(3, text + " x"); }, "escalated",
       std::nullopt},
      {"copy of a smaller policy", [&] { put_server_copy(4, policy_doc_text(smaller)); },
       "escalated", 4},
      {"trusted equal, no copy",
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, doc});
       },
       "no-escalation", 2},
      {"copy older than trusted",
       [&] {
         store_trusted_policy(*core, kWs, Trusted{5, smaller});
         put_server_copy(4, text);
       },
       "escalated", 5},
      {"copy and trusted same epoch",
       [&] {
         store_trusted_policy(*core, kWs, Trusted{6, doc});
         put_server_copy(6, text);
       },
       "verified", 6},
  };
  for (const auto& c : cases) {
    (void)kv_delete(*core->store, std::string("policysrv:") + kWs);
    (void)kv_delete(*core->store, std::string("policy:") + kWs);
    c.arrange();
    EXPECT_EQ(kind(check_signed_policy(*core, kWs, master, doc)), c.want) << c.what;
    auto trusted = load_policy_record(*core, kWs);
    EXPECT_EQ(trusted ? std::optional(trusted->epoch) : std::nullopt, c.trusted_epoch) << c.what;
  }
}

TEST_F(SignedPolicy, PublishRetriesOnConflictWithTheCloudsEpoch) {
  store_trusted_policy(*core, kWs, Trusted{6, doc});
  struct Case {
    const char* what;
    std::vector<std::optional<Json>> conflicts;  // data of each conflict, then success
    std::vector<std::int64_t> epochs;
    bool ok;
  };
  const Case cases[] = {
      {"first try", {}, {7}, true},
      {"cloud epoch 41", {Json{{"policyEpoch", 41}}}, {7, 42}, true},
      {"no cloud epoch", {std::nullopt}, {7, 8}, true},
      {"three conflicts", {std::nullopt, std::nullopt, std::nullopt}, {7, 8, 9}, false},
  };
  for (const auto& c : cases) {
    (void)kv_delete(*core->store, std::string("policysrv:") + kWs);
    store_trusted_policy(*core, kWs, Trusted{6, doc});
    auto left = std::make_shared<std::vector<std::optional<Json>>>(c.conflicts);
    cloud->on("/v1/workspaces/w1/policy", [left](const CloudRequest&) -> Result<Json> {
      if (left->empty()) return Json::object();
      auto data = left->front();
      left->erase(left->begin());
      return fail(cloud_error(ErrorCode::conflict, data));
    });
    auto r = block(publish_policy(core, cloud, kWs, doc, master));
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    std::vector<std::int64_t> epochs;
    for (const auto& req : cloud->taken()) {
      EXPECT_EQ(req.method, "PUT");
      epochs.push_back((*req.body)["epoch"].get<std::int64_t>());
      EXPECT_TRUE(
          seal::verify_policy_signature(master.fixed<32>(), kWs, epochs.back(),
                                        seal::as_bytes((*req.body)["doc"].get<std::string>()),
                                        (*req.body)["mac"].get<std::string>()));
    }
    EXPECT_EQ(epochs, c.epochs) << c.what;
    auto trusted = load_policy_record(*core, kWs);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->epoch, c.ok ? c.epochs.back() : 6) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.error().code, "conflict");
    } else {
      // A published copy verifies on the next check.
      EXPECT_EQ(kind(check_signed_policy(*core, kWs, master, doc)), "verified");
    }
  }
}

TEST_F(SignedPolicy, GateHoldsEscalationsForReviewAndAlertsOnce) {
  // Nothing trusted and nothing signed: the Admin's computer refuses.
  for (int i = 0; i < 2; ++i) {
    auto gate = block(require_verified_policy(core, Ctx{}, cloud, kWs));
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().code, "policy_unverified");
  }
  EXPECT_TRUE(cloud->taken().empty()) << "nothing may be signed unseen";
  auto alerts = events_named("policy");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["payload"], (Json{{"workspaceId", kWs}, {"review", true}}));

  // Once the Admin confirmed the roles, a reduction is signed and published.
  store_trusted_policy(*core, kWs, Trusted{1, doc});
  cloud->on("/v1/workspaces/w1/policy", [](const CloudRequest&) -> Result<Json> {
    return Json{{"ok", true}};
  });
  auto gate = block(require_verified_policy(core, Ctx{}, cloud, kWs));
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_EQ(*gate, doc);
  EXPECT_EQ(cloud->taken().size(), 1u);
  alerts = events_named("policy");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["payload"]["review"], false);
}

// The cloud's team document gives the member more than the policy this
// computer trusts: what a copy someone else shared may be used for stays
// within the trusted role, read from this computer alone.
TEST_F(SignedPolicy, SharedCopiesAreCappedByTheTrustedRoleNotTheCloudsRecord) {
  PolicyDoc reading = doc;  // dev: read in e1
  PolicyDoc writing = doc;
  writing.roles["dev"].access["e1"] = Access::write;
  // The member's computer, as the cloud now describes it: bob's role "dev"
  // writes in e1 and e2, and the cloud calls him an Admin.
  store_team(
      Me{"m-bob", "dev", "b@example.com", "u-b", true},
      {role("admin", {}, true, true), role("dev", {{"e1", Access::write}, {"e2", Access::write}})},
      {member("m-admin", "admin"), member("m-bob", "dev")},
      {{"e2", "Prod", false, false, "", 1, 0}});  // e1 is stored already
  Workspace ws = *load_workspace(*core, kWs);
  ws.objects = {object("c1", "connection", "m-admin", "write")};
  const WorkspaceObject& shared = ws.objects[0];

  struct Case {
    const char* what;
    bool master;  // this computer holds the master key
    std::function<void()> arrange;
    Access e1, e2;  // the trusted role's access
  };
  const Case cases[] = {
      {"trusted record", true,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, reading});
       },
       Access::read, Access::none},
      {"a newer signed copy an Admin published", true,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, reading});
         put_server_copy(3, policy_doc_text(writing));
       },
       Access::write, Access::none},
      {"a signed copy older than the trusted record", true,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{5, reading});
         put_server_copy(4, policy_doc_text(writing));
       },
       Access::read, Access::none},
      {"a copy whose mac does not verify", true,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, reading});
         put_server_copy(3, policy_doc_text(writing), std::string(43, 'A'));
       },
       Access::read, Access::none},
      {"a signed copy and nothing trusted yet", true,
       [&] { put_server_copy(1, policy_doc_text(reading)); }, Access::read, Access::none},
      {"master key and nothing trusted", true, [] {}, Access::none, Access::none},
      {"a trusted record without this member", true,
       [&] {
         PolicyDoc without = reading;
         without.members.erase("m-bob");
         store_trusted_policy(*core, kWs, Trusted{2, without});
       },
       Access::none, Access::none},
      // Without the master key nothing can be verified here: the computer
      // acts on the workspace's own policy, as the gate does for members,
      // and the cloud's bare Admin flag counts for nothing.
      {"no master key", false, [] {}, Access::write, Access::write},
      {"a trusted record kept without the master key", false,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, reading});
       },
       Access::read, Access::none},
  };
  for (const auto& c : cases) {
    (void)kv_delete(*core->store, std::string("policysrv:") + kWs);
    (void)kv_delete(*core->store, std::string("policy:") + kWs);
    (void)core->store->exec("DELETE FROM keys");
    if (c.master) ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master).has_value());
    c.arrange();
    const auto before = load_policy_record(*core, kWs);
    const TrustedRole trusted = trusted_role(*core, ws);  // the reader the boot installed
    EXPECT_FALSE(trusted.builtin) << c.what;
    EXPECT_EQ(trusted.env("e1"), c.e1) << c.what;
    EXPECT_EQ(trusted.env("e2"), c.e2) << c.what;
    EXPECT_EQ(use_access(ws, trusted, shared), c.e1) << c.what;
    // Reading the trusted role adopts and stores nothing.
    const auto after = load_policy_record(*core, kWs);
    EXPECT_EQ(before ? before->epoch : -1, after ? after->epoch : -1) << c.what;
  }

  // In the trusted policy the member is an Admin: a built-in role writes.
  (void)kv_delete(*core->store, std::string("policysrv:") + kWs);
  PolicyDoc admin = reading;
  admin.members["m-bob"] = "admin";
  store_trusted_policy(*core, kWs, Trusted{7, admin});
  EXPECT_TRUE(trusted_role(*core, ws).builtin);
  EXPECT_EQ(use_access(ws, trusted_role(*core, ws), shared), Access::write);
}

TEST_F(SignedPolicy, GateWithoutMasterKeyAndForMembers) {
  (void)core->store->exec("DELETE FROM keys");
  auto gate = block(require_verified_policy(core, Ctx{}, cloud, kWs));
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().code, "policy_unverified");

  store_team(member_me(), {role("dev", {{"e1", Access::read}})}, {member("m-bob", "dev")});
  auto member_gate = block(require_verified_policy(core, Ctx{}, cloud, kWs));
  ASSERT_TRUE(member_gate) << member_gate.error();
  EXPECT_EQ(member_gate->members.at("m-bob"), "dev");
}

}  // namespace
}  // namespace rz
