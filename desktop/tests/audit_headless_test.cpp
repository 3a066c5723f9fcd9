// The team's audit log through the windowless host, as a real process
// against the maker-site peer: listed with a filter, exported to a path and
// inline, and refused for a share in the personal workspace; and the trail
// two members' runs on the PostgreSQL server of scripts/peers leave, read
// back as its seals tell it after the cloud dropped, reordered and rewrote
// records; and a member's records written as another member's, which the
// Admin's listing marks whatever the cloud's copy says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "core/entry/boot.h"
#include "core/records/history.h"
#include "core/share/audit.h"
#include "core/team/device.h"
#include "core/team/keys.h"
#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/member_session.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "seal/base64.h"
#include "seal/key_grant.h"
#include "seal/random.h"
#include "seal/signer.h"
#include "seal/sym.h"
#include "tests/support/doubles.h"
#include "tests/support/eventually.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using testing::browser_on_path;
using testing::cloud_request;
using testing::Computer;
using testing::FreshHosts;
using testing::headless_args;
using testing::HostProcess;
using testing::maker_site;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::session_of;
using testing::TempDir;

TEST(AuditHeadless, ListsAndExportsTheTeamsAuditLog) {
  if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
  maker_site_call("/_peer/reset", Json::object());
  maker_site_call("/_peer/signin", Json{{"mode", "normal"},
                                        {"token", "acct-h"},
                                        {"sub", "u-h"},
                                        {"user", {{"name", "Hu"}, {"email", "hu@example.com"}}}});
  TempDir dir, bin;
  HostProcess host(headless_args(dir.path() / "data"),
                   {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SITE=" + maker_site().base(),
                    "ROZUZOVER_CLOUD=" + maker_site().base(), browser_on_path(bin)});
  host.call("app.locale", Json{{"lang", "en"}});

  // The personal workspace: an empty log and no share.
  Json empty = result_of(host.call("team.audit"));
  EXPECT_EQ(to_text(empty), R"({"records":[],"more":false})");

  ASSERT_EQ(result_of(host.call("account.signIn"))["signedIn"], true);
  // A team this computer made, so that it is its Admin.
  Json made = result_of(host.call("ws.createTeam", Json{{"name", "Ops"}}));
  const std::string ws = made["workspace"].value("id", "");
  ASSERT_FALSE(ws.empty()) << to_text(made);
  // Records sealed with a team key this computer never received.
  Json records = Json::parse(R"({"records": [
      {"id": "r1", "at": "2026-12-01T10:00:01+00:00", "memberEmail": "hu@example.com",
       "envId": "e1", "envName": "Prod", "connName": "orders", "source": "mcp",
       "result": "rejected", "reason": null, "rows": null, "kind": "write",
       "stmtSealed": "AQ", "teamEpoch": 7},
      {"id": "r2", "at": "2026-12-01T10:00:02+00:00", "memberEmail": "hu@example.com",
       "envId": "e1", "envName": "Prod", "connName": "=cmd|x", "source": "ui",
       "result": "ok", "reason": null, "rows": 4, "kind": "read",
       "stmtSealed": "AQ", "teamEpoch": 7}]})");
  records["id"] = ws;
  maker_site_call("/_peer_team/audit", records);

  Json listed = result_of(host.call("team.audit", Json{{"filter", {{"source", "mcp"}}}}));
  ASSERT_EQ(listed["records"].size(), 1u) << to_text(listed);
  EXPECT_EQ(listed["records"][0]["id"], "r1");
  EXPECT_EQ(listed["records"][0]["statement"],
            "(this device doesn't hold that team key — can't decrypt)");

  const auto path = dir.path() / "audit.csv";
  Json exported = result_of(host.call("team.audit.export", Json{{"path", path.string()}}));
  EXPECT_EQ(exported["rows"], 2);
  EXPECT_EQ(exported["truncated"], false);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The connection name a spreadsheet would run as a formula is disarmed.
  EXPECT_NE(text.str().find(",'=cmd|x,"), std::string::npos) << text.str();

  Json inline_file = result_of(host.call("team.audit.export", Json{{"inline", true}}));
  EXPECT_EQ(inline_file["rows"], 2);
  auto bytes = seal::decode_base64_std(inline_file["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text.str());

  Json missing = host.call("conn.shareInfo", Json{{"id", "c-none"}});
  EXPECT_EQ(missing["error"]["code"], "not_found") << to_text(missing);
}

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};

