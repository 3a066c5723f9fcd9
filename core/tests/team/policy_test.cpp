// The role policy: access rules over a workspace and over a policy
// document, the admin gate, the document text with the safety settings it
// signs, escalation and safety checks against signed and trusted copies,
// publishing with its conflict retries, the gate that refuses a computer
// whose policy cannot be verified, and the policy in force that a cached
// team workspace is held to whatever the cloud's document says.
#include "core/team/policy.h"

#include <gtest/gtest.h>

#include "core/runtime/kv.h"
#include "core/team/keys.h"
#include "core/team/team.h"
#include "core/tests/team/team_fixture.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/scope.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/random.h"
#include "seal/signer.h"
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

TEST(PolicyDocument, TextLeavesOutNoneAndBuiltinAccessAndSignsTheSafetySettings) {
  Workspace ws = Workspace::default_personal();
  ws.team = true;
  ws.roles = {role("admin", {{"e1", Access::read}}, true, false),
              role("dev", {{"e2", Access::none}, {"e1", Access::write}}),
              role("dev", {{"e3", Access::read}}, false, true)};
  ws.members = {member("m2", "dev"), member("m1", "admin"), member("m2", "admin")};
  ws.settings = TeamSettings{true, 30, 500, 2000};
  ws.envs = {{"e2", "Prod", true, true, "schema", 0, 4}, {"e1", "Dev", false, false, "full", 1, 9}};
  const PolicyDoc doc = policy_doc_of(ws);
  EXPECT_EQ(policy_doc_text(doc),
            R"({"roles":{"admin":{"builtin":true,"export":true,"access":{}},)"
            R"("dev":{"builtin":false,"export":true,"access":{"e3":"read"}}},)"
            R"("members":{"m1":"admin","m2":"admin"},)"
            R"("settings":{"audit":true,"retentionDays":30,"maxRows":500,"maxExport":2000},)"
            R"("envs":{"e1":{"protected":false,"requireTls":false,"aiPolicy":"full"},)"
            R"("e2":{"protected":true,"requireTls":true,"aiPolicy":"schema"}}})");
  EXPECT_EQ(policy_digest(doc).size(), 64u);
  auto back = read_policy_doc(*parse_json(policy_doc_text(doc)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
  // A record of the earlier form holds the roles and members alone: it reads
  // as a policy that signs no safety setting, and its text stays that form.
  auto earlier = read_policy_doc(Json{{"roles", Json::object()}, {"members", {{"m1", "admin"}}}});
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(earlier->signs_safety);
  EXPECT_EQ(policy_doc_text(*earlier), R"({"roles":{},"members":{"m1":"admin"}})");
  EXPECT_FALSE(read_policy_doc(Json{{"roles", Json::object()},
                                    {"members", Json::object()},
                                    {"settings", policy_doc_json(doc)["settings"]}}));
  Json bad_env = policy_doc_json(doc);
  bad_env["envs"]["e1"].erase("aiPolicy");
  EXPECT_FALSE(read_policy_doc(bad_env));
}

TEST(PolicyDocument, SafetyChangesAgainstAReference) {
  PolicyDoc ref;
  ref.settings = TeamSettings{true, 90, 10000, 100000};
  ref.envs = {{"prod", EnvSafety{true, true, "schema"}}, {"dev", EnvSafety{false, false, "full"}}};
  struct Case {
    const char* what;
    std::function<void(PolicyDoc&)> change;
    std::vector<SafetyChange> want;
  };
  const Case cases[] = {
      {"unchanged", [](PolicyDoc&) {}, {}},
      {"audit off and a higher export limit",
       [](PolicyDoc& d) {
         d.settings.audit = false;
         d.settings.max_export = 5000000;
       },
       {{"", "audit", true, false}, {"", "maxExport", 100000, 5000000}}},
      {"a protected environment opened up",
       [](PolicyDoc& d) {
         d.envs["prod"] = EnvSafety{false, false, "full"};
       },
       {{"prod", "protected", true, false},
        {"prod", "requireTls", true, false},
        {"prod", "aiPolicy", "schema", "full"}}},
      // Safer is still a change the signature does not cover.
      {"a stricter environment",
       [](PolicyDoc& d) { d.envs["dev"].ai_policy = "off"; },
       {{"dev", "aiPolicy", "full", "off"}}},
      {"an environment nobody signed",
       [](PolicyDoc& d) {
         d.envs["new"] = EnvSafety{false, false, "full"};
       },
       {{"new", "protected", nullptr, false},
        {"new", "requireTls", nullptr, false},
        {"new", "aiPolicy", nullptr, "full"}}},
      // Left out of the document, an environment is held as if its
      // protection had been switched off.
      {"an environment gone",
       [](PolicyDoc& d) { d.envs.erase("prod"); },
       {{"prod", "protected", true, nullptr},
        {"prod", "requireTls", true, nullptr},
        {"prod", "aiPolicy", "schema", nullptr}}},
      {"an environment gone beside one opened up",
       [](PolicyDoc& d) {
         d.envs.erase("prod");
         d.envs["dev"].ai_policy = "off";
       },
       {{"dev", "aiPolicy", "full", "off"},
        {"prod", "protected", true, nullptr},
        {"prod", "requireTls", true, nullptr},
        {"prod", "aiPolicy", "schema", nullptr}}},
  };
  for (const auto& c : cases) {
    PolicyDoc doc = ref;
    c.change(doc);
    EXPECT_EQ(safety_changes(doc, ref), c.want) << c.what;
    EXPECT_EQ(policy_review(doc, ref).empty(), c.want.empty()) << c.what;
  }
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
    doc = *document_policy(*core, kWs);
  }

  std::string sign(std::int64_t epoch, const std::string& text) const {
    return seal::sign_message(
        signer, seal::policy_message(kWs, static_cast<std::uint64_t>(epoch), seal::as_bytes(text)));
  }

  // The server's copy of `text` at `epoch` as an Admin's computer publishes
  // it: the Admin signature `sig` as the text's last member (a valid one
  // when empty, none with "-" or when the text is no object) and `mac` (the
  // master key's valid HMAC of the whole text when empty).
  void put_server_copy(std::int64_t epoch, const std::string& text, std::string sig = {},
                       std::string mac = {}) {
    std::string signed_text = text;
    if (sig.empty()) sig = sign(epoch, text);
    if (sig != "-" && signed_text.ends_with("}")) {
      signed_text.pop_back();
      signed_text += R"(,"sig":")" + sig + R"("})";
    }
    if (mac.empty())
      mac = seal::policy_signature(master.fixed<32>(), kWs, static_cast<std::uint64_t>(epoch),
                                   seal::as_bytes(signed_text));
    ASSERT_TRUE(kv_put_json(*core->store, std::string("policysrv:") + kWs,
                            Json{{"epoch", epoch}, {"doc", signed_text}, {"mac", mac}})
                    .has_value());
  }

  // This computer as a member's: no master key, only the Admin's public
  // half (what its approver hands it when it pairs).
  void hold_only_the_public_half() {
    ASSERT_TRUE(core->store->exec("DELETE FROM keys").has_value());
    const seal::SecretBytes half(
        std::vector<std::uint8_t>(signer.public_key.begin(), signer.public_key.end()));
    ASSERT_TRUE(save_key(*core, kWs, "", "signer", 1, half).has_value());
  }

  void forget_policy() {
    for (const char* prefix : {"policysrv:", "policy:", "policyalert:"})
      (void)kv_delete(*core->store, std::string(prefix) + kWs);
  }

  std::string kind(const PolicyCheck& c) {
    if (std::holds_alternative<PolicyVerified>(c)) return "verified";
    if (std::holds_alternative<PolicyNoEscalation>(c)) return "no-escalation";
    return "review";
  }

  seal::SecretBytes master = seal::SecretBytes::random(32);
  seal::Signer signer = seal::signer_from_master(master.fixed<32>());
  PolicyDoc doc;
};

TEST_F(SignedPolicy, ChecksAgainstServerCopyAndTrustedRecord) {
  const std::string text = policy_doc_text(doc);
  PolicyDoc smaller = doc;
  smaller.roles["dev"].access.clear();
  PolicyDoc guarded = doc;
  guarded.envs["e1"] = EnvSafety{true, true, "schema"};
  guarded.settings.audit = true;
  // A signature that checks, but under a pair made from another key.
  const seal::Signer stranger = seal::signer_from_master(seal::SecretBytes::random(32).fixed<32>());
  const std::string foreign =
      seal::sign_message(stranger, seal::policy_message(kWs, 3, seal::as_bytes(text)));
  const std::string foreign_mac = seal::policy_signature(seal::SecretBytes::random(32).fixed<32>(),
                                                         kWs, 3, seal::as_bytes(text));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
    std::optional<std::int64_t> trusted_epoch;  // after the check
  };
  const Case cases[] = {
      // Nothing vouches for a document that makes an Admin: held for review.
      {"no records", [] {}, "review", std::nullopt},
      {"valid copy equal", [&] { put_server_copy(3, text); }, "verified", 3},
      {"copy at epoch 0", [&] { put_server_copy(0, text); }, "review", std::nullopt},
      {"copy signed by another pair", [&] { put_server_copy(3, text, foreign, foreign_mac); },
       "review", std::nullopt},
      {"copy with a signature of 63 bytes",
       [&] {
         std::vector<std::uint8_t> b(63, 7);
         put_server_copy(3, text, seal::b64url_encode_nopad(b), foreign_mac);
       },
       "review", std::nullopt},
      // The earlier release signs with the master key's HMAC alone, which
      // this computer checks with the master key it holds.
      {"copy with the HMAC alone", [&] { put_server_copy(3, text, "-"); }, "verified", 3},
      {"copy with a 31-byte HMAC alone",
       [&] {
         put_server_copy(3, text, "-", seal::b64url_encode_nopad(std::vector<std::uint8_t>(31, 7)));
       },
       "review", std::nullopt},
      {"doc with trailing text", [&] { put_server_copy(3, text + " x"); }, "review", std::nullopt},
      {"copy of a smaller policy", [&] { put_server_copy(4, policy_doc_text(smaller)); }, "review",
       4},
      {"trusted equal, no copy",
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, doc});
       },
       "no-escalation", 2},
      // The document switched protection and the audit off: no right grows,
      // yet the signature does not cover it.
      {"trusted stricter safety, no copy",
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, guarded});
       },
       "review", 2},
      {"copy older than trusted",
       [&] {
         store_trusted_policy(*core, kWs, Trusted{5, smaller});
         put_server_copy(4, text);
       },
       "review", 5},
      {"copy and trusted same epoch",
       [&] {
         store_trusted_policy(*core, kWs, Trusted{6, doc});
         put_server_copy(6, text);
       },
       "verified", 6},
  };
  for (const auto& c : cases) {
    forget_policy();
    c.arrange();
    EXPECT_EQ(kind(check_signed_policy(*core, kWs, signer.public_key, doc)), c.want) << c.what;
    auto trusted = load_policy_record(*core, kWs);
    EXPECT_EQ(trusted ? std::optional(trusted->epoch) : std::nullopt, c.trusted_epoch) << c.what;
  }
}

