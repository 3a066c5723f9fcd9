// Pairing, recovery and safety codes: golden values (checked against Python's
// hashlib and `cryptography`'s HKDF), the code formats as one table, the
// normalisation of typed recovery codes, and the frozen labels.
#include "seal/codes.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/key_grant.h"
#include "seal/sealed_box.h"
#include "seal/tests/seal_test_util.h"

namespace rz::seal {
namespace {

using test::counting;

const PublicKey kApprover = x25519_public_key(counting<32>(0x80));
const PublicKey kNewDevice = x25519_public_key(counting<32>(0x20));
constexpr std::string_view kShownCode = "0123-4567-89AB-CDEF-GHJK-MNPQ-RS";
constexpr std::string_view kShownCodeKeyW1 =
    "f57a8217ea41ceb44a09d1719063635facfd54e937e0022a7afa349d2b6792f3";

TEST(CodeLabels, HaveTheirLengthsAndAreAllDistinct) {
  const std::string_view labels[] = {
      SYM_LABEL,         SEAL_LABEL,         ATTEST_LABEL,       POLICY_LABEL,
      ATTEST_TAG_DOMAIN, ATTEST_TAG_PURPOSE, ATTEST_TAG_VERSION, POLICY_PREFIX,
      GRANT_PREFIX,      PAIRING_LABEL,      RECOVERY_LABEL,     SAFETY_LABEL,
  };
  std::set<std::string_view> seen(std::begin(labels), std::end(labels));
  EXPECT_EQ(seen.size(), std::size(labels));
  for (auto label : labels)
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7f) << label;
}

TEST(PairingCode, GoldenValueAndRoles) {
  const auto nonce = counting<16>(0x10);
  EXPECT_EQ(pairing_code("pair-1", kApprover, kNewDevice, nonce), "1433");
  // Swapped roles give another code: the roles are part of the input.
  EXPECT_EQ(pairing_code("pair-1", kNewDevice, kApprover, nonce), "4074");
  EXPECT_NE(pairing_code("pair-2", kApprover, kNewDevice, nonce), "1433");
}

TEST(PairingCode, DigitsFromTheDigestHead) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {10007, "0007"}, {0, "0000"}, {9999, "9999"}, {10000, "0000"}, {0xFFFFFFFF, "7295"}};
  for (const auto& [head, code] : cases) {
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0xAB);  // bytes past the fourth must not matter
    digest[0] = static_cast<std::uint8_t>(head >> 24);
    digest[1] = static_cast<std::uint8_t>(head >> 16);
    digest[2] = static_cast<std::uint8_t>(head >> 8);
    digest[3] = static_cast<std::uint8_t>(head);
    EXPECT_EQ(pairing_code_from_digest(digest), code) << head;
  }
}

// The three code formats: what a valid code looks like, character by
// character. 'd' is a decimal digit, 'a' a recovery-alphabet symbol, other
// characters stand for themselves.
TEST(CodeFormats, ShapesOfEveryCode) {
  const std::string key_b64 = b64_encode_nopad(kApprover);
  const std::pair<std::string, std::string_view> cases[] = {
      {pairing_code("p", kApprover, kNewDevice, {}), "dddd"},
      {new_recovery_code(), "aaaa-aaaa-aaaa-aaaa-aaaa-aaaa-aa"},
      {safety_code(key_b64), "dddd dddd dddd"},
      {safety_code(b64_encode_padded(kNewDevice)), "dddd dddd dddd"},
  };
  for (const auto& [code, shape] : cases) {
    ASSERT_EQ(code.size(), shape.size()) << code;
    for (std::size_t i = 0; i < code.size(); ++i) {
      const char c = code[i];
      switch (shape[i]) {
        case 'd':
          EXPECT_TRUE(c >= '0' && c <= '9') << code << " at " << i;
          break;
        case 'a':
          EXPECT_NE(RECOVERY_ALPHABET.find(c), std::string_view::npos) << code;
          break;
        default:
          EXPECT_EQ(c, shape[i]) << code << " at " << i;
      }
    }
  }
}

TEST(RecoveryCode, FreshCodesUseTheWholeAlphabetAndNormaliseToThemselves) {
  std::set<char> symbols;
  std::set<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    const std::string code = new_recovery_code();
    ASSERT_EQ(code.size(), kRecoveryCodeChars);
    for (std::size_t pos : {4u, 9u, 14u, 19u, 24u, 29u}) ASSERT_EQ(code[pos], '-') << code;
    for (char c : code)
      if (c != '-') symbols.insert(c);
    auto key = recovery_key_from_code(code, as_bytes("w1"));
    ASSERT_TRUE(key.has_value()) << code;
    EXPECT_EQ(key->size(), 32u);
    codes.insert(code);
  }
  EXPECT_EQ(symbols.size(), 32u);  // 200 x 26 draws: every symbol shows up
  EXPECT_EQ(codes.size(), 200u);
}

