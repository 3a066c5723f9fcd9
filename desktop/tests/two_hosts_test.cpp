// Two computers of one member kept in step through the maker's cloud: a
// connection added on one windowless host reaches the other at its next
// sync, sealed secrets included, and a change made there comes back.
#include "desktop/tests/two_hosts.h"

#include <gtest/gtest.h>

#include "core/team/grants.h"
#include "core/team/policy.h"
#include "core/workspace/store.h"
#include "seal/secret_bytes.h"

namespace rz {
namespace {

using testing::HostComputer;
using testing::HostProcess;
using testing::maker_site_call;
using testing::result_of;

constexpr const char* kWs = "w-two";

class TwoHostsInStep : public testing::TwoHosts {
 protected:
  void SetUp() override {
    TwoHosts::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Both computers hold the team and master keys and know each other's
    // device, as a confirmed pairing leaves them, and trust the team's roles
    // as Ann confirmed them.
    const auto team_key = seal::SecretBytes::random(32);
    const auto master_key = seal::SecretBytes::random(32);
    PolicyDoc confirmed;
    confirmed.roles["admin"] = PolicyRole{true, true, {}};
    confirmed.members["m-ann"] = "admin";
    confirmed.envs["e1"] = EnvSafety{false, false, "full"};
    for (auto [self, other] : {std::pair{&laptop, &desktop}, std::pair{&desktop, &laptop}}) {
      with_core(*self, [&](const CorePtr& core) {
        ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, team_key));
        ASSERT_TRUE(save_key(*core, kWs, "", "master", 1, master_key));
        mark_device_verified(*core, kWs, "m-ann", other->public_key);
        store_trusted_policy(*core, kWs, Trusted{0, confirmed});
      });
    }
    maker_site_call("/_peer/workspaces", Json::array({{{"id", kWs},
                                                       {"name", "Ops"},
                                                       {"isAdmin", true},
                                                       {"roleId", "admin"},
                                                       {"memberId", "m-ann"},
                                                       {"role", "Admin"}}}));
    Json devices = Json::array();
    for (const HostComputer* c : {&laptop, &desktop})
      devices.push_back(Json{{"id", c->device_id}, {"publicKey", c->public_key}});
    maker_site_call(
        "/_peer_team/workspace",
        Json{{"id", kWs},
             {"version", 1},
             {"workspace", {{"name", "Ops"}}},
             {"roles", Json::array({{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}}})},
             {"members", Json::array({{{"id", "m-ann"},
                                       {"userId", "u-ann"},
                                       {"email", "ann@example.com"},
                                       {"roleId", "admin"},
                                       {"status", "active"},
                                       {"devices", devices}}})},
             {"envs", Json::array({{{"id", "e1"}, {"name", "Dev"}}})},
             {"objects", Json::array()}});
    for (HostComputer* c : {&laptop, &desktop}) {
      start(*c);
      result_of((*c)->call("ws.list"));
      result_of((*c)->call("ws.switch", Json{{"id", kWs}}));
    }
  }

  static Json form(const std::string& id, const std::string& name, const std::string& password) {
    Json conn{{"envId", "e1"},         {"name", name},        {"kind", "postgres"},
              {"host", "db.internal"}, {"port", 5432},        {"database", "orders"},
              {"readUser", "app"},     {"writeUser", "admin"}};
    if (!id.empty()) conn["id"] = id;
    return Json{{"conn", conn},
                {"secrets", {{"readPassword", password}, {"writePassword", password + "-w"}}}};
  }
};