// A newer copy that did not check is looked at again after any write of
// what the check rests on: the Admin's half arriving, a copy signed by
// another pair, a copy that checks; between them nothing changes.
TEST_F(SignedPolicy, ANewerCopyIsCheckedAgainAfterEveryWriteItRestsOn) {
  const std::string text = policy_doc_text(doc);
  const seal::Signer stranger = seal::signer_from_master(seal::SecretBytes::random(32).fixed<32>());
  store_trusted_policy(*core, kWs, Trusted{2, doc});
  ASSERT_TRUE(core->store->exec("DELETE FROM keys").has_value());
  put_server_copy(3, text);
  auto trusted_epoch = [this] {
    auto trusted = load_policy_record(*core, kWs);
    return trusted ? std::optional(trusted->epoch) : std::nullopt;
  };
  struct Step {
    const char* what;
    std::function<void()> arrange;
    std::int64_t trusted;  // the trusted record's epoch after the step
  };
  const Step steps[] = {
      {"no half to check it with", [] {}, 2},
      {"nothing written since", [] {}, 2},
      {"the Admin's half arrives",
       [&] {
         const seal::SecretBytes half(
             std::vector<std::uint8_t>(signer.public_key.begin(), signer.public_key.end()));
         ASSERT_TRUE(save_key(*core, kWs, "", "signer", 1, half).has_value());
       },
       3},
      {"a copy signed by another pair",
       [&] {
         put_server_copy(
             4, text,
             seal::sign_message(stranger, seal::policy_message(kWs, 4, seal::as_bytes(text))), "-");
       },
       3},
      {"a copy that checks", [&] { put_server_copy(5, text); }, 5},
  };
  for (const auto& s : steps) {
    s.arrange();
    adopt_signed_policy(*core, kWs);
    EXPECT_EQ(trusted_epoch(), s.trusted) << s.what;
    EXPECT_EQ(policy_in_force(*core, kWs)->epoch, s.trusted) << s.what;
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
    auto r = block(publish_policy(core, cloud, kWs, doc, signer));
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    std::vector<std::int64_t> epochs;
    for (const auto& req : cloud->taken()) {
      EXPECT_EQ(req.method, "PUT");
      epochs.push_back((*req.body)["epoch"].get<std::int64_t>());
      // The mac is the master key's HMAC of the whole text (43
      // characters); the text ends in the Admin signature of the rest.
      const std::string text = (*req.body)["doc"].get<std::string>();
      EXPECT_EQ((*req.body)["mac"], seal::policy_signature(master.fixed<32>(), kWs, epochs.back(),
                                                           seal::as_bytes(text)));
      EXPECT_EQ((*req.body)["mac"].get<std::string>().size(), 43u);
      auto parts = split_policy_signature(text);
      ASSERT_TRUE(parts) << text;
      EXPECT_EQ(parts->first, policy_doc_text(doc));
      EXPECT_TRUE(seal::verify_message(
          signer.public_key, seal::policy_message(kWs, epochs.back(), seal::as_bytes(parts->first)),
          parts->second));
    }
    EXPECT_EQ(epochs, c.epochs) << c.what;
    auto trusted = load_policy_record(*core, kWs);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->epoch, c.ok ? c.epochs.back() : 6) << c.what;
    if (!c.ok) {
      EXPECT_EQ(r.error().code, "conflict");
    } else {
      // A published copy verifies on the next check.
      EXPECT_EQ(kind(check_signed_policy(*core, kWs, signer.public_key, doc)), "verified");
    }
  }
}

