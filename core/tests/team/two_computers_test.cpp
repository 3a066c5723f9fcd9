// Two computers of one member in step through the cloud peer: the new
// computer asks to be paired, both show the same code, a wrong code counts
// against the cap, the approving computer grants its keys, and the new one
// pulls them and opens the shared connection's sealed settings.
#include "core/tests/team/two_computers.h"

#include "core/runtime/kv.h"
#include "core/team/device.h"
#include "core/team/grants.h"
#include "core/team/key_grant.h"
#include "core/team/keys.h"
#include "core/team/pairing.h"
#include "core/team/sync.h"
#include "core/workspace/store.h"
#include "seal/base64.h"
#include "seal/primitives.h"
#include "seal/random.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::Computer;
using testing::maker_site_call;
using testing::TwoComputers;

constexpr const char* kWs = "w-team";

class TeamPeers : public TwoComputers {
 protected:
  void SetUp() override {
    TwoComputers::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    conn_key = seal::SecretBytes::random(32);
    team_key = seal::SecretBytes::random(32);
    const std::string text = to_text(Json{{"name", "orders"}, {"kind", "postgres"}});
    const std::string sealed = seal::b64_encode_nopad(
        seal::seal_sym(conn_key.fixed<32>(), seal::as_bytes(text),
                       seal::as_bytes(object_context("c1", "connection", "read"))));
    const std::string laptop_dev = *device_id(*laptop.core);
    Json model = {
        {"id", kWs},
        {"version", 3},
        {"workspace", {{"name", "Ops"}, {"teamId", "t1"}}},
        {"roles", Json::array({{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}}})},
        {"members",
         Json::array({{{"id", "m-ann"},
                       {"userId", "u-ann"},
                       {"email", "ann@example.com"},
                       {"roleId", "admin"},
                       {"status", "active"},
                       {"devices",
                        Json::array({{{"id", laptop_dev},
                                      {"publicKey", *device_public_key_b64(*laptop.core)}}})}}})},
        {"envs", Json::array({{{"id", "e1"}, {"name", "Prod"}}})},
        {"objects", Json::array({{{"id", "c1"},
                                  {"envId", "e1"},
                                  {"type", "connection"},
                                  {"epoch", 1},
                                  {"sealedRead", sealed},
                                  {"ownerId", "m-ann"}}})}};
    maker_site_call("/_peer_team/workspace", model);
    // The laptop already holds the team's keys.
    ASSERT_TRUE(save_key(*laptop.core, kWs, "c1", "read", 1, conn_key));
    ASSERT_TRUE(save_key(*laptop.core, kWs, "", "team", 1, team_key));
  }

  Result<bool> sync(Computer& c, bool full) {
    return block(sync_team_with(c.core, Ctx{}.in_workspace(kWs), c.cloud, full));
  }

  Json cloud_get(Computer& c, const std::string& path) {
    auto r = block(c.cloud->call("GET", path, std::nullopt));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(Json(nullptr));
  }
  void cloud_post(Computer& c, const std::string& path, Json body) {
    auto r = block(c.cloud->call("POST", path, std::move(body)));
    EXPECT_TRUE(r) << r.error();
  }

  // Both ends of the commit-and-reveal: the laptop's offer, the desktop's
  // key and nonce, and the code each computer shows.
  struct Shown {
    std::string pairing_id, on_laptop, on_desktop, desktop_key;
  };
  Shown pair_up() {
    Shown s;
    s.pairing_id =
        kv_get<std::string>(*desktop.core->store, std::string("devpair:") + kWs).value_or("");
    EXPECT_FALSE(s.pairing_id.empty());
    const std::string base = std::string("/v1/workspaces/") + kWs + "/pairings/" + s.pairing_id;

    const auto nonce = seal::random_bytes(32);
    EXPECT_TRUE(laptop.core->store->exec(
        "INSERT OR REPLACE INTO pairing_nonces (pairing_id, ws, nonce) VALUES (?, ?, ?)",
        {std::string_view(s.pairing_id), std::string_view(kWs),
         std::string_view(hex_lower(nonce))}));
    cloud_post(laptop, base + "/offer",
               Json{{"approverPublicKey", *device_public_key_b64(*laptop.core)},
                    {"commitment", hex_lower(seal::sha256(nonce))}});

    const Json listed = cloud_get(desktop, base);
    const auto own_nonce = seal::random_bytes(32);
    const Json offer = {{"approverPublicKey", listed["approverPublicKey"]},
                        {"commitment", listed["commitment"]},
                        {"deviceNonce", seal::b64_encode_nopad(own_nonce)}};
    // The desktop keeps the offer as its listing of invitations does.
    EXPECT_TRUE(kv_put_json(*desktop.core->store, pairing_offer_key(s.pairing_id), offer));
    s.desktop_key = *device_public_key_b64(*desktop.core);
    cloud_post(desktop, base + "/device",
               Json{{"devicePublicKey", s.desktop_key}, {"deviceNonce", offer["deviceNonce"]}});

    for (const auto& p : cloud_get(laptop, std::string("/v1/workspaces/") + kWs + "/pairings")) {
      if (p["id"] != s.pairing_id) continue;
      auto code = block(advance_pairing(laptop.core, laptop.cloud, kWs, p));
      EXPECT_TRUE(code);
      if (code) {
        s.on_laptop = code->first;
        EXPECT_EQ(code->second, s.desktop_key);
      }
    }
    const Json revealed = cloud_get(desktop, base);
    auto pair = load_or_create_device_key(*desktop.core);
    s.on_desktop =
        show_pairing_code(*desktop.core, s.pairing_id, *pair, revealed["nonce"].get<std::string>())
            .value_or("");
    return s;
  }

  seal::SecretBytes conn_key, team_key;
};

