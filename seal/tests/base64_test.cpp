// Base64 text forms: RFC 4648 vectors, the strictness of the stored form,
// and what the lenient reader accepts.
#include "seal/base64.h"

#include <gtest/gtest.h>

#include "seal/random.h"

namespace rz::seal {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  auto b = as_bytes(text);
  return {b.begin(), b.end()};
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, padded] : cases) {
    const auto bytes = bytes_of(plain);
    std::string unpadded(padded.substr(0, padded.find('=')));
    EXPECT_EQ(b64_encode_padded(bytes), padded);
    EXPECT_EQ(b64_encode_nopad(bytes), unpadded);
    EXPECT_EQ(b64url_encode_nopad(bytes), unpadded);
    EXPECT_EQ(b64_decode_nopad(unpadded), bytes) << unpadded;
    EXPECT_EQ(b64url_decode_nopad(unpadded), bytes) << unpadded;
    EXPECT_EQ(decode_base64_any(padded), bytes) << padded;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64_encode_nopad(bytes), "+/+/");
  EXPECT_EQ(b64url_encode_nopad(bytes), "-_-_");
  EXPECT_EQ(b64_decode_nopad("+/+/"), bytes);
  EXPECT_EQ(b64url_decode_nopad("-_-_"), bytes);
  EXPECT_FALSE(b64_decode_nopad("-_-_"));
  EXPECT_FALSE(b64url_decode_nopad("+/+/"));
}

TEST(Base64, RoundTripsEveryLength) {
  for (std::size_t n = 0; n <= 70; ++n) {
    const auto bytes = random_bytes(n);
    EXPECT_EQ(b64_decode_nopad(b64_encode_nopad(bytes)), bytes) << n;
    EXPECT_EQ(b64url_decode_nopad(b64url_encode_nopad(bytes)), bytes) << n;
    EXPECT_EQ(decode_base64_any(b64_encode_padded(bytes)), bytes) << n;
  }
}

TEST(Base64, StrictDecodersRefuseAnythingButTheCanonicalForm) {
  for (std::string_view text : {
           "Zg==",          // padding
           "Zg=",           // part of the padding
           "Zm9v=",         // padding after a full group
           "Z",             // a single character left over
           "Zm9vY",         // the same after a full group
           "Zh",            // nonzero trailing bits (one byte)
           "Zm9",           // nonzero trailing bits (two bytes)
           " Zm9v",         // blanks are not trimmed here
           "Zm9v\n",        //
           "Zm 9v",         //
           "Zm9v\xc3\xa9",  // outside the alphabet
       }) {
    EXPECT_FALSE(b64_decode_nopad(text)) << text;
    EXPECT_FALSE(b64url_decode_nopad(text)) << text;
  }
  // A NUL inside the text is a character like any other, not an end.
  EXPECT_FALSE(b64_decode_nopad(std::string_view("Zg\0\0", 4)));
}

TEST(Base64, LenientReaderAcceptsEitherAlphabetPaddingAndBlanks) {
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x10, 0xfe};  // uses both odd symbols
  const std::string url = b64url_encode_nopad(bytes);
  ASSERT_EQ(url, "-_8Q_g");
  for (std::string_view text : {
           "-_8Q_g",
           "+/8Q/g==",                        // standard alphabet, padded
           "+/8Q/g=",                         // part of the padding
           "  +/8Q/g==\r\n\t",                // ASCII blanks around
           "\xe3\x80\x80-_8Q_g\xc2\xa0",      // U+3000 before, U+00A0 after
           "\xe2\x80\x83+_8Q/g\xe2\x80\xa8",  // U+2003, U+2028; alphabets mixed
       }) {
    auto got = decode_base64_any(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, bytes) << text;
  }
}

TEST(Base64, LenientReaderStillRefusesBrokenText) {
  for (std::string_view text : {
           "+/8Q/g===",         // too much padding
           "Zm9v=",             // padding after a full group
           "Zg==Zg",            // padding inside
           "Zh==",              // nonzero trailing bits
           "Z",                 // a single character left over
           "Zm 9v",             // blanks inside
           "Zm9v\xe2\x80\x8b",  // U+200B is not white space
           "Zm9v*",
       }) {
    auto got = decode_base64_any(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), SealError::invalid_base64());
  }
  EXPECT_EQ(decode_base64_any(" \n"), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace rz::seal

namespace rz::seal {
namespace {

TEST(Base64, StandardReaderIgnoresOnlyTrailingPadding) {
  const std::vector<std::uint8_t> foob = {'f', 'o', 'o', 'b'};
  const std::pair<std::string_view, bool> cases[] = {
      {"Zm9vYg", true},    {"Zm9vYg==", true},
      {"Zm9vYg=", true},   {"Zm9vYg=====", true},  // every trailing "=" goes, however many
      {"Zm9v=Yg", false},                          // "=" inside the text
      {" Zm9vYg", false},                          // no trimming
      {"Zm9vYg\n", false}, {"Zm9vYh", false},      // nonzero trailing bits
      {"Zm9vY", false},                            // a last group of one character
  };
  for (const auto& [text, ok] : cases) {
    auto got = decode_base64_std(text);
    EXPECT_EQ(got.has_value(), ok) << text;
    if (ok && got) {
      EXPECT_EQ(*got, foob) << text;
    }
  }
  EXPECT_FALSE(decode_base64_std("-_-_").has_value());  // URL-safe alphabet refused
  EXPECT_EQ(decode_base64_std("+/+/"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
  EXPECT_EQ(decode_base64_std("===="), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace rz::seal
