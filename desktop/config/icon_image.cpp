// A small PNG reader: enough for the icon we draw ourselves, strict about
// everything else (chunk CRCs, sizes, filters), so a damaged icon gives an
// error rather than garbage.
#include "desktop/config/icon_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace rz {

namespace {

constexpr std::uint32_t kMaxSide = 4096;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace

std::expected<IconImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return std::unexpected("not a PNG file");
  }
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  std::vector<std::uint8_t> compressed;
  bool have_header = false, have_end = false;
  std::size_t pos = 8;
  while (pos + 12 <= png.size() && !have_end) {
    const std::uint32_t len = be32(&png[pos]);
    if (len > png.size() - pos - 12) return std::unexpected("PNG chunk runs past the end");
    const std::string_view type(reinterpret_cast<const char*>(&png[pos + 4]), 4);
    const std::uint8_t* data = &png[pos + 8];
    const std::uint32_t crc = be32(data + len);
    if (crc32(crc32(0, nullptr, 0), &png[pos + 4], len + 4) != crc) {
      return std::unexpected("PNG chunk checksum mismatch");
    }
    if (type == "IHDR") {
      if (len != 13) return std::unexpected("bad PNG header");
      width = be32(data);
      height = be32(data + 4);
      const int depth = data[8], colour = data[9];
      if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        return std::unexpected("unsupported PNG size");
      }
      if (depth != 8 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
        return std::unexpected("unsupported PNG format (8-bit, not interlaced only)");
      }
      switch (colour) {
        case 0:
          channels = 1;
          break;
        case 2:
          channels = 3;
          break;
        case 4:
          channels = 2;
          break;
        case 6:
          channels = 4;
          break;
        default:
          return std::unexpected("unsupported PNG colour type");
      }
      have_header = true;
    } else if (type == "IDAT") {
      compressed.insert(compressed.end(), data, data + len);
    } else if (type == "IEND") {
      have_end = true;
    }
    pos += 12 + len;
  }
  if (!have_header || !have_end) return std::unexpected("incomplete PNG file");

  const std::size_t stride = std::size_t{width} * channels;
  std::vector<std::uint8_t> raw(std::size_t{height} * (stride + 1));
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, compressed.data(), compressed.size()) != Z_OK ||
      raw_len != raw.size()) {
    return std::unexpected("PNG image data does not decompress to its size");
  }

  std::vector<std::uint8_t> rows(std::size_t{height} * stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* src = &raw[y * (stride + 1) + 1];
    std::uint8_t* cur = &rows[y * stride];
    const std::uint8_t* prev = y > 0 ? &rows[(y - 1) * stride] : nullptr;
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= std::size_t(channels) ? cur[x - channels] : 0;
      const int b = prev ? prev[x] : 0;
      const int c = prev && x >= std::size_t(channels) ? prev[x - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = paeth(a, b, c);
          break;
        default:
          return std::unexpected("bad PNG row filter");
      }
      cur[x] = static_cast<std::uint8_t>(src[x] + predicted);
    }
  }

  IconImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const std::uint8_t* s = &rows[i * channels];
    std::uint8_t* d = &image.pixels[i * 4];
    if (channels >= 3) {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
      d[3] = channels == 4 ? s[3] : 255;
    } else {
      d[0] = d[1] = d[2] = s[0];
      d[3] = channels == 2 ? s[1] : 255;
    }
  }
  return image;
}

}  // namespace rz
