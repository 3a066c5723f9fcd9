// Grant boxes: the context text, its refusal of the separator in any field,
// and opening only under the same workspace, object, slot and epoch; the
// sender's tag beside the box and the one inside it, each pinned by a
// vector computed outside this code; the introduction of a further device.
#include "seal/key_grant.h"

#include <gtest/gtest.h>

#include "seal/sealed_box.h"
#include "seal/tests/seal_test_util.h"

namespace rz::seal {
namespace {

using test::counting;

TEST(KeyGrant, ContextText) {
  EXPECT_EQ(grant_context("w1", "o7", "read", 3), "rozuzover-grant|w1|o7|read|3");
  EXPECT_EQ(grant_context("w1", "", "master", -2), "rozuzover-grant|w1||master|-2");
}

// Joined unescaped, ("env-A", "read|x") and ("env-A|read", "x") would be
// one context.
TEST(KeyGrant, FieldsHoldingTheSeparatorAreRefused) {
  const DeviceKeyPair device = new_device_key_pair();
  const auto key = counting<32>(0xa0);
  const struct {
    std::string_view workspace, object, slot;
  } cases[] = {{"w1", "env-A", "read|x"}, {"w1", "env-A|read", "x"}, {"w|1", "o7", "read"}};
  for (const auto& c : cases) {
    EXPECT_EQ(grant_context(c.workspace, c.object, c.slot, 3),
              std::unexpected(SealError::invalid_context()))
        << c.object << " " << c.slot;
    EXPECT_EQ(seal_grant(c.workspace, c.object, c.slot, 3, device.public_key, key),
              std::unexpected(SealError::invalid_context()));
  }
  // A box made for ("env-A|read", "x") before the refusal cannot be opened as
  // either reading of its context.
  const auto joined = "rozuzover-grant|w1|env-A|read|x|3";
  const auto box = seal_to_device(device.public_key, key, as_bytes(std::string_view(joined)));
  ASSERT_TRUE(box.has_value());
  const auto secret = device.secret.fixed<32>();
  EXPECT_FALSE(open_grant("w1", "env-A", "read|x", 3, *box, secret, device.public_key));
  EXPECT_FALSE(open_grant("w1", "env-A|read", "x", 3, *box, secret, device.public_key));
  EXPECT_EQ(SealError::invalid_context().display(),
            "invalid grant context: ids and slots may not contain \"|\"");
}

TEST(KeyGrant, OpensOnlyUnderItsOwnContext) {
  const DeviceKeyPair device = new_device_key_pair();
  const auto key = counting<32>(0xa0);
  const auto secret = device.secret.fixed<32>();
  const auto box = seal_grant("w1", "o7", "read", 3, device.public_key, key);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->size(), 105u);
  auto opened = open_grant("w1", "o7", "read", 3, *box, secret, device.public_key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, SecretBytes(std::span<const std::uint8_t>(key)));
  EXPECT_FALSE(open_grant("w2", "o7", "read", 3, *box, secret, device.public_key));
  EXPECT_FALSE(open_grant("w1", "o8", "read", 3, *box, secret, device.public_key));
  EXPECT_FALSE(open_grant("w1", "o7", "write", 3, *box, secret, device.public_key));
  EXPECT_FALSE(open_grant("w1", "o7", "read", 4, *box, secret, device.public_key));
}

// The vector was computed with Python's cryptography package: X25519 of the
// two counting secrets, HKDF-SHA256 (salt sender || recipient public key,
// info the label), HMAC-SHA256 over the length-prefixed fields.
TEST(KeyGrant, SenderTagVectorAndItsCheck) {
  const auto sender_secret = counting<32>(0x10);
  const auto recipient_secret = counting<32>(0x50);
  const PublicKey sender_public = x25519_public_key(sender_secret);
  const PublicKey recipient_public = x25519_public_key(recipient_secret);
  const auto sealed = counting<105>(0x90);
  const auto tag = grant_sender_tag(sender_secret, sender_public, "dev0", recipient_public, "dev1",
                                    "w1", "o7", "read", 3, sealed);
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, "70uuZw1wDMYzB72RWQF6RXsoGkdLO4rV5x3nBaV-rJk");