TEST_F(TeamPeers, APairingAndAKeyGrantBetweenTwoComputers) {
  ASSERT_TRUE(sync(laptop, true));
  // The desktop holds no team key: its sync asks to be paired, and it
  // cannot open the connection yet.
  auto first = sync(desktop, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(load_workspace(*desktop.core, kWs)->objects.at(0).read);

  const Shown shown = pair_up();
  ASSERT_EQ(shown.on_laptop.size(), 4u);
  EXPECT_EQ(shown.on_desktop, shown.on_laptop);

  // A mistyped code counts; the right one passes.
  const std::string wrong = shown.on_laptop == "1111" ? "2222" : "1111";
  auto mistyped = check_pairing_code(*laptop.core, shown.pairing_id, wrong, shown.on_laptop);
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().code, "bad_request");
  ASSERT_TRUE(check_pairing_code(*laptop.core, shown.pairing_id, shown.on_laptop, shown.on_laptop));

  // The laptop verifies the device and seals its keys to it.
  mark_device_verified(*laptop.core, kWs, "m-ann", shown.desktop_key);
  const std::string desktop_dev = *device_id(*desktop.core);
  auto grants = grant_keys_to_device(laptop.core, kWs, desktop_dev, shown.desktop_key);
  ASSERT_TRUE(grants) << grants.error();
  ASSERT_EQ(grants->size(), 1u);  // the laptop holds only the read key
  grants->push_back(*seal_key_grant(*laptop.core, kWs, "", "team", 1, desktop_dev,
                                    shown.desktop_key, team_key.fixed<32>()));
  Json body = {{"grants", *grants}};
  ASSERT_TRUE(block(
      laptop.cloud->call("POST", std::string("/v1/workspaces/") + kWs + "/keys", std::move(body))));
  clear_pairing(*laptop.core, shown.pairing_id);

  // The desktop's next sync pulls both keys and opens the connection.
  auto next = sync(desktop, false);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(*next);
  EXPECT_TRUE(load_key(*desktop.core, kWs, "", "team", 1));
  // The pairing is over: its approver is trusted for nothing more.
  EXPECT_FALSE(kv_get<std::string>(*desktop.core->store, std::string("devpair:") + kWs));
  EXPECT_FALSE(kv_get<Json>(*desktop.core->store, pairing_offer_key(shown.pairing_id)));
  auto ws = load_workspace(*desktop.core, kWs);
  ASSERT_TRUE(ws && ws->objects.at(0).read);
  EXPECT_EQ((*ws->objects.at(0).read)["name"], "orders");

  // A change on the cloud reaches both computers.
  maker_site_call(
      "/_peer_team/edit",
      Json{{"id", kWs}, {"set", {{"workspace", {{"name", "Ops 2"}, {"teamId", "t1"}}}}}});
  ASSERT_TRUE(sync(laptop, false));
  ASSERT_TRUE(sync(desktop, false));
  EXPECT_EQ(load_workspace(*laptop.core, kWs)->name, "Ops 2");
  EXPECT_EQ(load_workspace(*desktop.core, kWs)->name, "Ops 2");
}