std::string text_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class AuditTrailHeadless : public FreshHosts {
 protected:
  void SetUp() override {
    FreshHosts::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    RZ_LOAD_PEERS(peers);
  }

  // The records the cloud holds for the workspace, as it stored them.
  Json stored() const {
    return parse_json(maker_site_call("/_peer_team/audit?id=" + ws)).value_or(Json())["records"];
  }
  // Waits for the computers' uploads to bring the cloud's log to `n`.
  bool wait_stored(std::size_t n) const {
    return rz::testing::eventually([&] { return stored().size() >= n; }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(250));
  }
  void run(Computer& c, const std::string& stmt) {
    result_of(c->call("run", Json{{"connId", conn}, {"stmt", stmt}}));
  }

  // Ann makes the team with the audit on and a connection in Prod on the
  // PostgreSQL server, which she shares with Bob for reading; answers Bob's
  // member id.
  std::string audited_team(Computer& ann, Computer& bob) {
    result_of(ann->call("app.locale", Json{{"lang", "en"}}));
    sign_in(ann);
    sign_in(bob);
    ws = create_team(ann, "Ops").id;
    switch_to(ann, ws);
    env = result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    conn = result_of(
               ann->call("conn.save", testing::peer_conn_save(*peers, "postgres", env, "orders")))
               .value("id", "");
    EXPECT_FALSE(conn.empty());
    result_of(ann->call("team.settings.save", Json{{"settings", {{"audit", true}}}}));
    const std::string role = make_role(ann, "Dev", Json{{env, "read"}});
    confirm_policy(ann);
    const std::string bob_id = invite(ann, bob, ws, role);
    switch_to(ann, ws);
    result_of(ann->call("conn.share", Json{{"id", conn}, {"members", {{bob_id, "read"}}}}));
    switch_to(bob, ws);
    result_of(bob->call("sync.now"));
    return bob_id;
  }

  std::optional<testing::Peers> peers;
  std::string ws, env, conn;
};