// An Admin's computer publishes a document that grants nothing new at the
// next epoch, but not over a newer copy on the server that merely does not
// check here: another Admin's computer may hold what this one cannot check.
TEST_F(SignedPolicy, NothingIsPublishedOverANewerCopyThatDoesNotCheckHere) {
  const std::string text = policy_doc_text(doc);
  const std::string bad_sig(86, 'A'), bad_mac(43, 'A');
  PolicyDoc earlier = doc;
  earlier.signs_safety = false;
  const std::string earlier_text = policy_doc_text(earlier);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::size_t puts;
  };
  const Case cases[] = {
      {"no copy", [] {}, 1},
      {"a newer copy that does not check", [&] { put_server_copy(5, text, bad_sig, bad_mac); }, 0},
      {"an older copy that does not check", [&] { put_server_copy(1, text, bad_sig, bad_mac); }, 1},
      // The earlier release's copy of the same roles and members checks by
      // its HMAC and leaves nothing to sign again.
      {"a newer copy in the earlier form, checking by its HMAC",
       [&] { put_server_copy(5, earlier_text, "-"); }, 0},
  };
  cloud->on("/v1/workspaces/w1/policy", [](const CloudRequest&) -> Result<Json> {
    return Json{{"ok", true}};
  });
  for (const auto& c : cases) {
    forget_policy();
    store_trusted_policy(*core, kWs, Trusted{2, doc});
    c.arrange();
    (void)cloud->taken();
    auto gate = block(require_verified_policy(core, Ctx{}, cloud, kWs));
    ASSERT_TRUE(gate) << c.what << ": " << gate.error();
    EXPECT_EQ(cloud->taken().size(), c.puts) << c.what;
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

  // A protection the signature does not cover is held for review, and the
  // signed one stays what the gate answers.
  PolicyDoc guarded = doc;
  guarded.envs["e1"] = EnvSafety{true, false, "schema"};
  store_trusted_policy(*core, kWs, Trusted{2, guarded});
  (void)kv_delete(*core->store, std::string("policysrv:") + kWs);
  gate = block(require_verified_policy(core, Ctx{}, cloud, kWs));
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_EQ(*gate, guarded);
  EXPECT_TRUE(cloud->taken().empty()) << "an unsigned protection change is never signed unseen";
  alerts = events_named("policy");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["payload"]["review"], true);
}