TEST_F(TeamPeers, DevicesRegisterWithTheirOwnIdAndKey) {
  ASSERT_TRUE(block(register_device(laptop.core, laptop.cloud)));
  ASSERT_TRUE(block(register_device(desktop.core, desktop.cloud)));
  auto log = parse_json(maker_site_call("/_peer/log?path=/v1/devices"));
  ASSERT_TRUE(log);
  const auto& entries = (*log)["log"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["json"]["id"], *device_id(*laptop.core));
  EXPECT_EQ(entries[0]["json"]["publicKey"], *device_public_key_b64(*laptop.core));
  EXPECT_NE(entries[0]["json"]["publicKey"], entries[1]["json"]["publicKey"]);
  EXPECT_TRUE(entries[1]["json"]["label"].get<std::string>().ends_with(" \u00b7 windows"));
}

TEST_F(TeamPeers, WrongCodesUseUpThePairing) {
  ASSERT_TRUE(sync(laptop, true));
  ASSERT_TRUE(sync(desktop, true));
  const Shown shown = pair_up();
  ASSERT_EQ(shown.on_desktop, shown.on_laptop);
  const std::string wrong = shown.on_laptop == "1111" ? "2222" : "1111";
  for (int i = 1; i <= kPairingAttempts; ++i) {
    auto r = check_pairing_code(*laptop.core, shown.pairing_id, wrong, shown.on_laptop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, i < kPairingAttempts ? "bad_request" : "forbidden") << i;
  }
  EXPECT_FALSE(
      check_pairing_code(*laptop.core, shown.pairing_id, shown.on_laptop, shown.on_laptop));
  // The laptop no longer shows a code for it.
  for (const auto& p : cloud_get(laptop, std::string("/v1/workspaces/") + kWs + "/pairings"))
    EXPECT_FALSE(block(advance_pairing(laptop.core, laptop.cloud, kWs, p)));
}

TEST_F(TeamPeers, ForbiddenAndNotFoundWithAndWithoutTheCloudsCode) {
  struct Case {
    const char* what;
    int status;
    const char* error;
    bool removed;
  };
  const Case cases[] = {
      {"403 without the cloud's code", 403, "failing", false},
      {"404 without the cloud's code", 404, "failing", false},
      // The cloud's own code, while its workspace list still names the
      // workspace: a refusal in passing, not a removal.
      {"403 forbidden, still listed", 403, "forbidden", false},
      {"404 not_found, still listed", 404, "not_found", false},
  };
  const std::string path = std::string("/v1/workspaces/") + kWs + "/sync";
  for (const auto& c : cases) {
    maker_site_call("/_peer/fail", Json{{"status", 0}});
    ASSERT_TRUE(sync(laptop, true)) << c.what;
    maker_site_call("/_peer/fail", Json{{"path", path}, {"status", c.status}, {"error", c.error}});
    auto r = sync(laptop, false);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(load_workspace(*laptop.core, kWs).has_value(), !c.removed) << c.what;
  }
  maker_site_call("/_peer/fail", Json{{"status", 0}});
  // A real removal: the cloud no longer lists the member.
  ASSERT_TRUE(sync(desktop, true));
  maker_site_call("/_peer_team/edit", Json{{"id", kWs}, {"set", {{"members", Json::array()}}}});
  auto gone = sync(desktop, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "forbidden");
  EXPECT_FALSE(load_workspace(*desktop.core, kWs));
}

}  // namespace
}  // namespace rz