// Ann (Admin) and Bob run statements on a connection Ann shares with Bob;
// Ann's host restarts in between. The cloud then drops one of Bob's
// records, moves Ann's first record to Bob, says another of hers failed
// and swaps two of her times. Ann's listing and export show what the seals
// say, each device's records in the order of their numbers, and the one
// record the log lost.
TEST_F(AuditTrailHeadless, TheSealsShowWhatTheCloudDroppedReorderedOrRewrote) {
  Computer& ann = computer(kAnn);
  Computer& bob = computer(kBob);
  result_of(ann->call("app.locale", Json{{"lang", "en"}}));
  sign_in(ann);
  sign_in(bob);
  ws = create_team(ann, "Ops").id;
  switch_to(ann, ws);
  const std::string env =
      result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
  conn =
      result_of(ann->call("conn.save", testing::peer_conn_save(*peers, "postgres", env, "orders")))
          .value("id", "");
  ASSERT_FALSE(conn.empty());
  ASSERT_EQ(
      result_of(ann->call("team.settings.save", Json{{"settings", {{"audit", true}}}}))["audit"],
      true);
  const std::string role = make_role(ann, "Dev", Json{{env, "read"}});
  confirm_policy(ann);
  const std::string bob_id = invite(ann, bob, ws, role);
  switch_to(ann, ws);
  result_of(ann->call("conn.share", Json{{"id", conn}, {"members", {{bob_id, "read"}}}}));
  switch_to(bob, ws);
  result_of(bob->call("sync.now"));

  run(ann, "SELECT 1");
  run(ann, "SELECT 2");
  // The numbers live in the computer's store, not in the running program.
  restart(ann);
  switch_to(ann, ws);
  run(ann, "SELECT 3");
  for (const char* stmt : {"SELECT 11", "SELECT 12", "SELECT 13"}) run(bob, stmt);
  ASSERT_TRUE(wait_stored(6)) << to_text(stored());

  // Before the cloud touches anything: every record as the seal says, in
  // order, and nothing missing.
  Json honest = result_of(ann->call("team.audit"));
  ASSERT_EQ(honest["records"].size(), 6u) << to_text(honest);
  EXPECT_EQ(honest["missing"], Json::array());
  // Statements are kept with their values taken out, so the records are
  // told apart by their members and numbers.
  std::map<std::string, std::vector<std::int64_t>> numbers;  // by member e-mail
  std::map<std::string, std::string> device_of;
  for (const auto& r : honest["records"]) {
    EXPECT_EQ(r["differs"], Json::array()) << to_text(r);
    numbers[r.value("memberEmail", "")].push_back(r.value("seq", 0));
    device_of[r.value("memberEmail", "")] = r.value("deviceId", "");
  }
  EXPECT_EQ(numbers[kAnn.email], (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(numbers[kBob.email], (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_NE(device_of[kAnn.email], device_of[kBob.email]);

  // The cloud rewrites its log. Each stored record is found by its plain
  // e-mail and its place among that member's records, oldest first.
  Json records = stored();
  std::map<std::string, std::vector<std::size_t>> of;
  for (std::size_t i = 0; i < records.size(); ++i)
    of[records[i].value("memberEmail", "")].push_back(i);
  auto oldest_first = [&](const std::string& email) {
    auto& v = of[email];
    std::sort(v.begin(), v.end(), [&](std::size_t a, std::size_t b) {
      return records[a].value("at", "") < records[b].value("at", "");
    });
    return v;
  };
  const auto anns = oldest_first(kAnn.email), bobs = oldest_first(kBob.email);
  ASSERT_EQ(anns.size(), 3u);
  ASSERT_EQ(bobs.size(), 3u);
  std::swap(records[anns[0]]["at"], records[anns[2]]["at"]);
  records[anns[0]]["memberEmail"] = kBob.email;
  records[anns[1]]["result"] = "error";
  records[anns[1]]["rows"] = nullptr;
  const std::string dropped = records[bobs[1]].value("id", "");
  Json kept = Json::array();
  for (const auto& r : records)
    if (r.value("id", "") != dropped) kept.push_back(r);
  maker_site_call("/_peer_team/audit", Json{{"id", ws}, {"records", kept}, {"replace", true}});

  Json listed = result_of(ann->call("team.audit"));
  const Json& rows = listed["records"];
  ASSERT_EQ(rows.size(), 5u) << to_text(listed);
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (const auto& r : rows) {
    order.emplace_back(r.value("memberEmail", ""), r.value("seq", 0));
    EXPECT_EQ(r["result"], "ok") << to_text(r);
    EXPECT_EQ(r["rows"], 1) << to_text(r);
    const std::int64_t seq = r.value("seq", 0);
    std::set<std::string> differs;
    for (const auto& d : r["differs"]) differs.insert(d.get<std::string>());
    if (r["memberEmail"] == kAnn.email && seq == 1) {
      EXPECT_EQ(differs, (std::set<std::string>{"at", "memberEmail"})) << to_text(r);
    } else if (r["memberEmail"] == kAnn.email && seq == 2) {
      EXPECT_EQ(differs, (std::set<std::string>{"result", "rows"})) << to_text(r);
    } else if (r["memberEmail"] == kAnn.email && seq == 3) {
      EXPECT_EQ(differs, (std::set<std::string>{"at"})) << to_text(r);
    } else {
      EXPECT_TRUE(differs.empty()) << to_text(r);
    }
  }
  // Each member's records in the order of their numbers, Bob's second gone.
  std::map<std::string, std::vector<std::int64_t>> seen;
  for (const auto& [email, seq] : order) seen[email].push_back(seq);
  EXPECT_EQ(seen[kAnn.email], (std::vector<std::int64_t>{3, 2, 1})) << to_text(listed);
  EXPECT_EQ(seen[kBob.email], (std::vector<std::int64_t>{3, 1})) << to_text(listed);
  EXPECT_EQ(listed["missing"], Json::array({{{"deviceId", device_of[kBob.email]},
                                             {"memberId", bob_id},
                                             {"memberEmail", kBob.email},
                                             {"first", 2},
                                             {"last", 2}}}))
      << to_text(listed);
  // A filter that leaves records out by design cannot tell a lost one.
  EXPECT_TRUE(result_of(ann->call("team.audit", Json{{"filter", {{"kind", "read"}}}}))["missing"]
                  .is_null());

  // The export: the same rows and, where Bob's second record would stand,
  // a row saying it is missing.
  const auto path = ann.dir.path() / "audit.csv";
  Json exported = result_of(ann->call("team.audit.export", Json{{"path", path.string()}}));
  EXPECT_EQ(exported["rows"], 5);
  EXPECT_EQ(exported["missing"], 1);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);  // the header, five records, one gap
  const std::string gap =
      ",bob@example.com,,,,missing,,,,(missing from the log: record 2 of device " +
      device_of[kBob.email] + "),,";
  std::size_t gap_at = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == gap) {
      gap_at = i;
    } else {
      EXPECT_NE(lines[i].find(",ok,,1,read,SELECT ?,,"), std::string::npos) << lines[i];
    }
  }
  std::size_t bob_older = 0;  // the listing's place of Bob's first record
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] == std::pair<std::string, std::int64_t>{kBob.email, 1}) bob_older = i;
  // The file holds the listing's rows, with the gap row just before Bob's
  // record made before the lost one.
  EXPECT_EQ(gap_at, bob_older + 1) << text_of(lines);
  auto members = [&](const std::string& email) {
    return std::count_if(lines.begin() + 1, lines.end(), [&](const std::string& l) {
      return l.find("," + email + ",") != std::string::npos;
    });
  };
  EXPECT_EQ(members(kAnn.email), 3) << text_of(lines);
  EXPECT_EQ(members(kBob.email), 3) << text_of(lines);  // two records and the gap
}

