#include "tunnel/host_key.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace rz::tunnel {
namespace {

// An ed25519 public key and the fingerprint ssh-keygen -l -E sha256 gives it.
constexpr const char* kBlob64 =
    "AAAAC3NzaC1lZDI1NTE5AAAAIGpa+vvmdlN/rx7n4CprSj+rjqmZ0YcncDcLsYihdJPz";
constexpr const char* kFingerprint = "SHA256:4cpdFJersIFE25qkqOtxsVd7GwiOkS9Vz+GM0A+msXk";

HostKey sample_key() { return {"ssh-ed25519", *base64_decode_string(kBlob64)}; }

TEST(HostKey, FingerprintIsTheDigestOfTheWireEncoding) {
  EXPECT_EQ(host_key_fingerprint(sample_key().blob), kFingerprint);
}

TEST(HostKey, NormalisesTheExpectedKey) {
  const std::string fp = "4cpdFJersIFE25qkqOtxsVd7GwiOkS9Vz+GM0A+msXk";
  const std::string want = "SHA256:" + fp;
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {want, want},
      {"sha256:" + fp, want},
      {"  Sha256: " + fp + " \n", want},
      {fp, want},
      {fp + "=", want},
      {"SHA256:" + fp + "==", want},
      {"SHA256:abc", "SHA256:abc"},  // normal form, but it will never match
      {"MD5:" + fp, std::nullopt},
      {"SHA2566:" + fp, std::nullopt},
      {"SHA256:", std::nullopt},
      {"SHA256:===", std::nullopt},
      {"", std::nullopt},
      {"SHA256:" + fp.substr(0, 10) + " " + fp.substr(10), std::nullopt},
      {"SHA256:" + fp + "-", std::nullopt},
      {"SHA256:SHA256:" + fp, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_host_key(c.text), c.expected) << "[" << c.text << "]";
  }
}

TEST(HostKey, FirstContactComparesTheWholeFingerprint) {
  const auto key = sample_key();
  auto unknown = check_server_key(std::nullopt, key);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), TunnelError::host_key_unknown(kFingerprint));

  EXPECT_EQ(check_server_key(std::string(kFingerprint), key).value_or(""), kFingerprint);

  // A shortened fingerprint, or one with a character changed, is a change.
  const std::string shortened = std::string(kFingerprint).substr(0, 20);
  auto changed = check_server_key(shortened, key);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), TunnelError::host_key_changed(shortened, kFingerprint));
  std::string other = kFingerprint;
  other.back() = 'Y';
  EXPECT_EQ(check_server_key(other, key).error().kind, TunnelError::Kind::HostKeyChanged);
}

TEST(HostKey, AReconnectionMustPresentTheSameTypeAndBytes) {
  const auto key = sample_key();
  EXPECT_TRUE(check_same_key(key, key));

  HostKey other_bytes = key;
  other_bytes.blob.back() ^= 1;
  auto changed = check_same_key(key, other_bytes);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, TunnelError::Kind::HostKeyChanged);
  EXPECT_EQ(changed.error().expected, kFingerprint);
  EXPECT_EQ(changed.error().got, host_key_fingerprint(other_bytes.blob));

  HostKey other_type = key;
  other_type.type = "ssh-rsa";
  EXPECT_FALSE(check_same_key(key, other_type));
}

}  // namespace
}  // namespace rz::tunnel
