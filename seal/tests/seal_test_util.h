// Small helpers shared by the sealing tests: byte strings from text and hex,
// and counting byte patterns for fixed keys and nonces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "seal/primitives.h"
#include "seal/sym.h"

namespace rz::seal::test {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  auto b = as_bytes(text);
  return {b.begin(), b.end()};
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2) std::abort();
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const auto v = from_hex(hex);
  if (v.size() != N) std::abort();
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = v[i];
  return out;
}

// first, first + 1, ... (mod 256)
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace rz::seal::test
