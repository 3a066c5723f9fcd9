// The symmetric seal: its frozen byte format, context binding, the order of
// the checks when opening, tamper resistance, and the error texts.
#include "seal/sym.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/text.h"
#include "seal/primitives.h"
#include "seal/random.h"
#include "seal/secret_bytes.h"

namespace rz::seal {
namespace {

// Copies into a vector that owns its bytes, because std::span has no operator== for the tests to
// compare with.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  auto b = as_bytes(text);
  return {b.begin(), b.end()};
}

// Fills the key with consecutive bytes from first, so 0x00 gives 00, 01, up to 1f. The cast wraps
// past 0xff, so a high start is still valid.
std::array<std::uint8_t, 32> counting_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

const auto kKey = counting_key(0x00);
constexpr std::string_view kContext = "secret|account";

TEST(SealSym, GoldenVectorFreezesTheFormat) {
  // Computed once with an independent XChaCha20-Poly1305 (HChaCha20 plus the
  // IETF ChaCha20-Poly1305); any change here breaks every stored value.
  std::array<std::uint8_t, 24> nonce{};
  // The nonce runs from 0x40 to 0x57, which makes it easy to find in the expected hex, straight
  // after the version byte.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  const auto plain = bytes_of("Rozuzover keeps this secret.");
  const auto sealed = testing::seal_sym_with_nonce(kKey, nonce, plain, as_bytes(kContext));
  // The value is 69 bytes: 1 for the version, 24 for the nonce, 28 of ciphertext for the 28
  // characters of text, and a 16-byte tag.
  EXPECT_EQ(hex_lower(sealed),
            "01404142434445464748494a4b4c4d4e4f505152535455565786567f05aa8f0f73fdd4ecdbcaec16b2e6"
            "d2c4b7332a36f91854896bb590f22ee1143c9e6730b49e7d63444d");
  // Opening the same value ties the reader to the frozen bytes as well as the writer.
  auto opened = open_sym(kKey, sealed, as_bytes(kContext));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
}

TEST(SealSym, LayoutAndRoundTripAcrossSizes) {
  // 15, 16 and 17 straddle a 16-byte boundary, and 70000 is more than 16 bits can count. With 0
  // the sealed value is nothing but overhead.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    const auto plain = random_bytes(n);
    const auto sealed = seal_sym(kKey, plain, as_bytes(kContext));
    // This has to stop the test on failure, since the next line reads the first byte.
    ASSERT_EQ(sealed.size(), n + kSymOverhead);
    EXPECT_EQ(sealed[0], 0x01);
    auto opened = open_sym(kKey, sealed, as_bytes(kContext));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SealSym, EverySealUsesAFreshNonce) {
  const auto plain = bytes_of("same plaintext");
  std::set<std::vector<std::uint8_t>> nonces;
  std::set<std::vector<std::uint8_t>> values;
  for (int i = 0; i < 64; ++i) {
    auto sealed = seal_sym(kKey, plain, as_bytes(kContext));
    // The half-open range from 1 to 25 is the 24 nonce bytes behind the version byte. They are
    // copied out before the next line moves the value away.
    nonces.emplace(sealed.begin() + 1, sealed.begin() + 25);
    values.insert(std::move(sealed));
  }
  EXPECT_EQ(nonces.size(), 64u);
  // This follows from distinct nonces, since each nonce is part of its value.
  EXPECT_EQ(values.size(), 64u);
}

TEST(SealSym, OpensOnlyUnderTheSameKeyAndContext) {
  const auto plain = bytes_of("device key bytes");
  const auto sealed = seal_sym(kKey, plain, as_bytes(kContext));
  // One byte changed, a byte more or less, the empty context, and a split
  // that moves bytes between the label and the context.
  for (std::string_view other :
       {"secret|accounT", "secret|account|", "secret|accoun", "", "Secret|account"}) {
    SCOPED_TRACE(other);
    auto opened = open_sym(kKey, sealed, as_bytes(other));
    ASSERT_FALSE(opened.has_value());
    // Version and length are intact here, so the refusal can only come from the tag check, and it
    // doesn't tell a wrong context from a wrong key.
    EXPECT_EQ(opened.error().kind, SealErrorKind::Decrypt);
  }
  auto other_key = kKey;
  // A single bit of the last key byte changes, 0x1f to 0x1e, which shows that the key counts to
  // its end.
  other_key[31] ^= 0x01;
  auto opened = open_sym(other_key, sealed, as_bytes(kContext));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, SealErrorKind::Decrypt);
}