// Ann (Admin) and Bob each run a statement on a connection Ann shares with
// Bob. Bob then writes records with only what his own computer holds (the
// team key, his device's keys and his session) and posts them with his
// session: three that say they are Ann's next, one signed on his device
// under Ann's device id with his own signing key and his word for it to
// Ann's device, one naming his own device, one unsigned as records were
// before they were signed although her device signed an earlier one; and
// one of his own in the first form records had, with no facts sealed. The
// cloud helps: its plain copies say what the seals say. Ann's listing shows
// the genuine records as signed, the three made as hers as not, and the
// first form as unsigned.
TEST_F(AuditTrailHeadless, ARecordWrittenAsAnotherMembersIsMarked) {
  Computer& ann = computer(kAnn);
  Computer& bob = computer(kBob);
  const std::string bob_id = audited_team(ann, bob);
  if (HasFatalFailure()) return;
  run(ann, "SELECT 1");
  run(bob, "SELECT 11");
  ASSERT_TRUE(wait_stored(2)) << to_text(stored());

  Json honest = result_of(ann->call("team.audit"));
  ASSERT_EQ(honest["records"].size(), 2u) << to_text(honest);
  std::string ann_id, ann_device;
  for (const auto& r : honest["records"]) {
    EXPECT_EQ(r["signature"], "valid") << to_text(r);
    if (r["memberEmail"] == kAnn.email) {
      ann_id = r.value("memberId", "");
      ann_device = r.value("deviceId", "");
    }
  }
  ASSERT_FALSE(ann_device.empty()) << to_text(honest);

  // Bob's own computer, stopped: what he holds.
  stop(bob);
  Runtime runtime{2, 2};
  auto opened =
      open_core(bob.data(), file_vault_boot(runtime, std::make_shared<testing::NullHost>()));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const CorePtr core = *opened;
  const auto epoch = latest_key_epoch(*core, ws, "", kSlotTeam);
  ASSERT_TRUE(epoch);
  const auto team_key = load_key(*core, ws, "", kSlotTeam, *epoch);
  const auto bob_device = device_id(*core);
  const auto bob_keys = load_or_create_device_key(*core);
  const auto bob_signer = load_or_create_device_signer(*core);
  ASSERT_TRUE(team_key && bob_device && bob_keys && bob_signer);
  std::array<std::uint8_t, 32> ann_public{};
  {
    const std::string text = testing::listed_devices(ws, ann_id)[ann_device];
    auto pk = seal::decode_base64_std(text);
    ASSERT_TRUE(pk && pk->size() == 32) << text;
    std::copy(pk->begin(), pk->end(), ann_public.begin());
  }
  enum class Form { signed_as_anns_device, signed_on_own_device, unsigned_later, first };
  struct Forged {
    Form form;
    std::string member, device;
    const char* mark;
  };
  const Forged forged[] = {
      {Form::signed_as_anns_device, ann_id, ann_device, "invalid"},
      {Form::signed_on_own_device, ann_id, *bob_device, "invalid"},
      {Form::unsigned_later, ann_id, ann_device, "invalid"},
      {Form::first, bob_id, *bob_device, "unsigned"},
  };
  Json posted = Json::array();
  std::map<std::string, const char*> expected;  // record id -> mark
  for (const auto& f : forged) {
    const std::string id = seal::new_id();
    Json record{{"id", id},          {"at", history_time_text(std::chrono::system_clock::now())},
                {"envId", env},      {"envName", "Prod"},
                {"connId", conn},    {"connName", nullptr},
                {"source", "user"},  {"result", "ok"},
                {"reason", nullptr}, {"rows", 1},
                {"kind", "read"},    {"teamEpoch", *epoch}};
    const std::string email = f.member == ann_id ? kAnn.email : kBob.email;
    Json detail{
        {"s", "DELETE FROM orders"}, {"c", "orders"},        {"r", nullptr}, {"memberId", f.member},
        {"memberEmail", email},      {"deviceId", f.device}, {"seq", 2}};
    for (const char* fact : {"at", "envId", "envName", "source", "result", "rows", "kind"})
      detail[fact] = record[fact];
    std::string plain;
    if (f.form == Form::first) {
      plain = to_text(Json{{"s", "SELECT 12"}, {"c", "orders"}, {"r", nullptr}});
    } else if (f.form == Form::unsigned_later) {
      plain = to_text(detail);
    } else {
      detail["signingKey"] = seal::b64_encode_nopad(bob_signer->public_key);
      if (auto tag =
              seal::signing_key_tag(bob_keys->secret.fixed<32>(), bob_keys->public_key, ann_public,
                                    true, ws, f.member, f.device, bob_signer->public_key))
        detail["keyTags"] = Json{{ann_device, *tag}};
      plain = to_text(detail);
      const std::string sig = seal::sign_message(
          *bob_signer, seal::audit_signature_message(ws, id, seal::as_bytes(plain)));
      plain.pop_back();
      plain += ",\"sig\":\"" + sig + "\"}";
    }
    record["stmtSealed"] = seal::b64_encode_nopad(seal::seal_sym(
        team_key->fixed<32>(), seal::as_bytes(plain), seal::as_bytes(audit_context(id))));
    posted.push_back(record);
    expected[id] = f.mark;
  }
  const testing::Answer answer = cloud_request("POST", "/v1/workspaces/" + ws + "/audit",
                                               session_of(kBob.sub), Json{{"records", posted}});
  ASSERT_EQ(answer.status, 200) << to_text(answer.body);
  // The cloud's copies say what the seals say.
  Json records = stored();
  for (auto& r : records)
    if (expected.contains(r.value("id", "")) &&
        expected[r.value("id", "")] == std::string("invalid"))
      r["memberEmail"] = kAnn.email;
  ASSERT_EQ(records.size(), 6u) << to_text(records);
  maker_site_call("/_peer_team/audit", Json{{"id", ws}, {"records", records}, {"replace", true}});

  Json listed = result_of(ann->call("team.audit"));
  ASSERT_EQ(listed["records"].size(), 6u) << to_text(listed);
  for (const auto& r : listed["records"]) {
    const std::string id = r.value("id", "");
    if (!expected.contains(id)) {
      EXPECT_EQ(r["signature"], "valid") << to_text(r);
      continue;
    }
    EXPECT_EQ(r["signature"], expected[id]) << to_text(r);
    if (r["signature"] == "invalid") {
      EXPECT_EQ(r["differs"], Json::array()) << to_text(r);
    }
  }
}

