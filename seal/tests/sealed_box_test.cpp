// The sealed box: its frozen byte format (checked against an independent
// X25519 + HKDF + XChaCha20-Poly1305), binding to recipient and context, the
// order of the checks when opening, tamper resistance, low-order keys, and
// the public-key text forms.
#include "seal/sealed_box.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "seal/base64.h"
#include "seal/random.h"
#include "seal/tests/seal_test_util.h"

namespace rz::seal {
namespace {

using test::array_from_hex;
using test::bytes_of;
using test::counting;

constexpr std::string_view kContext = "rozuzover-grant|w1|o7|read|3";

struct Fixture {
  DeviceKeyPair recipient = new_device_key_pair();
  std::vector<std::uint8_t> plain = random_bytes(32);
};

TEST(SealedBox, GoldenVectorFreezesTheFormat) {
  // Computed once with Python's `cryptography` (X25519, HKDF) and an
  // HChaCha20 of our own over its ChaCha20-Poly1305; any change here makes
  // every box already sent unreadable.
  const auto ephemeral = counting<32>(0x20);
  const auto nonce = counting<24>(0x40);
  const auto recipient_secret = counting<32>(0x80);
  const PublicKey recipient = x25519_public_key(recipient_secret);
  EXPECT_EQ(hex_lower(recipient),
            "493e82fc74464a59268817623d2053c5eb8e2cc4a988b4fee179ec6b010d531d");

  const auto plain = bytes_of("a device key, 32 bytes long....!");
  auto box = testing::seal_to_device_with(ephemeral, nonce, recipient, plain, as_bytes(kContext));
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(hex_lower(*box),
            "01358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd1662544041424344454647"
            "48494a4b4c4d4e4f5051525354555657484182f29b37005ad5470d30714666a00a142713c34cea0770"
            "f6f96965cb01d3c37337b9444a69243b2c3e3af63ff8c3");

  auto shared = x25519_shared_secret(ephemeral, recipient);
  ASSERT_TRUE(shared.has_value());
  const auto ephemeral_public = x25519_public_key(ephemeral);
  EXPECT_EQ(hex_lower(sealed_box_key(shared->fixed<32>(), ephemeral_public, recipient).span()),
            "032e3cbf1bd259f441b9ec4e0dfebe4c0fd4a401c2a53d52c057a40623d76555");

  auto opened = open_from_device(recipient_secret, recipient, *box, as_bytes(kContext));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened, plain);
}

TEST(SealedBox, LayoutAndRoundTripAcrossSizes) {
  Fixture f;
  for (std::size_t n : {0u, 1u, 16u, 32u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    const auto plain = random_bytes(n);
    auto box = seal_to_device(f.recipient.public_key, plain, as_bytes(kContext));
    ASSERT_TRUE(box.has_value());
    ASSERT_EQ(box->size(), n + kBoxOverhead);
    EXPECT_EQ((*box)[0], kBoxVersion);
    auto opened = open_from_device(f.recipient.secret.fixed<32>(), f.recipient.public_key, *box,
                                   as_bytes(kContext));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(*opened, plain);
  }
  // The size every key grant has.
  EXPECT_EQ(seal_to_device(f.recipient.public_key, f.plain, as_bytes(kContext))->size(), 105u);
}

TEST(SealedBox, EveryBoxHasAFreshEphemeralKeyAndNonce) {
  Fixture f;
  std::set<std::vector<std::uint8_t>> ephemerals, nonces;
  for (int i = 0; i < 32; ++i) {
    auto box = *seal_to_device(f.recipient.public_key, f.plain, as_bytes(kContext));
    ephemerals.emplace(box.begin() + 1, box.begin() + 33);
    nonces.emplace(box.begin() + 33, box.begin() + 57);
  }
  EXPECT_EQ(ephemerals.size(), 32u);
  EXPECT_EQ(nonces.size(), 32u);
}

TEST(SealedBox, OpensOnlyForTheRecipientUnderTheSameContext) {
  Fixture f;
  const auto box = *seal_to_device(f.recipient.public_key, f.plain, as_bytes(kContext));
  const auto secret = f.recipient.secret.fixed<32>();
  // The grant context of another object, slot or epoch, and splits that
  // move bytes between the label and the context.
  for (std::string_view other : {"rozuzover-grant|w1|o7|read|4", "rozuzover-grant|w1|o7|write|3",
                                 "rozuzover-grant|w1|o8|read|3", "rozuzover-grant|w1|o7|read|3|",
                                 "", "v1" /* label tail */}) {
    SCOPED_TRACE(other);
    auto opened = open_from_device(secret, f.recipient.public_key, box, as_bytes(other));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), SealError::decrypt());
  }
  const DeviceKeyPair stranger = new_device_key_pair();
  EXPECT_EQ(
      open_from_device(stranger.secret.fixed<32>(), stranger.public_key, box, as_bytes(kContext))
          .error(),
      SealError::decrypt());
  // The right secret but a different own public key: the salt binds the
  // recipient's public key, so a box cannot be re-addressed.
  EXPECT_EQ(open_from_device(secret, stranger.public_key, box, as_bytes(kContext)).error(),
            SealError::decrypt());
}

