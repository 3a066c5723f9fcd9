// The application context as start-up builds it, and the icon reader.
#include "desktop/config/app_context.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "core/runtime/version.h"

namespace rz {
namespace {

TEST(AppContext, BuildsOnItsOwnThreadWithEveryMember) {
  // The context is built on a separate thread, and a failure comes back as text; the ASSERT prints
  // it and stops before the pointer is used.
  const auto context = build_app_context_on_thread(builtin_embedded_files());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.version, kAppVersion);
  ASSERT_TRUE(context->files);
  EXPECT_TRUE(context->files->load_file("/index.html"));
  EXPECT_EQ(context->package.version, (SemanticVersion{0, 3, 3, "", ""}));
  EXPECT_EQ(context->command_access.allowed.size(), 92u);

  // The default window icon is the embedded application icon.
  ASSERT_TRUE(context->default_window_icon);
  const IconImage& icon = *context->default_window_icon;
  EXPECT_EQ(icon.width, 64u);
  EXPECT_EQ(icon.height, 64u);
  // Four bytes per pixel and no row padding: 64 * 64 * 4 = 16384.
  EXPECT_EQ(icon.pixels.size(), 64u * 64u * 4u);
}

// An empty table makes every lookup miss. Building must still succeed: a missing icon is an absent
// value, not an error.
TEST(AppContext, ATableWithoutTheIconLeavesTheIconAbsent) {
  const auto context = build_app_context(EmbeddedFiles{});
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->default_window_icon);
}

// A PNG of the given rows (filter byte included) with valid checksums.
std::vector<std::uint8_t> make_png(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type,
                                   const std::vector<std::uint8_t>& rows) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends one chunk: big-endian length, type, data, checksum. The length counts the data alone,
  // while the CRC covers type and data, which is why both are first joined in `body`. A 13-byte
  // header starts with 0, 0, 0, 13.
  auto chunk = [&out](const char* type, const std::vector<std::uint8_t>& data) {
    const std::uint32_t len = data.size();
    for (int s : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(len >> s));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const std::uint32_t crc = crc32(0, body.data(), body.size());
    for (int s : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(crc >> s));
  };
  std::vector<std::uint8_t> header;
  for (std::uint32_t v : {w, h}) {
    for (int s : {24, 16, 8, 0}) header.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // Bit depth 8, the colour type, then zero for compression method, filter method and interlacing.
  header.insert(header.end(), {8, colour_type, 0, 0, 0});
  chunk("IHDR", header);
  // `size` goes in as the buffer's capacity and comes back as the packed length, so the buffer
  // must be trimmed before it becomes chunk data.
  uLongf size = compressBound(rows.size());
  std::vector<std::uint8_t> packed(size);
  compress(packed.data(), &size, rows.data(), rows.size());
  packed.resize(size);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return out;
}

TEST(IconImage, DecodesRowsTopDownAsRedGreenBlueAlpha) {
  // 2x2 RGBA: a blue pixel first, rows filtered with Sub and Up.
  const std::vector<std::uint8_t> rows = {
      1, 0, 0,   255, 255, /**/ 255, 0,  1,  0,  // Sub: (0,0,255,255) then (255,0,0,255)
      2, 0, 255, 0,   0,   /**/ 10,  10, 10, 0,  // Up: (0,255,255,255) then (9,10,10,255)
  };
  // Filter sums wrap at 256. In the Sub row, the second pixel's blue is 255 + 1 = 0; in the Up
  // row, the second pixel's red is 255 + 10 = 9.
  const auto image = decode_png(make_png(2, 2, 6, rows));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 255,  //
                                                      0, 255, 255, 255, 9, 10, 10, 255}));
}

TEST(IconImage, RgbImagesGetFullAlpha) {
  const auto image = decode_png(make_png(1, 1, 2, {0, 1, 2, 3}));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255}));
}

TEST(IconImage, DamagedFilesGiveAnError) {
  auto good = make_png(1, 1, 6, {0, 1, 2, 3, 4});
  ASSERT_TRUE(decode_png(good));
  auto bad_crc = good;
  // Offset 20 follows the signature (8), length (4), type (4) and width (4), so it is the height's
  // top byte. The stored CRC no longer fits the chunk.
  bad_crc[20] ^= 1;  // inside the header chunk
  auto truncated = good;
  // The end chunk has no data, so it is exactly 12 bytes: length, type and CRC.
  truncated.resize(truncated.size() - 12);  // no end chunk
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {1, 2, 3},
      bad_crc,
      truncated,
      make_png(1, 1, 6, {0, 1, 2, 3}),     // image data one byte short
      make_png(1, 1, 6, {5, 1, 2, 3, 4}),  // unknown row filter
      make_png(1, 1, 3, {0, 1}),           // palette images are not ours
      make_png(0, 1, 6, {}),
  };
  for (const auto& png : bad) EXPECT_FALSE(decode_png(png));
}

}  // namespace
}  // namespace rz