TEST(SealSym, EveryFlippedByteIsRefused) {
  const auto sealed = seal_sym(kKey, bytes_of("tamper with me"), as_bytes(kContext));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // The masks flip the lowest and the highest bit of each byte in turn.
    for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      auto bad = sealed;
      bad[i] ^= mask;
      auto opened = open_sym(kKey, bad, as_bytes(kContext));
      ASSERT_FALSE(opened.has_value()) << "byte " << i;
      // Byte 0 is the version: 0x01 becomes 0x00 or 0x81, and both are refused before any
      // decryption. A flip in the nonce, the ciphertext or the tag gets as far as the tag check.
      const auto want = i == 0 ? SealErrorKind::UnsupportedVersion : SealErrorKind::Decrypt;
      EXPECT_EQ(opened.error().kind, want) << "byte " << i;
    }
  }
}

TEST(SealSym, TruncatedOrExtendedValuesAreRefused) {
  const auto sealed = seal_sym(kKey, bytes_of("0123456789"), as_bytes(kContext));
  // Ten bytes of text seal to 51, so lengths 0 to 50 are tried. 0 to 40 can't hold the overhead
  // and are malformed; 41 to 50 parse, but fail the tag check.
  for (std::size_t len = 0; len < sealed.size(); ++len) {
    auto opened = open_sym(kKey, std::span(sealed).first(len), as_bytes(kContext));
    ASSERT_FALSE(opened.has_value()) << len;
    const auto want = len < kSymOverhead ? SealErrorKind::Malformed : SealErrorKind::Decrypt;
    EXPECT_EQ(opened.error().kind, want) << len;
  }
  auto longer = sealed;
  // One more byte shifts the window in which the tag is expected, so even a trailing zero is
  // noticed.
  longer.push_back(0);
  EXPECT_EQ(open_sym(kKey, longer, as_bytes(kContext)).error().kind, SealErrorKind::Decrypt);
}

TEST(SealSym, OpenChecksRunInOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    SealError want;
  };
  // The order is empty input, version, length, tag. An input with two faults shows which check
  // comes first: the single byte 0x02 is too short and of an unknown version, and the version is
  // what gets reported.
  const Case cases[] = {
      {"empty is malformed, not a version", {}, SealError::malformed()},
      {"version before length", {0x02}, SealError::unsupported_version(2)},
      {"41 bytes of version 2", std::vector<std::uint8_t>(41, 0x02),
       SealError::unsupported_version(2)},
      {"40 bytes of version 1", std::vector<std::uint8_t>(40, 0x01), SealError::malformed()},
      {"41 bytes of version 1, wrong tag", std::vector<std::uint8_t>(41, 0x01),
       SealError::decrypt()},
      {"version 0", std::vector<std::uint8_t>(60, 0x00), SealError::unsupported_version(0)},
  };
  for (const auto& c : cases) {
    auto opened = open_sym(kKey, c.input, as_bytes(kContext));
    ASSERT_FALSE(opened.has_value()) << c.name;
    // Compares the whole error and not just its kind, so the version number it carries has to
    // match too.
    EXPECT_EQ(opened.error(), c.want) << c.name;
  }
}

// One opener reused for value after value answers what open_sym answers
// for each: the same bytes (whatever size the one before had) and the same
// error.
TEST(SealSym, AReusedOpenerAnswersWhatOpenSymAnswers) {
  // The sizes jump from large to small and back, so bytes left over from a longer value would show
  // up in a shorter one.
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t n : {70000u, 17u, 0u, 1000u, 1u, 70001u})
    inputs.push_back(seal_sym(kKey, random_bytes(n), as_bytes(kContext)));
  auto flipped = inputs[1];
  // Byte 30 lies in the ciphertext, which starts at 25 and is 17 bytes long here.
  flipped[30] ^= 0x01;
  inputs.push_back(flipped);
  // The first 40 bytes of a good value are one short of the 41 bytes of overhead.
  inputs.push_back(std::vector<std::uint8_t>(inputs[3].begin(), inputs[3].begin() + 40));
  inputs.push_back({});
  inputs.push_back(std::vector<std::uint8_t>(41, 0x02));
  // A good value follows four bad ones, so a failure must not spoil the opener for what comes
  // next.
  inputs.push_back(inputs[4]);
  SymOpener opener;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    // The second context differs in one letter, so good values are refused too, in between the
    // successful opens.
    for (std::string_view context : {kContext, std::string_view("secret|accounT")}) {
      const auto want = open_sym(kKey, inputs[i], as_bytes(context));
      const auto got = opener.open(kKey, inputs[i], as_bytes(context));
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want)
        EXPECT_EQ(bytes_of(*got), *want);
      else
        EXPECT_EQ(got.error(), want.error());
    }
  }
}