TEST(SealedBox, EveryFlippedByteIsRefused) {
  Fixture f;
  const auto box = *seal_to_device(f.recipient.public_key, f.plain, as_bytes(kContext));
  for (std::size_t i = 0; i < box.size(); ++i) {
    // 0x80 of byte 32 is the bit X25519 ignores in the ephemeral key: the
    // shared secret stays the same, and only the salt catches the change.
    for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      auto bad = box;
      bad[i] ^= mask;
      auto opened = open_from_device(f.recipient.secret.fixed<32>(), f.recipient.public_key, bad,
                                     as_bytes(kContext));
      ASSERT_FALSE(opened.has_value()) << "byte " << i;
      if (i == 0) {
        EXPECT_EQ(opened.error(), SealError::unsupported_version(box[0] ^ mask));
      } else {
        EXPECT_EQ(opened.error(), SealError::decrypt()) << "byte " << i;
      }
    }
  }
}

TEST(SealedBox, OpenChecksRunInOrder) {
  Fixture f;
  const auto box = *seal_to_device(f.recipient.public_key, f.plain, as_bytes(kContext));
  auto open = [&](std::span<const std::uint8_t> input) {
    return open_from_device(f.recipient.secret.fixed<32>(), f.recipient.public_key, input,
                            as_bytes(kContext));
  };
  for (std::size_t len = 0; len < box.size(); ++len) {
    auto opened = open(std::span(box).first(len));
    ASSERT_FALSE(opened.has_value()) << len;
    EXPECT_EQ(opened.error(), len < kBoxOverhead ? SealError::malformed() : SealError::decrypt())
        << len;
  }
  auto longer = box;
  longer.push_back(0);
  EXPECT_EQ(open(longer).error(), SealError::decrypt());

  auto v2 = box;
  v2[0] = 0x02;
  EXPECT_EQ(open(v2).error(), SealError::unsupported_version(2));
  EXPECT_EQ(open(std::vector<std::uint8_t>{0x00}).error(), SealError::unsupported_version(0));
  EXPECT_EQ(open(std::vector<std::uint8_t>(72, 0x02)).error(), SealError::unsupported_version(2));
  // A symmetric sealed value has the same version byte but is no box.
  const auto sym_value = seal_sym(counting<32>(1), f.plain, as_bytes(kContext));
  EXPECT_EQ(open(sym_value).error(), SealError::decrypt());
}

// X25519 points of small order (little-endian u-coordinates), and their
// forms with the ignored top bit set: the shared secret is zero for each.
constexpr std::string_view kLowOrderPoints[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
};

TEST(SealedBox, LowOrderKeysAreRefused) {
  Fixture f;
  for (auto hex : kLowOrderPoints) {
    SCOPED_TRACE(hex);
    const auto point = array_from_hex<32>(hex);
    auto box = seal_to_device(point, f.plain, as_bytes(kContext));
    ASSERT_FALSE(box.has_value());
    EXPECT_EQ(box.error(), SealError::invalid_key(kLowOrderKeyText));
    EXPECT_EQ(box.error().display(),
              "invalid key: the recipient public key is not a valid X25519 key");

    // A box whose ephemeral key is of low order was not made by us.
    auto forged = *seal_to_device(f.recipient.public_key, f.plain, as_bytes(kContext));
    std::copy(point.begin(), point.end(), forged.begin() + 1);
    EXPECT_EQ(open_from_device(f.recipient.secret.fixed<32>(), f.recipient.public_key, forged,
                               as_bytes(kContext))
                  .error(),
              SealError::malformed());
  }
}

TEST(PublicKeyText, ParsesLenientlyAndChecksTheLength) {
  const auto key = counting<32>(0xe0);  // holds 0xfb/0xff-style bytes for "+/" vs "-_"
  const std::string standard = b64_encode_padded(key);
  const std::string url = b64url_encode_nopad(key);
  ASSERT_NE(standard.substr(0, 43), url);
  const std::string blanks = " \t" + standard + "\r\n";
  struct Case {
    std::string text;
    std::optional<SealError> error;
  };
  const Case cases[] = {
      {standard, std::nullopt},
      {url, std::nullopt},
      {blanks, std::nullopt},
      {b64_encode_nopad(random_bytes(31)), SealError::invalid_key(kPublicKeyLengthText)},
      {b64_encode_nopad(random_bytes(33)), SealError::invalid_key(kPublicKeyLengthText)},
      {"", SealError::invalid_key(kPublicKeyLengthText)},
      {"not base64!", SealError::invalid_base64()},
      {url + "==", SealError::invalid_base64()},  // more padding than the tail allows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_public_key(c.text);
    if (!c.error) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      EXPECT_EQ(*parsed, key);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
    }
  }
  EXPECT_EQ(parse_public_key(b64_encode_nopad(random_bytes(31))).error().display(),
            "invalid key: a public key is 32 bytes");
}

TEST(PublicKeyText, FingerprintIsSha256InLowerCaseHex) {
  const PublicKey key = x25519_public_key(counting<32>(0x80));
  EXPECT_EQ(key_fingerprint(key),
            "51600d1bad28ef936e05af768bbb0247569501717d98b463e8a88ce5cefeb3a7");
  for (int i = 0; i < 20; ++i) {
    const std::string fp = key_fingerprint(new_device_key_pair().public_key);
    ASSERT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  }
}

}  // namespace
}  // namespace rz::seal
