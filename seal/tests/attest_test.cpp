// Attestations and policy signatures: frozen messages and tags (checked
// against Python's hmac/hashlib and `cryptography`'s HKDF), separation of
// every field and of the two purposes, and lenient but exact tag checks.
#include "seal/attest.h"

#include <gtest/gtest.h>

#include "seal/base64.h"
#include "seal/tests/seal_test_util.h"

namespace rz::seal {
namespace {

using test::bytes_of;
using test::counting;

// The expected tags below were computed for exactly these inputs, so changing a start value or the
// document invalidates them.
const auto kTeamKey = counting<32>(0x00);
const auto kPolicyKey = counting<32>(0x60);
const PublicKey kDeviceKey = x25519_public_key(counting<32>(0x80));
constexpr std::string_view kDocument = R"({"roles":{"m01":"admin"}})";

TEST(Attestation, GoldenMessageAndTag) {
  const auto message = attest_message("w1", "m01", "dev1", kDeviceKey, 12);
  // Eight length prefixes plus 9 + 6 + 2 + 2 + 3 + 4 + 43 + 2 bytes.
  ASSERT_EQ(message.size(), 103u);
  const std::string key_text = b64url_encode_nopad(kDeviceKey);
  ASSERT_EQ(key_text.size(), 43u);
  // Field 7: its length, then the key text.
  const std::size_t at = 4 + 9 + 4 + 6 + 4 + 2 + 4 + 2 + 4 + 3 + 4 + 4;
  // The offset adds up to 50: six complete fields with their prefixes, 46 bytes, then the prefix
  // of this one. The key text therefore fills bytes 54 to 96, and the epoch field takes the last 6
  // of the 103.
  EXPECT_EQ((std::vector<std::uint8_t>(message.begin() + at, message.begin() + at + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 43}));
  EXPECT_EQ(std::string(message.begin() + at + 4, message.begin() + at + 47), key_text);

  const std::string tag = attestation(kTeamKey, "w1", "m01", "dev1", kDeviceKey, 12);
  // A fixed literal catches a format change that making and checking a tag would share; the round
  // trip on the next line alone would still pass.
  EXPECT_EQ(tag, "mmM-_beBI7FryjDWBTsE5M67-2eqI_GNitW7MmzdE90");
  EXPECT_TRUE(verify_attestation(kTeamKey, "w1", "m01", "dev1", kDeviceKey, 12, tag));
}

TEST(Attestation, EveryFieldAndTheKeyAreBound) {
  const std::string tag = attestation(kTeamKey, "w1", "m01", "dev1", kDeviceKey, 12);
  // Copies with a single flipped bit, so a refusal cannot be put down to a wholly different key.
  auto other_device = kDeviceKey;
  other_device[0] ^= 1;
  auto other_team = kTeamKey;
  other_team[31] ^= 1;
  // The spans here only refer to the key arrays, which must outlive the table.
  struct Case {
    const char* name;
    std::span<const std::uint8_t, 32> team;
    std::string_view ws, member, device;
    std::span<const std::uint8_t, 32> pub;
    std::uint64_t epoch;
  };
  // Each row departs from the signed call in one respect. In the moved-bytes row both versions
  // join to "w1m01", so only the length prefixes, 2 and 3 against 3 and 2, tell them apart.
  const Case cases[] = {
      {"workspace", kTeamKey, "w2", "m01", "dev1", kDeviceKey, 12},
      {"member", kTeamKey, "w1", "m02", "dev1", kDeviceKey, 12},
      {"device", kTeamKey, "w1", "m01", "dev2", kDeviceKey, 12},
      {"bytes moved between fields", kTeamKey, "w1m", "01", "dev1", kDeviceKey, 12},
      {"public key", kTeamKey, "w1", "m01", "dev1", other_device, 12},
      {"epoch", kTeamKey, "w1", "m01", "dev1", kDeviceKey, 13},
      {"team key", other_team, "w1", "m01", "dev1", kDeviceKey, 12},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(verify_attestation(c.team, c.ws, c.member, c.device, c.pub, c.epoch, tag))
        << c.name;
}

// One key serves both purposes here, so the derivation step is the only thing that can separate
// the tags.
TEST(Attestation, PurposesDoNotStandInForEachOther) {
  const auto message = attest_message("w1", "m01", "dev1", kDeviceKey, 12);
  const std::string tag = mac_tag_text(derive_attest_mac(kTeamKey), message);
  // The same message under the policy derivation, and under the raw key.
  EXPECT_FALSE(verify_mac_tag(derive_policy_mac(kTeamKey), message, tag));
  EXPECT_FALSE(verify_mac_tag(HmacSha256(kTeamKey), message, tag));
  // Compares the tag texts themselves, so the separation does not rest on verify_mac_tag refusing.
  EXPECT_NE(mac_tag_text(derive_policy_mac(kTeamKey), message), tag);
}

TEST(Attestation, TagTextIsReadLenientlyButMustBeExact) {
  const std::string tag = attestation(kTeamKey, "w1", "m01", "dev1", kDeviceKey, 12);
  // Dereferenced unchecked, as the tag was just made in the form this strict decoder reads. `raw`
  // holds the 32 tag bytes that the variants below are built from.
  const auto raw = *b64url_decode_nopad(tag);
  auto check = [&](std::string_view text) {
    return verify_attestation(kTeamKey, "w1", "m01", "dev1", kDeviceKey, 12, text);
  };
  EXPECT_TRUE(check(b64_encode_nopad(raw)));   // standard alphabet
  EXPECT_TRUE(check(b64_encode_padded(raw)));  // with "=" padding
  EXPECT_TRUE(check(" " + tag + "\n"));        // blanks around
  // Both variants are well-formed base64 and agree with the real tag over their common bytes, so
  // the length has to be what refuses them. A comparison of the common prefix alone would accept
  // them.
  auto shorter = raw, longer = raw;
  shorter.pop_back();
  longer.push_back(0);
  EXPECT_FALSE(check(b64url_encode_nopad(shorter)));  // 31 bytes
  EXPECT_FALSE(check(b64url_encode_nopad(longer)));   // 33 bytes
  EXPECT_FALSE(check(""));
  EXPECT_FALSE(check("not a tag"));
  // Flips the lowest bit of each tag byte in turn, which shows that no position is left out of the
  // comparison.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto bad = raw;
    bad[i] ^= 0x01;
    EXPECT_FALSE(check(b64url_encode_nopad(bad))) << i;
  }
}

TEST(PolicySignature, GoldenTagAndBinding) {
  const auto doc = as_bytes(kDocument);
  // This message is plain text joined with "|", unlike the length-prefixed attestation message,
  // and the document's bytes follow unchanged.
  EXPECT_EQ(test::bytes_of("rozuzover-policydoc|w1|3|" + std::string(kDocument)),
            policy_message("w1", 3, doc));
  const std::string tag = policy_signature(kPolicyKey, "w1", 3, doc);
  EXPECT_EQ(tag, "8ep6bJygKiVZbQkRmZ_ASPDh7E6CY2YDsCbH5lhWHHI");
  EXPECT_TRUE(verify_policy_signature(kPolicyKey, "w1", 3, doc, tag));

  // One change at a time: the number, the workspace, then the key.
  EXPECT_FALSE(verify_policy_signature(kPolicyKey, "w1", 4, doc, tag));
  EXPECT_FALSE(verify_policy_signature(kPolicyKey, "w2", 3, doc, tag));
  EXPECT_FALSE(verify_policy_signature(kTeamKey, "w1", 3, doc, tag));
  const auto original = bytes_of(kDocument);
  for (std::size_t i = 0; i < original.size(); ++i) {
    auto changed = original;
    // Flipping 0x20 swaps the case of a letter, "a" to "A", and turns "{" into "[". The length
    // stays the same, so the content alone must cause the refusal.
    changed[i] ^= 0x20;
    EXPECT_FALSE(verify_policy_signature(kPolicyKey, "w1", 3, changed, tag)) << i;
  }
  auto extended = original;
  // A trailing space leaves the JSON meaning unchanged, yet the tag must fail, because it covers
  // the exact bytes and not the parsed document.
  extended.push_back(' ');
  EXPECT_FALSE(verify_policy_signature(kPolicyKey, "w1", 3, extended, tag));
  // An attestation-keyed tag over the same bytes is not a policy signature.
  EXPECT_FALSE(verify_policy_signature(
      kPolicyKey, "w1", 3, doc,
      mac_tag_text(derive_attest_mac(kPolicyKey), policy_message("w1", 3, doc))));
}

}  // namespace
}  // namespace rz::seal