TEST(RecoveryCode, GoldenKeyAndContextSeparation) {
  auto key = recovery_key_from_code(kShownCode, as_bytes("w1"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(hex_lower(key->span()), kShownCodeKeyW1);
  auto other = recovery_key_from_code(kShownCode, as_bytes("w2"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(hex_lower(other->span()),
            "73b25701d889cecde1e36ee2bf855e5a952d045da92e635c2984a8d6225a3a0b");
  // A kit sealed under one workspace's recovery key does not open under
  // another's.
  const auto kit = seal_sym(key->fixed<32>(), counting<32>(7), as_bytes("kit"));
  EXPECT_EQ(open_sym(other->fixed<32>(), kit, as_bytes("kit")).error(), SealError::decrypt());
}

// How typed text is read: every accepted variant gives the key of the code
// as shown; every refused one gives InvalidRecoveryCode.
TEST(RecoveryCode, NormalisationOfTypedText) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RS", true},
      {"0123-4567-89ab-cdef-ghjk-mnpq-rs", true},  // lower case
      {"0123 4567 89AB CDEF GHJK MNPQ RS", true},  // spaces for dashes
      {"0123\u20134567\u201389AB\u2013CDEF\u2013GHJK\u2013MNPQ\u2013RS", true},  // en dashes
      {"o123-4567-89AB-CDEF-GHJK-MNPQ-RS", true},                                // o for 0
      {"O123-4567-89AB-CDEF-GHJK-MNPQ-RS", true},                                // O for 0
      {"0l23-4567-89AB-CDEF-GHJK-MNPQ-RS", true},                                // l for 1
      {"0I23-4567-89AB-CDEF-GHJK-MNPQ-RS", true},                                // I for 1
      {"0i23-4567-89AB-CDEF-GHJK-MNPQ-RS", true},                                // i for 1
      {"0123456789ABCDEFGHJKMNPQRS", true},                                      // no separators
      {"  0.1_2-3--4567\t89AB\nCDEF\u00a0GHJK\u3000MNPQ\u2212RS \r\n", true},
      {"0123\u20104567\u201589AB\u2011CDEF\u2012GHJK\u2014MNPQ\u2028RS", true},
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-R", false},        // 25 symbols
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RST", false},      // 27 symbols
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RU", false},       // U is not in the alphabet
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-R\u00c9", false},  // accented letter
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-R+", false},
      {"0123,4567,89AB,CDEF,GHJK,MNPQ,RS", false},          // comma is no separator
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RS\u200b", false},    // zero-width space is not White_Space
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-R\xc1\x93", false},   // overlong "S"
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RS\xff", false},      // not UTF-8
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RS\xe2\x80", false},  // cut-off sequence
      {"", false},
      {"----", false},
  };
  for (const auto& [typed, ok] : cases) {
    SCOPED_TRACE(typed);
    auto key = recovery_key_from_code(typed, as_bytes("w1"));
    if (ok) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(hex_lower(key->span()), kShownCodeKeyW1);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), SealError::invalid_recovery_code());
      EXPECT_EQ(key.error().display(), "invalid recovery code");
    }
  }
}

TEST(SafetyCode, GoldenValueAndUnreadableKeys) {
  const std::string padded = b64_encode_padded(kApprover);
  EXPECT_EQ(padded, "ST6C/HRGSlkmiBdiPSBTxeuOLMSpiLT+4XnsawENUx0=");
  EXPECT_EQ(safety_code(padded), "3630 3778 2950");
  EXPECT_EQ(safety_code(b64_encode_nopad(kApprover)), "3630 3778 2950");
  EXPECT_NE(safety_code(b64_encode_nopad(kNewDevice)), "3630 3778 2950");
  for (std::string bad : {b64_encode_nopad(random_bytes(31)), b64_encode_nopad(random_bytes(33)),
                          std::string("not base64"), std::string(""),
                          b64url_encode_nopad(counting<32>(0xf8)),  // URL-safe alphabet
                          " " + padded}) {
    EXPECT_EQ(safety_code(bad), "\u2014") << bad;
  }
}

}  // namespace
}  // namespace rz::seal