// The cloud's team document gives the member more than the policy this
// computer holds: what a copy someone else shared may be used for stays
// within the role of the policy in force, read from this computer alone.
TEST_F(SignedPolicy, SharedCopiesAreCappedByTheRoleInForceNotTheCloudsRecord) {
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

  enum class Keys { master, half, none };
  struct Case {
    const char* what;
    Keys keys;
    std::function<void()> arrange;
    Access e1, e2;  // the role in force's access
  };
  const Case cases[] = {
      {"trusted record", Keys::master,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, reading});
       },
       Access::read, Access::none},
      {"a newer signed copy an Admin published", Keys::master,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, reading});
         put_server_copy(3, policy_doc_text(writing));
       },
       Access::write, Access::none},
      {"a signed copy older than the trusted record", Keys::master,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{5, reading});
         put_server_copy(4, policy_doc_text(writing));
       },
       Access::read, Access::none},
      {"a copy whose signature does not check", Keys::master,
       [&] {
         store_trusted_policy(*core, kWs, Trusted{2, reading});
         put_server_copy(3, policy_doc_text(writing), std::string(86, 'A'), std::string(43, 'A'));
       },
       Access::read, Access::none},
      {"master key and nothing trusted", Keys::master, [] {}, Access::none, Access::none},
      {"a trusted record without this member", Keys::master,
       [&] {
         PolicyDoc without = reading;
         without.members.erase("m-bob");
         store_trusted_policy(*core, kWs, Trusted{2, without});
       },
       Access::none, Access::none},
      // A member's computer checks the copy under the Admin's half it holds.
      {"the Admin's half and a signed copy", Keys::half,
       [&] { put_server_copy(1, policy_doc_text(reading)); }, Access::read, Access::none},
      {"the Admin's half and an unsigned copy", Keys::half,
       [&] {
         put_server_copy(1, policy_doc_text(writing), std::string(86, 'A'), std::string(43, 'A'));
       },
       Access::none, Access::none},
      // Without any half nothing verifies here, and the cloud's document
      // counts for nothing: not its Admin flag, nor the role it describes.
      {"no half at all", Keys::none, [&] { put_server_copy(1, policy_doc_text(writing)); },
       Access::none, Access::none},
  };
  for (const auto& c : cases) {
    forget_policy();
    (void)core->store->exec("DELETE FROM keys");
    if (c.keys == Keys::master) {
      ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master).has_value());
    }
    if (c.keys == Keys::half) hold_only_the_public_half();
    c.arrange();
    const auto before = load_policy_record(*core, kWs);
    const TrustedRole trusted = trusted_role(*core, ws);  // through the team kind
    EXPECT_FALSE(trusted.builtin) << c.what;
    EXPECT_EQ(trusted.env("e1"), c.e1) << c.what;
    EXPECT_EQ(trusted.env("e2"), c.e2) << c.what;
    EXPECT_EQ(use_access(ws, trusted, shared), c.e1) << c.what;
    // Reading the role adopts and stores nothing.
    const auto after = load_policy_record(*core, kWs);
    EXPECT_EQ(before ? before->epoch : -1, after ? after->epoch : -1) << c.what;
  }

  // In the policy in force the member is an Admin: a built-in role writes.
  forget_policy();
  PolicyDoc admin = reading;
  admin.members["m-bob"] = "admin";
  store_trusted_policy(*core, kWs, Trusted{7, admin});
  EXPECT_TRUE(trusted_role(*core, ws).builtin);
  EXPECT_EQ(use_access(ws, trusted_role(*core, ws), shared), Access::write);
}