TEST(SealSym, AssociatedDataIsLabelThenContextUnframed) {
  // The bar in the result comes from the context argument; seal_aad adds no separator of its own.
  EXPECT_EQ(seal_aad(as_bytes("ab"), as_bytes("|cd")), bytes_of("ab|cd"));
  EXPECT_EQ(seal_aad(as_bytes(SYM_LABEL), {}), bytes_of(SYM_LABEL));
  EXPECT_TRUE(seal_aad({}, {}).empty());
}

TEST(SealError, DisplayTexts) {
  const std::pair<SealError, std::string_view> cases[] = {
      {SealError::unsupported_version(2), "unsupported format version 2"},
      {SealError::unsupported_version(255), "unsupported format version 255"},
      {SealError::malformed(), "malformed encrypted data"},
      {SealError::decrypt(),
       "decryption failed: wrong key, wrong context, or the data was modified"},
      {SealError::invalid_key(kPublicKeyLengthText), "invalid key: a public key is 32 bytes"},
      {SealError::invalid_key(kLowOrderKeyText),
       "invalid key: the recipient public key is not a valid X25519 key"},
      {SealError::invalid_base64(), "invalid base64"},
      {SealError::json("expected a string"), "JSON: expected a string"},
      {SealError::invalid_recovery_code(), "invalid recovery code"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// The opened plaintext is secret until its caller decides otherwise: it
// comes in a buffer that wipes itself, on every path out of the caller.
TEST(XChaCha, OpenGivesTheWhollyCheckedPlaintextInASelfWipingBuffer) {
  // Only the first byte is set; the rest of the array is zero.
  const std::array<std::uint8_t, 32> key{7};
  const std::array<std::uint8_t, 24> nonce{9};
  const std::vector<std::uint8_t> aad{1, 2};
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
    const auto plain = random_bytes(n);
    // At this level the output is just ciphertext and a 16-byte tag, written into a buffer the
    // caller has sized. The nonce is passed separately.
    std::vector<std::uint8_t> sealed(n + 16);
    xchacha_seal(key, nonce, plain, aad, sealed.data());
    std::optional<SecretBytes> opened = xchacha_open(key, nonce, sealed, aad);
    ASSERT_TRUE(opened.has_value()) << n;
    EXPECT_EQ(*opened, SecretBytes(std::span<const std::uint8_t>(plain))) << n;
    // The last byte belongs to the tag, so this works for n = 0 as well, where the tag is all
    // there is.
    sealed.back() ^= 1;
    EXPECT_FALSE(xchacha_open(key, nonce, sealed, aad).has_value()) << n;
  }
  // 15 bytes can't hold a tag, so the length has to be checked before 16 is subtracted from it.
  EXPECT_FALSE(xchacha_open(key, nonce, std::vector<std::uint8_t>(15), aad).has_value());
}

TEST(SecretBytes, CopiesAreDeepAndMovesEmptyTheSource) {
  SecretBytes a = SecretBytes::random(32);
  SecretBytes b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());
  // Writing to the copy must leave the source as it was.
  b.data()[0] ^= 1;
  EXPECT_FALSE(a == b);
  SecretBytes c = std::move(a);
  EXPECT_EQ(c.size(), 32u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  std::vector<std::uint8_t> raw{1, 2, 3};
  SecretBytes d = SecretBytes::take(raw);
  // take empties the vector it is given, so the caller isn't left holding the bytes in an ordinary
  // buffer.
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(d, SecretBytes(std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(NewId, IsALowerCaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t j = 0; j < id.size(); ++j) {
      // The groups are 8, 4, 4, 4 and 12 digits long, which puts the hyphens at 8, 13, 18 and 23.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE(is_ascii_xdigit(id[j]) && !is_ascii_upper(id[j])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace rz::seal