TEST_F(TwoHostsInStep, AConnectionAndItsSecretsReachTheOtherComputerAndBack) {
  // Added on the laptop: the cloud holds it, with its keys sealed to both
  // devices.
  Json saved = result_of(laptop->call("conn.save", form("", "orders", "s3cret")));
  const std::string id = saved.value("id", std::string());
  ASSERT_FALSE(id.empty()) << to_text(saved);
  auto peer = parse_json(maker_site_call(std::string("/_peer_team/workspace?id=") + kWs));
  ASSERT_TRUE(peer);
  std::set<std::string> granted;
  for (const auto& g : (*peer)["grants"])
    if (g.value("objectId", "") == id)
      granted.insert(g.value("deviceId", "") + "/" + g.value("slot", ""));
  EXPECT_EQ(granted,
            (std::set<std::string>{laptop.device_id + "/read", laptop.device_id + "/write",
                                   desktop.device_id + "/read", desktop.device_id + "/write"}));

  // The desktop has not synced yet; after its sync it lists the connection
  // and opens both sealed parts with the keys granted to it.
  EXPECT_TRUE(connections(*desktop).empty());
  EXPECT_EQ(result_of(desktop->call("sync.now"))["changed"], true);
  auto listed = connections(*desktop);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["name"], "orders");
  EXPECT_EQ(listed[0]["host"], "db.internal");
  auto [read, write] = opened_parts(desktop, kWs, id);
  EXPECT_EQ(read.value("readPassword", ""), "s3cret") << to_text(read);
  EXPECT_EQ(write.value("writePassword", ""), "s3cret-w") << to_text(write);

  // Changed on the desktop (the same member owns it there): the laptop
  // takes the change, its secret too.
  result_of(desktop->call("ws.switch", Json{{"id", kWs}}));
  result_of(desktop->call("conn.save", form(id, "orders-2", "n3w")));
  EXPECT_EQ(result_of(laptop->call("sync.now"))["changed"], true);
  listed = connections(*laptop);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "orders-2");
  auto [read2, write2] = opened_parts(laptop, kWs, id);
  EXPECT_EQ(read2.value("readPassword", ""), "n3w") << to_text(read2);

  // A save based on a version the cloud has moved past is refused, and the
  // laptop, reloaded, shows the cloud's copy.
  result_of(laptop->call("ws.switch", Json{{"id", kWs}}));
  result_of(desktop->call("conn.save", form(id, "orders-3", "n3w")));
  Json stale = laptop->call("conn.save", form(id, "orders-stale", "x"));
  EXPECT_EQ(stale["error"]["code"], "conflict") << to_text(stale);
  listed = connections(*laptop);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "orders-3");
}

TEST_F(TwoHostsInStep, EnvironmentsAndRemovalsReachTheOtherComputer) {
  auto env_names = [](HostProcess& host) {
    std::vector<std::string> out;
    const Json tree = result_of(host.call("tree.get"));
    for (const auto& e : tree["envs"]) out.push_back(e["name"]);
    return out;
  };
  // An environment made and renamed on the laptop, each write against the
  // cloud's version of it.
  Json made = result_of(laptop->call("env.save", Json{{"env", {{"name", "Prod"}}}}));
  const std::string env_id = made.value("id", std::string());
  ASSERT_FALSE(env_id.empty()) << to_text(made);
  result_of(laptop->call("env.save", Json{{"env", {{"id", env_id}, {"name", "Production"}}}}));
  result_of(desktop->call("sync.now"));
  EXPECT_EQ(env_names(*desktop), (std::vector<std::string>{"Dev", "Production"}));

  // A connection the desktop removes goes from the laptop at its sync.
  Json saved = result_of(laptop->call("conn.save", form("", "orders", "s3cret")));
  result_of(desktop->call("sync.now"));
  ASSERT_EQ(connections(*desktop).size(), 1u);
  result_of(desktop->call("conn.delete", Json{{"id", saved["id"]}}));
  result_of(laptop->call("sync.now"));
  EXPECT_TRUE(connections(*laptop).empty());

  // The environment removed on the desktop, which the cloud let go.
  result_of(desktop->call("env.delete", Json{{"id", env_id}}));
  result_of(laptop->call("sync.now"));
  EXPECT_EQ(env_names(*laptop), (std::vector<std::string>{"Dev"}));
  // A removal at a version the cloud has moved past is refused, and the
  // laptop, reloaded, shows the other side's change.
  result_of(desktop->call("env.save", Json{{"env", {{"id", "e1"}, {"name", "Dev 2"}}}}));
  Json stale = laptop->call("env.delete", Json{{"id", "e1"}});
  EXPECT_EQ(stale["error"]["code"], "conflict") << to_text(stale);
  EXPECT_EQ(env_names(*laptop), (std::vector<std::string>{"Dev 2"}));
}

}  // namespace
}  // namespace rz
