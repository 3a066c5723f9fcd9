// The Admin signature: one pair per master key on every computer, detached
// signatures that check only for their own key and message, and the vouch
// message binding every field.
#include "seal/signer.h"

#include <gtest/gtest.h>

#include "seal/base64.h"
#include "seal/tests/seal_test_util.h"

namespace rz::seal {
namespace {

using test::counting;

const auto kMaster = counting<32>(0x10);
const PublicKey kDeviceKey = x25519_public_key(counting<32>(0x80));

TEST(Signer, TheMasterKeyGivesOnePairEverywhere) {
  const Signer a = signer_from_master(kMaster);
  const Signer b = signer_from_master(kMaster);
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(a.secret, b.secret);
  const Signer other = signer_from_master(counting<32>(0x11));
  EXPECT_NE(a.public_key, other.public_key);
  // Frozen: a change of the label or the derivation orphans every signed
  // policy and vouch in the cloud.
  // Checked against `cryptography`'s HKDF and Ed25519.
  EXPECT_EQ(b64url_encode_nopad(a.public_key), "zs1n1fQsxP0d9Mmbq1xi5Cla5T0twz4zJUqNQfOQeq4");
}

TEST(Signer, ASignatureChecksOnlyForItsKeyAndMessage) {
  const Signer s = signer_from_master(kMaster);
  const auto message = vouch_message("w1", "m01", "dev1", kDeviceKey, 3);
  const std::string sig = sign_message(s, message);
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_TRUE(verify_message(s.public_key, message, sig));
  // Padded and standard alphabets read the same.
  EXPECT_TRUE(verify_message(s.public_key, message, b64_encode_padded(*decode_base64_any(sig))));

  const Signer other = signer_from_master(counting<32>(0x11));
  EXPECT_FALSE(verify_message(other.public_key, message, sig));
  std::string flipped = sig;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_message(s.public_key, message, flipped));
  for (std::string_view bad : {"", "not base64 at all", "AAAA"})
    EXPECT_FALSE(verify_message(s.public_key, message, bad)) << bad;
}

TEST(Signer, AVouchBindsEveryField) {
  const Signer s = signer_from_master(kMaster);
  const std::string sig = sign_message(s, vouch_message("w1", "m01", "dev1", kDeviceKey, 3));
  const PublicKey other_key = x25519_public_key(counting<32>(0x90));
  const std::vector<std::vector<std::uint8_t>> others = {
      vouch_message("w2", "m01", "dev1", kDeviceKey, 3),
      vouch_message("w1", "m02", "dev1", kDeviceKey, 3),
      vouch_message("w1", "m01", "dev2", kDeviceKey, 3),
      vouch_message("w1", "m01", "dev1", other_key, 3),
      vouch_message("w1", "m01", "dev1", kDeviceKey, 4),
      // Length prefixes keep shifted boundaries apart.
      vouch_message("w1m", "01", "dev1", kDeviceKey, 3),
      // A vouch naming the device's signing key is another statement.
      vouch_message("w1", "m01", "dev1", kDeviceKey, 3, other_key),
  };
  for (std::size_t i = 0; i < others.size(); ++i)
    EXPECT_FALSE(verify_message(s.public_key, others[i], sig)) << i;
}

TEST(Signer, AVouchNamingASigningKeyBindsIt) {
  const Signer s = signer_from_master(kMaster);
  const PublicKey signing = signer_from_seed(counting<32>(0x40)).public_key;
  const std::string sig =
      sign_message(s, vouch_message("w1", "m01", "dev1", kDeviceKey, 3, signing));
  EXPECT_TRUE(verify_message(s.public_key,
                             vouch_message("w1", "m01", "dev1", kDeviceKey, 3, signing), sig));
  const PublicKey other = signer_from_seed(counting<32>(0x41)).public_key;
  EXPECT_FALSE(
      verify_message(s.public_key, vouch_message("w1", "m01", "dev1", kDeviceKey, 3, other), sig));
  EXPECT_FALSE(
      verify_message(s.public_key, vouch_message("w1", "m01", "dev1", kDeviceKey, 3), sig));
}

TEST(Signer, AnAuditSignatureCoversTheWorkspaceTheRecordAndTheDetail) {
  const Signer device = signer_from_seed(counting<32>(0x40));
  EXPECT_EQ(device.public_key, signer_from_seed(counting<32>(0x40)).public_key);
  const std::string detail = R"({"memberId":"m01","seq":2})";
  const std::string sig =
      sign_message(device, audit_signature_message("w1", "r1", as_bytes(detail)));
  EXPECT_TRUE(verify_message(device.public_key,
                             audit_signature_message("w1", "r1", as_bytes(detail)), sig));
  const std::string other_detail = R"({"memberId":"m02","seq":2})";
  for (const auto& message : {audit_signature_message("w2", "r1", as_bytes(detail)),
                              audit_signature_message("w1", "r2", as_bytes(detail)),
                              audit_signature_message("w1", "r1", as_bytes(other_detail))})
    EXPECT_FALSE(verify_message(device.public_key, message, sig));
  // The Admin signature of the same master is no device's.
  EXPECT_FALSE(verify_message(signer_from_master(kMaster).public_key,
                              audit_signature_message("w1", "r1", as_bytes(detail)), sig));
}

}  // namespace
}  // namespace rz::seal
