// Pairing codes: both computers agree on the four digits, the approving
// side binds the new device's key and nonce as first seen and reveals its
// nonce once, the new device checks the commitment, and typed codes meet a
// local cap on attempts.
#include "core/team/pairing.h"

#include <gtest/gtest.h>

#include "core/runtime/kv.h"
#include "core/team/device.h"
#include "core/tests/team/team_fixture.h"
#include "seal/base64.h"
#include "seal/primitives.h"
#include "seal/random.h"

namespace rz {
namespace {

using testing::CloudRequest;
using testing::TeamFixture;

class Pairing : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    store_team(admin_me());
    nonce = seal::random_bytes(32);
    ASSERT_TRUE(core->store->exec(
        "INSERT OR REPLACE INTO pairing_nonces (pairing_id, ws, nonce) VALUES (?, ?, ?)",
        {std::string_view("p/1"), std::string_view(kWs), std::string_view(hex_lower(nonce))}));
    cloud->on("/v1/workspaces/w1/pairings/", [this](const CloudRequest& r) -> Result<Json> {
      if (reveal_fails) return fail(testing::cloud_error(ErrorCode::network));
      revealed = r.body->at("nonce").get<std::string>();
      return Json::object();
    });
    device_nonce = seal::random_bytes(32);
  }

  Json listing(bool nonce_revealed = false) {
    return Json{{"id", "p/1"},
                {"devicePublicKey", seal::b64_encode_nopad(device.public_key)},
                {"deviceNonce", seal::b64_encode_nopad(device_nonce)},
                {"nonceRevealed", nonce_revealed}};
  }

  std::optional<std::pair<std::string, std::string>> advance(Json p) {
    return block(advance_pairing(core, cloud, kWs, std::move(p)));
  }

  Json offer() {
    const auto digest = seal::sha256(nonce);
    return Json{{"approverPublicKey", *device_public_key_b64(*core)},
                {"commitment", hex_lower(digest)},
                {"deviceNonce", seal::b64_encode_nopad(device_nonce)}};
  }

  std::vector<std::uint8_t> nonce, device_nonce;
  seal::DeviceKeyPair device = seal::new_device_key_pair();
  std::optional<std::string> revealed;
  bool reveal_fails = false;
};

TEST_F(Pairing, BothComputersShowTheSameCode) {
  auto shown = advance(listing());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first.size(), 4u);
  EXPECT_EQ(shown->second, seal::b64_encode_nopad(device.public_key));
  ASSERT_TRUE(revealed);
  EXPECT_EQ(*seal::b64url_decode_nopad(*revealed), nonce);
  auto requests = cloud->taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/workspaces/w1/pairings/p%2F1/reveal");

  // The new device computes the same digits from the revealed nonce.
  EXPECT_EQ(read_pairing_offer("p/1", device, offer(), *revealed), shown->first);

  // Listed as revealed later: the same code, no second reveal.
  EXPECT_EQ(advance(listing(true)), shown);
  EXPECT_TRUE(cloud->taken().empty());
}

TEST_F(Pairing, BindingAndRevealAsTable) {
  auto other_key = seal::b64_encode_nopad(seal::new_device_key_pair().public_key);
  // Nothing posted yet: no code and no binding.
  Json early = Json{{"id", "p/1"}, {"nonceRevealed", false}};
  EXPECT_FALSE(advance(early));
  EXPECT_FALSE(kv_get<Json>(*core->store, "pairbind:p/1"));

  // Revealed already but never bound here: no code and no request.
  EXPECT_FALSE(advance(listing(true)));
  EXPECT_TRUE(cloud->taken().empty());

  // A failed reveal gives no code this time and is sent again next time.
  reveal_fails = true;
  EXPECT_FALSE(advance(listing()));
  reveal_fails = false;
  auto shown = advance(listing());
  ASSERT_TRUE(shown);
  EXPECT_EQ(cloud->taken().size(), 2u);

  // After the binding, another key or nonce makes the code disappear; the
  // bound values bring it back.
  Json swapped = listing(true);
  swapped["devicePublicKey"] = other_key;
  EXPECT_FALSE(advance(swapped));
  Json renonced = listing(true);
  renonced["deviceNonce"] = seal::b64_encode_nopad(seal::random_bytes(32));
  EXPECT_FALSE(advance(renonced));
  EXPECT_EQ(advance(listing(true)), shown);

  // A pairing this computer did not open has no code.
  clear_pairing(*core, "p/1");
  EXPECT_FALSE(advance(listing(true)));
  clear_pairing(*core, "p/1");  // nothing left: nothing happens
}

TEST_F(Pairing, CommitmentOnTheNewDevice) {
  const std::string shown_nonce = seal::b64url_encode_nopad(nonce);
  Json spaced = offer();
  spaced["commitment"] = "  " + spaced["commitment"].get<std::string>() + "\n";
  EXPECT_TRUE(read_pairing_offer("p/1", device, spaced, shown_nonce).value_or("----") != "----");
  Json short_hex = offer();
  short_hex["commitment"] = short_hex["commitment"].get<std::string>().substr(1);
  EXPECT_EQ(read_pairing_offer("p/1", device, short_hex, shown_nonce), "----");
  const std::string other_nonce = seal::b64url_encode_nopad(seal::random_bytes(32));
  EXPECT_EQ(read_pairing_offer("p/1", device, offer(), other_nonce), "----");
  EXPECT_FALSE(read_pairing_offer("p/1", device, std::nullopt, shown_nonce));
  Json no_key = offer();
  no_key.erase("approverPublicKey");
  EXPECT_FALSE(read_pairing_offer("p/1", device, no_key, shown_nonce));
}

TEST_F(Pairing, WrongCodesMeetTheAttemptCap) {
  auto shown = advance(listing());
  ASSERT_TRUE(shown);
  const std::string right = shown->first;
  const std::string wrong = right == "0000" ? "0001" : "0000";
  for (int i = 1; i < kPairingAttempts; ++i) {
    auto r = check_pairing_code(*core, "p/1", wrong, right);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_request") << i;
  }
  EXPECT_TRUE(check_pairing_code(*core, "p/1", " " + right + " ", right));
  auto capped = check_pairing_code(*core, "p/1", wrong, right);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, "forbidden");
  // The pairing is forgotten here: the right code no longer passes and no
  // code is shown until a new pairing starts.
  EXPECT_FALSE(check_pairing_code(*core, "p/1", right, right));
  EXPECT_FALSE(advance(listing(true)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_nonces"), 0);
}

}  // namespace
}  // namespace rz
