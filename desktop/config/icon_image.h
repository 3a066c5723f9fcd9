// An image in memory (RGBA rows from the top down) and the reader of the
// PNG form in which the program carries its application icon.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace rz {

struct IconImage {
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes: red, green, blue, alpha
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes a non-interlaced 8-bit PNG of colour type RGB, RGBA, grey or
// grey with alpha into RGBA pixels. The error text says what is wrong.
std::expected<IconImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace rz
