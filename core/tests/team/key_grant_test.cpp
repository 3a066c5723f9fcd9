// Key-grant records: their shape and order, context binding and the
// sender named inside the box on the receiving side, records of the earlier
// form (the sender beside the box), the errors of bad device keys and ids,
// and records from the cloud that are malformed in any field.
#include "core/team/key_grant.h"

#include <gtest/gtest.h>

#include "seal/base64.h"
#include "seal/key_grant.h"
#include "seal/random.h"
#include "seal/sealed_box.h"
#include "seal/tests/seal_test_util.h"

namespace rz {
namespace {

using namespace seal;
using test::counting;

std::string to_text_keys(const Json& object) {
  std::string out;
  for (const auto& item : object.items()) out += (out.empty() ? "" : ",") + item.key();
  return out;
}

struct GrantFixture {
  GrantSender sender{"dev0", new_device_key_pair()};
  DeviceKeyPair device = new_device_key_pair();
  std::string device_b64 = b64_encode_nopad(device.public_key);
  std::array<std::uint8_t, 32> key = counting<32>(0xa0);

  Json grant(std::string_view object_id = "o7", std::string_view slot = "read",
             std::int64_t epoch = 3) const {
    auto g = seal_key_grant(sender, "w1", object_id, slot, epoch, "dev1", device_b64, key);
    if (!g) std::abort();
    return *g;
  }
  // A grant as the earlier version made it: the bare key in the box, the
  // sender and its tag over the box beside it.
  Json earlier_grant(std::string_view object_id = "o7", std::string_view slot = "read",
                     std::int64_t epoch = 3) const {
    const auto box = *seal_grant("w1", object_id, slot, epoch, device.public_key, key);
    Json g = Json::object();
    g["objectId"] = std::string(object_id);
    g["deviceId"] = "dev1";
    g["slot"] = std::string(slot);
    g["epoch"] = epoch;
    g["sealed"] = b64_encode_nopad(box);
    g["sender"] = sender.device_id;
    g["senderTag"] =
        *grant_sender_tag(sender.keys.secret.fixed<32>(), sender.keys.public_key, sender.device_id,
                          device.public_key, "dev1", "w1", object_id, slot, epoch, box);
    return g;
  }
  std::optional<SecretBytes> open(const Json& g, std::string_view ws = "w1",
                                  std::string_view own_id = "dev1") const {
    return open_key_grant(ws, g, device, own_id, sender.keys.public_key);
  }
};

TEST(KeyGrantRecord, RecordShapeAndRoundTrip) {
  GrantFixture f;
  for (std::int64_t epoch : {std::int64_t{0}, std::int64_t{3}, INT64_MAX, INT64_MIN}) {
    const Json g = f.grant("o7", "read", epoch);
    // Only the members the cloud's keys answer carries, and the address.
    EXPECT_EQ(to_text_keys(g), "objectId,deviceId,slot,epoch,sealed");
    EXPECT_EQ(g["objectId"], "o7");
    EXPECT_EQ(g["deviceId"], "dev1");
    EXPECT_EQ(g["slot"], "read");
    EXPECT_EQ(g["epoch"].get<std::int64_t>(), epoch);
    // The box: 105 bytes for a bare key, and the tag and "dev0" inside.
    EXPECT_EQ(decode_base64_std(g["sealed"].get<std::string>())->size(), 105u + 32u + 4u);
    auto opened = f.open(g);
    ASSERT_TRUE(opened.has_value()) << epoch;
    EXPECT_EQ(*opened, SecretBytes(std::span<const std::uint8_t>(f.key)));
    Json answered = g;
    answered.erase("deviceId");
    EXPECT_TRUE(f.open(answered).has_value()) << "as the keys answer gives it";
  }
  // Workspace-wide slots carry an empty object id.
  EXPECT_TRUE(f.open(f.grant("", "team", 1)).has_value());
  auto named = OpenedKeyGrant::open("w1", f.grant(), f.device, "dev1");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->sender_id(), "dev0");
}

TEST(KeyGrantRecord, OpensOnlyUnderItsOwnWorkspaceObjectSlotAndEpoch) {
  GrantFixture f;
  const Json g = f.grant();
  EXPECT_FALSE(f.open(g, "w2").has_value());
  for (auto [field, value] : {std::pair<const char*, Json>{"objectId", "o8"},
                              {"slot", "write"},
                              {"epoch", 4},
                              {"epoch", 2}}) {
    Json moved = g;
    moved[field] = value;
    EXPECT_FALSE(f.open(moved).has_value()) << field << " " << value;
  }
  // The device id is addressing, not context: the cloud routes by it.
  Json other_device = g;
  other_device["deviceId"] = "dev2";
  EXPECT_TRUE(f.open(other_device).has_value());
  const DeviceKeyPair stranger = new_device_key_pair();
  EXPECT_FALSE(open_key_grant("w1", g, stranger, "dev1", f.sender.keys.public_key));
}

// A box is anonymous; the tag inside names the device that sealed it, for
// this device only. A grant of the earlier form names it beside the box.
TEST(KeyGrantRecord, OpensOnlyFromTheDeviceItsTagNames) {
  GrantFixture f;
  const DeviceKeyPair other = new_device_key_pair();
  GrantSender planter{"dev0", new_device_key_pair(), nullptr};
  const Json planted = *seal_key_grant(planter, "w1", "o7", "read", 3, "dev1", f.device_b64, f.key);
  Json earlier_swapped = f.earlier_grant();
  earlier_swapped["sealed"] =
      b64_encode_nopad(*seal_grant("w1", "o7", "read", 3, f.device.public_key, f.key));
  Json earlier_renamed = f.earlier_grant();
  earlier_renamed["sender"] = "dev9";
  struct Case {
    const char* what;
    Json grant;
    std::string own_id;
    bool opens;
  };
  const Case cases[] = {
      {"the sender's", f.grant(), "dev1", true},
      {"tagged for another device id", f.grant(), "dev2", false},
      // Anyone can seal to the device, naming any sender: a box of theirs
      // under the sender's name does not open as the sender's.
      {"planted under the sender's name", planted, "dev1", false},
      {"earlier form, the sender's", f.earlier_grant(), "dev1", true},
      {"earlier form, box swapped", earlier_swapped, "dev1", false},
      {"earlier form, sender renamed", earlier_renamed, "dev1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.open(c.grant, "w1", c.own_id).has_value(), c.opens) << c.what;
    EXPECT_FALSE(open_key_grant("w1", c.grant, f.device, c.own_id, other.public_key)) << c.what;
  }
  // The earlier form without its sender or tag names nobody.
  for (const char* field : {"sender", "senderTag"}) {
    Json without = f.earlier_grant();
    without.erase(field);
    EXPECT_FALSE(OpenedKeyGrant::open("w1", without, f.device, "dev1")) << field;
  }
  // Members beside a box that names its sender inside change nothing.
  Json beside = planted;
  beside["sender"] = "dev0";
  beside["senderTag"] = f.earlier_grant()["senderTag"];
  EXPECT_FALSE(f.open(beside).has_value());
}

// A sender that keeps the tag keys it derived: each grant still opens only
// on its own device and from the device key that sealed it, also after
// either side's key changed.
TEST(KeyGrantRecord, KeptTagKeysServeOnlyTheirOwnPairOfDevices) {
  GrantFixture f;
  f.sender.tag_keys = std::make_shared<SenderKeyCache>();
  const DeviceKeyPair second = new_device_key_pair();
  const std::string second_b64 = b64_encode_nopad(second.public_key);
  for (int round = 0; round < 2; ++round) {
    const Json to_first = f.grant("o7", "read", 3 + round);
    const Json to_second =
        *seal_key_grant(f.sender, "w1", "o7", "read", 3 + round, "dev2", second_b64, f.key);
    EXPECT_TRUE(f.open(to_first).has_value()) << round;
    EXPECT_TRUE(open_key_grant("w1", to_second, second, "dev2", f.sender.keys.public_key)) << round;
    // Each tag is the one for its own device id.
    EXPECT_FALSE(open_key_grant("w1", to_second, second, "dev1", f.sender.keys.public_key))
        << round;
  }
  // A new key of this device tags with a key of its own; one of the
  // recipient's likewise.
  const PublicKey old_public = f.sender.keys.public_key;
  f.sender.keys = new_device_key_pair();
  const Json after_reset = f.grant();
  EXPECT_TRUE(f.open(after_reset).has_value());
  EXPECT_FALSE(open_key_grant("w1", after_reset, f.device, "dev1", old_public));
  f.device = new_device_key_pair();
  f.device_b64 = b64_encode_nopad(f.device.public_key);
  EXPECT_TRUE(f.open(f.grant()).has_value());
}

TEST(KeyGrantRecord, BadDeviceKeysAreBadRequests) {
  GrantFixture f;
  const std::string zero_key = b64_encode_nopad(std::array<std::uint8_t, 32>{});
  struct Case {
    std::string text;
    std::string message;  // empty: the grant is made
  };
  const Case cases[] = {
      {f.device_b64, ""},
      {b64_encode_padded(f.device.public_key), ""},  // trailing "=" ignored
      {b64_encode_nopad(random_bytes(31)), "bad device public key"},
      {b64_encode_nopad(random_bytes(33)), "bad device public key"},
      {"", "bad device public key"},
      {" " + f.device_b64, "bad device public key"},                       // strict: no blanks
      {b64url_encode_nopad(counting<32>(0xf8)), "bad device public key"},  // "-" and "_"
      {zero_key, "invalid key: the recipient public key is not a valid X25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = seal_key_grant(f.sender, "w1", "o7", "read", 3, "dev1", c.text, f.key);
    if (c.message.empty()) {
      EXPECT_TRUE(g.has_value());
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().code, "bad_request");
      EXPECT_EQ(g.error().message, c.message);
    }
  }
}

// The context joins its fields with "|" unescaped: a grant for ("env-A",
// "read|x") would open as ("env-A|read", "x").
TEST(KeyGrantRecord, IdsAndSlotsHoldingTheSeparatorAreRefused) {
  GrantFixture f;
  for (auto [object_id, slot] : {std::pair<std::string_view, std::string_view>{"env-A", "read|x"},
                                 {"env-A|read", "x"},
                                 {"|", "read"}}) {
    auto g = seal_key_grant(f.sender, "w1", object_id, slot, 3, "dev1", f.device_b64, f.key);
    ASSERT_FALSE(g.has_value()) << object_id << " " << slot;
    EXPECT_EQ(g.error().code, "bad_request");
    EXPECT_EQ(g.error().message, "invalid grant context: ids and slots may not contain \"|\"");
  }
  EXPECT_FALSE(
      seal_key_grant(f.sender, "w|1", "o7", "read", 3, "dev1", f.device_b64, f.key).has_value());
  // A record that names such a field never opens, whatever its box.
  Json moved = f.grant("env-A", "read");
  moved["objectId"] = "env-A|read";
  moved["slot"] = "";
  EXPECT_FALSE(f.open(moved).has_value());
}

TEST(KeyGrantRecord, MalformedRecordsAreSkipped) {
  GrantFixture f;
  const Json good = f.grant();
  std::vector<std::pair<std::string, Json>> cases;
  for (const char* field : {"objectId", "slot", "epoch", "sealed"}) {
    Json missing = good;
    missing.erase(field);
    cases.emplace_back(std::string("no ") + field, missing);
    Json wrong = good;
    wrong[field] = std::string_view(field) == "epoch" ? Json("3") : Json(3);
    cases.emplace_back(std::string("wrong type of ") + field, wrong);
  }
  Json fractional = good;
  fractional["epoch"] = 3.0;
  cases.emplace_back("fractional epoch", fractional);
  Json huge = good;
  huge["epoch"] = std::uint64_t{1} << 63;
  cases.emplace_back("epoch above the signed range", huge);
  Json not_b64 = good;
  not_b64["sealed"] = "!!!!";
  cases.emplace_back("sealed not base64", not_b64);
  Json url = good;
  std::string text = good["sealed"].get<std::string>();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  url["sealed"] = text;
  if (text != good["sealed"].get<std::string>()) cases.emplace_back("URL-safe alphabet", url);
  // Boxes that open but hold neither a bare key nor a key, a tag and a
  // sender's id: 31 bytes, and a key and tag naming nobody.
  const auto context = grant_context("w1", "o7", "read", 3);
  for (std::size_t size : {31u, 64u}) {
    Json odd = good;
    odd["sealed"] = b64_encode_nopad(
        *seal_to_device(f.device.public_key, random_bytes(size), as_bytes(*context)));
    cases.emplace_back(std::to_string(size) + " bytes inside", odd);
  }
  cases.emplace_back("array", Json::array({good}));
  cases.emplace_back("null", Json());

  for (const auto& [name, grant] : cases) EXPECT_FALSE(f.open(grant).has_value()) << name;
  EXPECT_TRUE(f.open(good).has_value());
}

}  // namespace
}  // namespace rz
