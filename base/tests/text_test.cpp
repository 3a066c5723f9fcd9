// The shared text helpers: ASCII case that ignores the process locale,
// trimming, UTF-8 and character counts, cuts told of in the interface
// language, character replacement, hexadecimal and every base64 form.
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/lang.h"
#include "tests/support/turkish_locale.h"

namespace rz {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(AsciiText, CaseFoldsOnlyAsciiLetters) {
  const struct {
    std::string_view in, upper, lower;
  } cases[] = {
      {"select * from t limit 5", "SELECT * FROM T LIMIT 5", "select * from t limit 5"},
      {"Into @x", "INTO @X", "into @x"},
      {"iI\xc4\xb1\xc4\xb0", "II\xc4\xb1\xc4\xb0", "ii\xc4\xb1\xc4\xb0"},  // ı and İ kept
      {"caf\xc3\xa9", "CAF\xc3\xa9", "caf\xc3\xa9"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of the letter ranges
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_ascii_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(to_ascii_lower(c.in), c.lower) << c.in;
  }
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("limit", "LIMI"));
  EXPECT_FALSE(iequals("\xc4\xb0", "\xc4\xb1"));
  EXPECT_FALSE(iequals("@", "`"));  // differ by the case bit, but are no letters
  EXPECT_TRUE(istarts_with("Content-Length: 5", "content-length:"));
  EXPECT_FALSE(istarts_with("Content", "content-length:"));
}

TEST(AsciiText, ClassesAreAsciiOnly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    EXPECT_EQ(is_ascii_digit(c), digit) << b;
    EXPECT_EQ(is_ascii_alpha(c), alpha) << b;
    EXPECT_EQ(is_ascii_alnum(c), digit || alpha) << b;
    EXPECT_EQ(is_ascii_space(c), b == ' ' || (b >= 9 && b <= 13)) << b;
    EXPECT_EQ(is_ascii_xdigit(c), hex_digit_value(c) >= 0) << b;
  }
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

// The C library's own mapping differs here, so these would fail with
// toupper/tolower; ours must not move.
TEST(AsciiText, CaseIgnoresATurkishProcessLocale) {
  RZ_UNDER_TURKISH_LOCALE(turkish);
  EXPECT_EQ(to_ascii_upper("limit into"), "LIMIT INTO");
  EXPECT_EQ(to_ascii_lower("LIMIT INTO"), "limit into");
  EXPECT_TRUE(iequals("into", "INTO"));
  EXPECT_TRUE(is_ascii_alpha('i') && is_ascii_upper('I'));
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ascii(" \t\v\f\r\nab c\n"), "ab c");
  EXPECT_EQ(trim_ascii("\xc2\xa0x"), "\xc2\xa0x");
  EXPECT_EQ(trim_space(" \t\v\f\r\nab c\xc2\x85"), "ab c");
  EXPECT_EQ(trim_space("\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f x"), "x");
  EXPECT_EQ(trim_space("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(trim_space("\xe2\x80\x8bx\xe2\x80\x8b"), "\xe2\x80\x8bx\xe2\x80\x8b");
  EXPECT_EQ(trim_space("\xc2"), "\xc2");  // a broken sequence is left alone
  EXPECT_EQ(trim_space("\xe3\x80\x80"), "");
  EXPECT_EQ(trim_space_start("\xe3\x80\x80 x "), "x ");
}

TEST(Utf8, ValidityAndLossyDecoding) {
  const struct {
    std::string_view in;
    bool valid;
    std::string_view lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"a\xe2\x82", false, "a\xef\xbf\xbd"},                 // cut short: one replacement
      {"\x80x", false, "\xef\xbf\xbdx"},                     // stray continuation byte
      {std::string_view("\0", 1), true, std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
  std::string out;
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(Characters, CountsCutsAndNotes) {
  const std::string han81 = [] {
    std::string s;
    for (int i = 0; i < 81; ++i) s += "字";
    return s;
  }();
  EXPECT_EQ(char_count(han81), 81u);
  EXPECT_EQ(char_count("\xff\xfe"), 2u);  // each ill-formed byte is one character
  EXPECT_EQ(char_prefix("😀é!", 2), "😀é");
  EXPECT_EQ(char_prefix("ab", 5), "ab");

  struct Case {
    Lang lang;
    std::string text;
    std::size_t n;
    std::string out;
  };
  const std::string han80 = han81.substr(0, 240);
  for (const Case& c : {Case{Lang::en, han81, 80, han80 + "\n…(truncated)"},
                        Case{Lang::zh, han81, 80, han80 + "\n…(已截断)"},
                        Case{Lang::en, han80, 80, han80},  // exactly the limit: not cut
                        Case{Lang::en, "", 80, ""}, Case{Lang::en, "abc", 0, "\n…(truncated)"}}) {
    set_ui_lang(c.lang);
    EXPECT_EQ(truncate_with_note(c.text, c.n), c.out) << c.n;
  }
  set_ui_lang(Lang::zh);
}

TEST(Characters, ReplacementIsNotScannedAgain) {
  // The LIKE escapes, in the order the conversation search applies them.
  std::string like =
      replace_char(replace_char(replace_char("50%_off\\", '\\', "\\\\"), '%', "\\%"), '_', "\\_");
  EXPECT_EQ(like, "50\\%\\_off\\\\");
  EXPECT_EQ(replace_char("<a>", '<', "\\u003c"), "\\u003ca>");
  EXPECT_EQ(replace_char("\"x\"", '"', "\"\""), "\"\"x\"\"");
  EXPECT_EQ(replace_char("", 'a', "b"), "");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0xde, 0xad}), "dead");
  EXPECT_EQ(hex_lower(std::string_view()), "");
  std::string out = "x'";
  append_hex_lower(out, "ab");
  EXPECT_EQ(out, "x'6162");
}

TEST(Base64Codec, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  using enum Base64Alphabet;
  using enum Base64Padding;
  // One buffer for every value, longer and shorter ones in turn.
  std::vector<std::uint8_t> reused{1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& [plain, padded] : cases) {
    const auto bytes = bytes_of(plain);
    const std::string unpadded(padded.substr(0, padded.find('=')));
    EXPECT_EQ(base64_encode(plain), padded);
    EXPECT_EQ(base64_encode(bytes, Standard, None), unpadded);
    EXPECT_EQ(base64_encode(bytes, UrlSafe, Required), padded);
    EXPECT_EQ(base64_decode(padded), bytes) << padded;
    EXPECT_EQ(base64_decode(padded, UrlSafe, Required), bytes) << padded;
    EXPECT_EQ(base64_decode(unpadded, Standard, None), bytes) << unpadded;
    EXPECT_EQ(base64_decode(unpadded, UrlSafe, None), bytes) << unpadded;
    EXPECT_EQ(base64_decode_lenient(padded), bytes) << padded;
    EXPECT_EQ(base64_decode_lenient(unpadded), bytes) << unpadded;
    ASSERT_TRUE(base64_decode_unpadded_into(unpadded, reused)) << unpadded;
    EXPECT_EQ(reused, bytes) << unpadded;
    if (padded != unpadded) {
      EXPECT_FALSE(base64_decode_unpadded_into(padded, reused)) << padded;
      EXPECT_FALSE(base64_decode(unpadded)) << "padding is required: " << unpadded;
      EXPECT_FALSE(base64_decode(padded, Standard, None)) << "no padding allowed: " << padded;
    }
  }
}

TEST(Base64Codec, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_FALSE(base64_decode("-_-_"));
  EXPECT_FALSE(base64_decode("+/+/", Base64Alphabet::UrlSafe));
  EXPECT_EQ(base64_decode_lenient("-_+/"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
}

TEST(Base64Codec, StrictPaddedReaderRefusesAnythingButTheCanonicalForm) {
  for (std::string_view text : {
           "Zg",        // padding missing
           "Zg=",       // part of the padding
           "Zg===",     // too much
           "Zm9v====",  // a whole group of padding
           "Zm9v=",     // padding after a full group
           "Zh==",      // nonzero trailing bits (one byte)
           "Zm9=",      // nonzero trailing bits (two bytes)
           "Zg==Zg==",  // padding inside
           "Zm=v",      //
           "Z===",      // a single character before the padding
           " Zg==",     // blanks are not trimmed
           "Zg==\n",    //
       }) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
  // A NUL inside the text is a character like any other, not an end.
  EXPECT_FALSE(
      base64_decode(std::string_view("Zg\0\0", 4), Base64Alphabet::Standard, Base64Padding::None));
  // The reused buffer's reader refuses what the unpadded reader refuses.
  std::vector<std::uint8_t> reused;
  for (std::string_view text : {"Zh", "Zm9", "Z", "Zm9vZ", "Zg=", " Zg", "-_-_", "Zm\n9v"})
    EXPECT_FALSE(base64_decode_unpadded_into(text, reused)) << text;
}

TEST(Base64Codec, LenientReaderAcceptsBlanksAndPartialPaddingOnly) {
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x10, 0xfe};
  for (std::string_view text :
       {"-_8Q_g", "+/8Q/g==", "+/8Q/g=", "  +/8Q/g==\r\n\t", "\xe3\x80\x80-_8Q_g\xc2\xa0"}) {
    EXPECT_EQ(base64_decode_lenient(text), bytes) << text;
  }
  for (std::string_view text : {"+/8Q/g===", "Zm9v=", "Zg==Zg", "Zh==", "Z", "Zm 9v"}) {
    EXPECT_FALSE(base64_decode_lenient(text)) << text;
  }
}

}  // namespace
}  // namespace rz