TEST_F(SignedPolicy, AMembersGateAnswersOnlyASignedPolicyAndKeepsTheNewestItSaw) {
  store_team(member_me(),
             {role("admin", {}, true, true), role("dev", {{"e1", Access::write}}, false, true)},
             {member("m-admin", "admin"), member("m-bob", "dev")});
  PolicyDoc signed_doc = doc;  // dev reads e1 and may not export
  auto gate = [&] { return block(require_verified_policy(core, Ctx{}, cloud, kWs)); };

  // Without the Admin's half nothing is verified, and the member's computer
  // is told it waits for an Admin rather than to confirm anything itself.
  ASSERT_TRUE(core->store->exec("DELETE FROM keys").has_value());
  put_server_copy(2, policy_doc_text(signed_doc));
  auto refused = gate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "policy_unverified");
  EXPECT_EQ(refused.error().message, policy_unverified(false).message);
  EXPECT_NE(refused.error().message, policy_unverified(true).message);

  // With it the signed policy is the answer, not the raised document, and
  // the difference is raised for review.
  hold_only_the_public_half();
  auto held = gate();
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, signed_doc);
  auto alerts = events_named("policy");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["payload"]["review"], true);
  ASSERT_TRUE(load_policy_record(*core, kWs));
  EXPECT_EQ(load_policy_record(*core, kWs)->epoch, 2);

  // An older copy the cloud hands back later is not taken.
  PolicyDoc older = signed_doc;
  older.members["m-bob"] = "admin";
  put_server_copy(1, policy_doc_text(older));
  held = gate();
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, signed_doc);
}