  auto check = [&](const PublicKey& from, std::string_view from_id, std::string_view own_id,
                   std::int64_t epoch) {
    return verify_grant_sender(recipient_secret, recipient_public, own_id, from, from_id, "w1",
                               "o7", "read", epoch, sealed, *tag);
  };
  EXPECT_TRUE(check(sender_public, "dev0", "dev1", 3));
  EXPECT_FALSE(check(x25519_public_key(counting<32>(0x30)), "dev0", "dev1", 3));
  EXPECT_FALSE(check(sender_public, "dev9", "dev1", 3));
  EXPECT_FALSE(check(sender_public, "dev0", "dev2", 3));
  EXPECT_FALSE(check(sender_public, "dev0", "dev1", 4));
  EXPECT_EQ(grant_sender_tag(sender_secret, sender_public, "dev0", PublicKey{}, "dev1", "w1", "o7",
                             "read", 3, sealed),
            std::unexpected(SealError::invalid_key(kLowOrderKeyText)));

  // The key derived once for the two device keys makes the same tag, and
  // the tags of other grants under it check as theirs.
  const auto key = grant_sender_key(sender_secret, sender_public, recipient_public);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(grant_sender_tag_with(*key, "dev0", "dev1", "w1", "o7", "read", 3, sealed), *tag);
  const auto epoch4 = grant_sender_tag_with(*key, "dev0", "dev1", "w1", "o7", "read", 4, sealed);
  ASSERT_TRUE(epoch4.has_value());
  EXPECT_TRUE(verify_grant_sender(recipient_secret, recipient_public, "dev1", sender_public, "dev0",
                                  "w1", "o7", "read", 4, sealed, *epoch4));
  EXPECT_EQ(grant_sender_tag_with(*key, "dev0", "dev1", "w1", "o|7", "read", 3, sealed),
            std::unexpected(SealError::invalid_context()));
  EXPECT_EQ(grant_sender_key(sender_secret, sender_public, PublicKey{}),
            std::unexpected(SealError::invalid_key(kLowOrderKeyText)));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The box that names its sender inside: the key, the tag and the sender's
// id, under the grant context. The tag's vector was computed with Python's
// cryptography package as above, with GRANT_FROM_LABEL as the HKDF info
// and first field, over the context, both device ids and the key.
TEST(KeyGrant, SenderNamedInsideTheBox) {
  const auto sender_secret = counting<32>(0x10);
  const auto recipient_secret = counting<32>(0x50);
  const PublicKey sender_public = x25519_public_key(sender_secret);
  const PublicKey recipient_public = x25519_public_key(recipient_secret);
  const auto key = counting<32>(0xa0);
  const auto from = grant_from_key(sender_secret, sender_public, recipient_public);
  ASSERT_TRUE(from.has_value());
  const auto box =
      seal_grant_from(*from, "dev0", recipient_public, "dev1", "w1", "o7", "read", 3, key);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->size(), 105u + 32u + 4u);
  // A fresh box every time: nothing of the static agreement fixes its
  // ephemeral key or nonce.
  const auto again =
      seal_grant_from(*from, "dev0", recipient_public, "dev1", "w1", "o7", "read", 3, key);
  EXPECT_NE(std::vector(box->begin() + 1, box->begin() + 57),
            std::vector(again->begin() + 1, again->begin() + 57));

  auto opened = open_grant_box("w1", "o7", "read", 3, *box, recipient_secret, recipient_public);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->named);
  EXPECT_EQ(opened->sender_id, "dev0");
  EXPECT_EQ(opened->key, SecretBytes(std::span<const std::uint8_t>(key)));
  EXPECT_EQ(hex(opened->tag), "7dbfaf3cb6e50d4f7821dfa4bd2f262a714d5d510721ef27aba72f842cf6f9fc");

  auto check = [&](const PublicKey& sender, std::string_view own_id, std::int64_t epoch) {
    return verify_grant_from(recipient_secret, recipient_public, own_id, sender, *opened, "w1",
                             "o7", "read", epoch);
  };
  EXPECT_TRUE(check(sender_public, "dev1", 3));
  EXPECT_FALSE(check(x25519_public_key(counting<32>(0x30)), "dev1", 3));
  EXPECT_FALSE(check(sender_public, "dev2", 3));
  EXPECT_FALSE(check(sender_public, "dev1", 4));
  EXPECT_FALSE(open_grant_box("w2", "o7", "read", 3, *box, recipient_secret, recipient_public));
  // A box of the earlier form opens as a bare key naming nobody.
  const auto bare = seal_grant("w1", "o7", "read", 3, recipient_public, key);
  auto plain = open_grant_box("w1", "o7", "read", 3, *bare, recipient_secret, recipient_public);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->named);
  EXPECT_FALSE(verify_grant_from(recipient_secret, recipient_public, "dev1", sender_public, *plain,
                                 "w1", "o7", "read", 3));
  EXPECT_EQ(seal_grant_from(*from, "", recipient_public, "dev1", "w1", "o7", "read", 3, key),
            std::unexpected(SealError::invalid_context()));
}

