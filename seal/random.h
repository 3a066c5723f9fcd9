// Randomness from the operating system, and the random ids built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rz::seal {

// Fills `out` with bytes from the operating system's random source.
void random_fill(std::uint8_t* out, std::size_t n);
std::vector<std::uint8_t> random_bytes(std::size_t n);

// A new random UUID (version 4) as 36 lower-case hyphenated characters.
std::string new_id();

}  // namespace rz::seal