// What the cached workspace acts on: the policy in force, whatever the
// cloud's document says of this member, the roles, the settings and the
// environments' protection.
TEST_F(SignedPolicy, TheCachedWorkspaceIsHeldToThePolicyInForce) {
  // The cloud's word: Bob is an Admin, his role exports, the audit is off,
  // Dev is wide open, and a new environment nobody signed appeared.
  store_team(Me{"m-bob", "admin", "b@example.com", "u-b", true},
             {role("admin", {}, true, true), role("dev", {{"e1", Access::write}}, false, true)},
             {member("m-admin", "admin"), member("m-bob", "admin")},
             {{"e9", "Shadow", false, false, "full", 5, 0}});
  PolicyDoc signed_doc = doc;  // bob: dev, reading e1, no export
  signed_doc.settings.audit = true;
  signed_doc.settings.max_rows = 50;
  signed_doc.envs["e1"] = EnvSafety{true, true, "schema"};
  hold_only_the_public_half();
  put_server_copy(4, policy_doc_text(signed_doc));
  forget_workspace(core->spaces, kWs);

  const Ctx in_team = Ctx{}.in_workspace(kWs);
  Workspace held = workspace_copy(core, in_team);
  EXPECT_FALSE(held.me.is_admin);
  EXPECT_EQ(held.me.role_id, "dev");
  const Json view = workspace_kind_view(held);
  EXPECT_EQ(view["isAdmin"], false);
  EXPECT_EQ(view["canExport"], false);
  EXPECT_EQ(view["auditOn"], true);
  EXPECT_EQ(held.settings, signed_doc.settings);
  EXPECT_EQ(env_access(held, "e1"), Access::read);
  ASSERT_TRUE(find_env(held.envs, "e1"));
  EXPECT_EQ(env_safety_of(*find_env(held.envs, "e1")), (EnvSafety{true, true, "schema"}));
  ASSERT_TRUE(find_env(held.envs, "e9"));
  EXPECT_EQ(env_safety_of(*find_env(held.envs, "e9")), unsigned_env_safety());
  EXPECT_FALSE(require_team_admin(held));

  // The stored rows keep the cloud's word, which the review compares.
  EXPECT_EQ(document_policy(*core, kWs)->members.at("m-bob"), "admin");
  auto review = team_policy(core, in_team);
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ((*review)["state"], "review") << to_text(*review);
  ASSERT_EQ((*review)["changes"].size(), 1u);
  EXPECT_EQ((*review)["changes"][0]["admin"], true);
  Json settings_seen = Json::array();
  for (const auto& c : (*review)["safety"]) settings_seen.push_back(c["setting"]);
  EXPECT_EQ(settings_seen, (Json{"audit", "maxRows", "protected", "requireTls", "aiPolicy",
                                 "protected", "requireTls", "aiPolicy"}))
      << to_text(*review);

  // Without any half held, nothing is in force: no Admin right, no role.
  ASSERT_TRUE(core->store->exec("DELETE FROM keys").has_value());
  forget_workspace(core->spaces, kWs);
  held = workspace_copy(core, in_team);
  EXPECT_FALSE(held.me.is_admin);
  EXPECT_EQ(env_access(held, "e1"), Access::none);
  EXPECT_EQ(workspace_kind_view(held)["canExport"], false);
  EXPECT_EQ((*team_policy(core, in_team))["state"], "unverified");
}

}  // namespace
}  // namespace rz
