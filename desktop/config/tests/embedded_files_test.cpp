// The embedded front-end table: the hash, lookups (hits, misses and
// near-misses), decoding failures, the listing and the script digests.
#include "desktop/config/embedded_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "desktop/config/siphash.h"
#include "desktop/config/tests/test_util.h"

namespace rz {
namespace {

using namespace std::literals;

// The files of ui/ as served; README.md is a developer note and not served.
const std::vector<std::string> kServedPaths = {
    "/assets/core-BUhCcD2K.js",
    "/assets/event-Cs6lN1fb.js",
    "/assets/index-5CsP6Cnh.css",
    "/assets/index-CAjS_1Sx.js",
    "/assets/mock-DQRt8QGH.js",
    "/icon.png",
    "/index.html",
    "/rozuzover.svg",
};

// Writes each half with its low byte first, h1 before h2, which is the byte order of the published
// vectors. An h1 ending in 0xa3 gives 0xa3 as byte 0.
std::array<std::uint8_t, 16> bytes_of(const SipHash128& h) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(h.h1 >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.h2 >> (8 * i));
  }
  return out;
}

TEST(SipHash, MatchesTheReferenceVectorsOfThe128BitForm) {
  // Key 00..0f, message 00..n-1.
  const std::array<std::array<std::uint8_t, 16>, 6> want = {{
      {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
       0x93},
      {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
       0x45},
      {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff,
       0xe4},
      {0x9c, 0x70, 0xb6, 0x0c, 0x52, 0x67, 0xa9, 0x4e, 0x5f, 0x33, 0xb6, 0xb0, 0x29, 0x85, 0xed,
       0x51},
      {0xf8, 0x81, 0x64, 0xc1, 0x2d, 0x9c, 0x8f, 0xaf, 0x7d, 0x0f, 0x6e, 0x7c, 0x7b, 0xcd, 0x55,
       0x79},
      {0x13, 0x68, 0x87, 0x59, 0x80, 0x77, 0x6f, 0x88, 0x54, 0x52, 0x7a, 0x07, 0x69, 0x0e, 0x96,
       0x27},
  }};
  // The `s` suffix keeps the length; as a plain C string the text would end at its first byte,
  // which is zero.
  const std::string message = "\x00\x01\x02\x03\x04\x05"s;
  for (std::size_t n = 0; n < want.size(); ++n) {
    // The key bytes 00 to 0f are read as two little-endian words, so 00..07 becomes
    // 0x0706050403020100. Lengths run from 0 to 5, all below 8, so only the final word with the
    // length in its top byte is compressed here, not the whole-word loop.
    EXPECT_EQ(bytes_of(siphash128<2, 4>(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL,
                                        std::string_view(message).substr(0, n))),
              want[n])
        << "length " << n;
  }
  // The table's variant has fewer rounds and so another value.
  EXPECT_NE(bytes_of(siphash13_128(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, "")), want[0]);
}

class EmbeddedTable : public ::testing::Test {
 protected:
  // Built anew for each test, over the table compiled into the program.
  EmbeddedFilesSource source{builtin_embedded_files()};
};

TEST_F(EmbeddedTable, EveryFileOfUiDecodesToItsContentOnDisk) {
  for (const std::string& path : kServedPaths) {
    const auto body = source.load_file(path);
    ASSERT_TRUE(body) << path;
    // Compares with the file on disk, so a table generated from older files in ui/ fails here.
    EXPECT_EQ(test::as_text(*body), test::read_ui_file(path)) << path;
  }
}