// An introduction checks only on the device it was made for, from the
// device that made it, for the device, member, workspace and epoch it names.
TEST(KeyGrant, IntroductionOfAFurtherDevice) {
  const auto bob_secret = counting<32>(0x10);
  const auto admin_secret = counting<32>(0x50);
  const PublicKey bob = x25519_public_key(bob_secret);
  const PublicKey admin = x25519_public_key(admin_secret);
  const PublicKey added = x25519_public_key(counting<32>(0x70));
  const PublicKey other = x25519_public_key(counting<32>(0x30));
  const auto intro =
      device_introduction(bob_secret, bob, admin, true, "w1", "m-bob", "dev2", added, 3);
  ASSERT_TRUE(intro.has_value());
  // Computed outside this code.
  EXPECT_EQ(*intro, "PolxQNc0sm-GRsDVKCXNwqg1iLYDqNuqA6rpfBfmHes");
  // Either side derives the same key; the team key's attestation is another value.
  EXPECT_EQ(device_introduction(admin_secret, admin, bob, false, "w1", "m-bob", "dev2", added, 3),
            intro);
  EXPECT_NE(device_introduction(bob_secret, bob, admin, false, "w1", "m-bob", "dev2", added, 3),
            intro);

  struct Case {
    const char* what;
    PublicKey introducer;
    const char* ws;
    const char* member;
    const char* device;
    PublicKey key;
    std::uint64_t epoch;
    bool ok;
  };
  const Case cases[] = {
      {"as made", bob, "w1", "m-bob", "dev2", added, 3, true},
      {"another introducer", other, "w1", "m-bob", "dev2", added, 3, false},
      {"another workspace", bob, "w2", "m-bob", "dev2", added, 3, false},
      {"another member", bob, "w1", "m-mal", "dev2", added, 3, false},
      {"another device id", bob, "w1", "m-bob", "dev3", added, 3, false},
      {"another device key", bob, "w1", "m-bob", "dev2", other, 3, false},
      {"another epoch", bob, "w1", "m-bob", "dev2", added, 4, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_device_introduction(admin_secret, admin, c.introducer, c.ws, c.member,
                                         c.device, c.key, c.epoch, *intro),
              c.ok)
        << c.what;
  // Another Admin's device cannot check it.
  const auto third_secret = counting<32>(0x90);
  EXPECT_FALSE(verify_device_introduction(third_secret, x25519_public_key(third_secret), bob, "w1",
                                          "m-bob", "dev2", added, 3, *intro));
}

TEST(KeyGrant, ADevicesWordForItsSigningKey) {
  const auto bob_secret = counting<32>(0x10);
  const auto admin_secret = counting<32>(0x50);
  const PublicKey bob = x25519_public_key(bob_secret);
  const PublicKey admin = x25519_public_key(admin_secret);
  const PublicKey other = x25519_public_key(counting<32>(0x30));
  const auto signing = counting<32>(0x90);
  const auto tag = signing_key_tag(bob_secret, bob, admin, true, "w1", "m-bob", "dev2", signing);
  ASSERT_TRUE(tag.has_value());
  // Computed outside this code.
  EXPECT_EQ(*tag, "yZsTN2AJqKtFfScbURp2s0bpQzE1R_4Cpbx2qNsAtAk");
  EXPECT_EQ(signing_key_tag(admin_secret, admin, bob, false, "w1", "m-bob", "dev2", signing), tag);
  // Another label than the introduction's.
  EXPECT_NE(device_introduction(bob_secret, bob, admin, true, "w1", "m-bob", "dev2", signing, 0),
            tag);

  const auto other_signing = counting<32>(0x91);
  const struct {
    const char* what;
    PublicKey speaker;
    const char* ws;
    const char* member;
    const char* device;
    std::array<std::uint8_t, 32> key;
    bool ok;
  } cases[] = {
      {"as made", bob, "w1", "m-bob", "dev2", signing, true},
      {"another speaker", other, "w1", "m-bob", "dev2", signing, false},
      {"another workspace", bob, "w2", "m-bob", "dev2", signing, false},
      {"another member", bob, "w1", "m-mal", "dev2", signing, false},
      {"another device id", bob, "w1", "m-bob", "dev3", signing, false},
      {"another signing key", bob, "w1", "m-bob", "dev2", other_signing, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_signing_key_tag(admin_secret, admin, c.speaker, c.ws, c.member, c.device,
                                     c.key, *tag),
              c.ok)
        << c.what;
}

}  // namespace
}  // namespace rz::seal