// Bob runs a statement while Ann has one computer; his record tells his
// signing key to that computer alone. Ann's listing there takes it, and the
// vouch her computer publishes at its next sync names it. Her second
// computer, paired after the record was written, then finds Bob's record
// signed by his device through that vouch.
TEST_F(AuditTrailHeadless, AnAdminsVouchNamesTheSigningKeyForHerOtherComputers) {
  Computer& ann = computer(kAnn);
  Computer& bob = computer(kBob);
  const std::string bob_id = audited_team(ann, bob);
  if (HasFatalFailure()) return;
  run(bob, "SELECT 11");
  ASSERT_TRUE(wait_stored(1)) << to_text(stored());
  Json first = result_of(ann->call("team.audit"));
  ASSERT_EQ(first["records"].size(), 1u) << to_text(first);
  EXPECT_EQ(first["records"][0]["signature"], "valid") << to_text(first);
  const std::string bob_device = first["records"][0].value("deviceId", "");
  result_of(ann->call("sync.now"));
  // The signed copy the cloud holds names Bob's device's signing key.
  const Json policy = testing::team_peer_model(ws)["workspace"]["workspace"]["policy"];
  const Json doc = parse_json(policy.value("doc", "{}")).value_or(Json::object());
  EXPECT_TRUE(doc["vouched"][bob_id][bob_device]["signingKey"].is_string()) << to_text(doc);

  Computer& second = computer(kAnn);
  sign_in(second);
  pair_own_computer(ann, second, ws);
  if (HasFatalFailure()) return;
  switch_to(second, ws);
  result_of(second->call("sync.now"));
  Json listed = result_of(second->call("team.audit"));
  ASSERT_EQ(listed["records"].size(), 1u) << to_text(listed);
  EXPECT_EQ(listed["records"][0]["signature"], "valid") << to_text(listed);
}

}  // namespace
}  // namespace rz
