// SipHash with a 128-bit output, the hash of the embedded-files table.
//
// The build-time generator and the run-time lookup both call this one
// implementation, so the slots the generator assigns are the slots the
// lookup computes. The round counts are template parameters: the table
// uses SipHash-1-3; SipHash-2-4 is here so that the code can be checked
// against the published reference vectors.
#pragma once

#include <cstdint>
#include <string_view>

namespace rz {

struct SipHash128 {
  std::uint64_t h1;  // first 64-bit half of the output
  std::uint64_t h2;  // second half
};

template <int CRounds, int DRounds>
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The table's hash: SipHash-1-3, 128-bit output.
inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash128<1, 3>(k0, k1, data);
}

extern template SipHash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
extern template SipHash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, std::string_view);

}  // namespace rz