TEST_F(EmbeddedTable, TheEntryPageHasTheSkeletonOfTheFrontEnd) {
  const std::string page = test::as_text(source.load_file("/index.html").value());
  for (std::string_view part :
       {"<html lang=\"zh-CN\">", "<title>Rozuzover</title>", "<div id=\"root\"></div>",
        "<script type=\"module\" src=\"/assets/index-CAjS_1Sx.js\"></script>",
        "<link rel=\"stylesheet\" href=\"/assets/index-5CsP6Cnh.css\">"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // One script element only, and it is not inline.
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
}

TEST_F(EmbeddedTable, KeysMatchExactlyWithoutNormalising) {
  // The key with a trailing zero byte needs the `sv` suffix: it is then 12 characters long and
  // must miss. Without the suffix it would shrink to the valid 11-character key.
  const std::string_view keys[] = {"index.html",
                                   "/index.html/",
                                   "/Index.html",
                                   "/INDEX.HTML",
                                   "/",
                                   "",
                                   "/index.htm",
                                   "/index.html\0"sv,
                                   "//index.html",
                                   "/assets/core-BUhCcD2K.JS",
                                   "/assets/core-bUhCcD2K.js",
                                   "/assets/",
                                   "/icon.png.br",
                                   "/missing.js"};
  for (std::string_view key : keys) {
    EXPECT_FALSE(source.load_file(key)) << "key '" << key << "'";
  }
}

TEST_F(EmbeddedTable, EverySlotIsOccupiedAndListedInSlotOrder) {
  const auto listed = source.list_files();
  ASSERT_EQ(listed.size(), kServedPaths.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& [path, stored] = listed[i];
    EXPECT_EQ(path, source.table().files.slots[i].path);
    // Equal pointers show that the listing refers to the table's own bytes and does not copy them.
    EXPECT_EQ(stored.data(), source.table().files.slots[i].data.data());
    // Hashing the path must lead back to the slot it came from, which checks the generator's
    // displacement pairs against the run-time hash.
    EXPECT_EQ(source.table().files.find(path), &source.table().files.slots[i]);
    seen.insert(std::string(path));
  }
  // With the equal counts checked above, equal sets also rule out a path listed twice.
  EXPECT_EQ(seen, std::set<std::string>(kServedPaths.begin(), kServedPaths.end()));
}

TEST_F(EmbeddedTable, EveryFileIsStoredCompressedEvenWhenThatIsLarger) {
  for (const auto& [path, stored] : source.list_files()) {
    // Decodes the stored bytes directly. A file kept uncompressed because compression didn't pay
    // would fail here.
    const auto decoded = brotli_decode(stored);
    ASSERT_TRUE(decoded) << path;
    EXPECT_EQ(decoded->size(), test::read_ui_file(path).size()) << path;
  }
}

TEST_F(EmbeddedTable, ScriptHashesAreTheSortedDigestsOfTheScriptFiles) {
  std::vector<std::string> want;
  for (const std::string& path : kServedPaths) {
    if (path.ends_with(".js")) want.push_back(test::csp_sha256(test::read_ui_file(path)));
  }
  // `got` is compared unsorted, so the table itself must hold the digests in this order.
  std::sort(want.begin(), want.end());
  ASSERT_EQ(want.size(), 4u);

  // The entry page has no inline script, so its list adds nothing; a path
  // without an entry gets the same global list.
  for (std::string_view page : {"/index.html", "/assets/index-5CsP6Cnh.css", "/nowhere"}) {
    std::vector<std::string> got;
    for (const ScriptHash& h : source.script_hashes_for_page(page)) {
      EXPECT_EQ(h.kind, HashKind::script);
      // A quoted source is `'sha256-` (8 characters), 44 base64 characters for the 32-byte digest,
      // and the closing quote: 53.
      EXPECT_EQ(h.source.size(), 53u);
      got.emplace_back(h.source);
    }
    EXPECT_EQ(got, want) << page;
  }
  // The page has an entry with an empty list, which is different from having no entry.
  ASSERT_NE(source.table().page_script_hashes.find("/index.html"), nullptr);
  EXPECT_TRUE(source.table().page_script_hashes.find("/index.html")->hashes.empty());
}

TEST_F(EmbeddedTable, PageServerFallsBackToTheEntryPageForRoutes) {
  const std::string entry = test::read_ui_file("/index.html");
  struct Case {
    std::string_view path, key;
  };
  // `key` names the file really served, so it shows the fallback: a front-end route such as
  // `/workspace/42/table` gets the entry page instead of an error.
  for (const Case& c :
       {Case{"", "/index.html"}, Case{"/index.html", "/index.html"}, Case{"/index", "/index.html"},
        Case{"/workspace/42/table", "/index.html"}, Case{"/", "/index.html"}}) {
    const auto page = resolve_page(source, c.path);
    ASSERT_TRUE(page) << c.path;
    EXPECT_EQ(page->key, c.key) << c.path;
    EXPECT_EQ(test::as_text(page->body), entry) << c.path;
  }
  // A path that exists is served as itself. The content type is taken from the resolved key, not
  // the requested path, so routes that fall back count as HTML.
  const auto script = resolve_page(source, "/assets/core-BUhCcD2K.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->key, "/assets/core-BUhCcD2K.js");
  EXPECT_EQ(mime_type_for_path(script->key), "text/javascript");
}

// A one-file table built by hand: one bucket, one slot, so every key lands
// on the file's slot and only the comparison decides.
std::vector<std::uint8_t> compress(std::string_view text) {
  // `size` is the buffer's capacity going in and the stream's length coming out; the resize below
  // depends on that.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// `source()` hands out spans over this object's members, so the object must outlive the source.
// The one-line uses below work because temporaries last to the end of the full expression.
// `stored` must stay declared before `file`, which is initialised from it.
struct OneFileTable {
  explicit OneFileTable(std::vector<std::uint8_t> stored_bytes)
      : stored(std::move(stored_bytes)), file{"/a.txt", stored} {}
  EmbeddedFilesSource source() const {
    // With one bucket and one slot, both remainders are 0 whatever the hash key, here 7.
    return EmbeddedFilesSource(EmbeddedFiles{{displacements, {&file, 1}, 7}, {}, {}});
  }
  std::vector<std::uint8_t> stored;
  EmbeddedFile file;
  std::array<Displacement, 1> displacements{{{0, 0}}};
};

TEST(EmbeddedDecoding, DamagedOrTruncatedStreamsYieldNothing) {
  // Larger than one 4 KiB buffer, so decoding runs through several rounds.
  std::string text;
  // Each round adds at least a digit and a comma, so the text has at least 6000 characters.
  for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  const auto good = compress(text);

  EXPECT_EQ(test::as_text(OneFileTable(good).source().load_file("/a.txt").value()), text);
  // `/b.txt` lands on the same slot as `/a.txt` and is turned away by the key comparison.
  EXPECT_FALSE(OneFileTable(good).source().load_file("/b.txt"));

  auto cut = good;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(OneFileTable(cut).source().load_file("/a.txt"));
  auto last_byte_missing = good;
  // A stream that lacks only its end must give nothing, not the part decoded so far.
  last_byte_missing.pop_back();
  EXPECT_FALSE(OneFileTable(last_byte_missing).source().load_file("/a.txt"));
  auto trailing = good;
  // The stream itself is complete here; one extra byte after its end is enough to reject it.
  trailing.push_back(0);
  EXPECT_FALSE(OneFileTable(trailing).source().load_file("/a.txt"));
  EXPECT_FALSE(OneFileTable({0xff, 0xff, 0xff, 0xff}).source().load_file("/a.txt"));
  // Zero stored bytes are not an empty file: even empty content needs a stream with an end marker.
  EXPECT_FALSE(OneFileTable({}).source().load_file("/a.txt"));
}

TEST(EmbeddedDecoding, AnEmptyMapHasNoEntries) {
  // With no buckets and no slots, the lookup must return before it takes a remainder by zero.
  const EmbeddedFilesSource empty(EmbeddedFiles{});
  EXPECT_FALSE(empty.load_file("/index.html"));
  EXPECT_TRUE(empty.list_files().empty());
  EXPECT_TRUE(empty.script_hashes_for_page("/index.html").empty());
}

}  // namespace
}  // namespace rz
