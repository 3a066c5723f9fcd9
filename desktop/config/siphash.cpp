// SipHash, 128-bit output form, with the round counts as parameters.
// Words are read little-endian whatever the host's byte order, so a table
// generated on one machine looks up the same on another.
#include "desktop/config/siphash.h"

#include <bit>

namespace rz {

namespace siphash_detail {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

std::uint64_t load_le64(const unsigned char* p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  return w;
}

}  // namespace siphash_detail

using siphash_detail::load_le64;
using siphash_detail::SipState;

template <int CRounds, int DRounds>
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // the 128-bit form's domain separation

  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  auto compress = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < CRounds; ++i) s.round();
    s.v0 ^= m;
  };
  for (std::size_t off = 0; off < whole; off += 8) compress(load_le64(p + off, 8));
  // The last word carries the remaining bytes and the length's low byte.
  compress(load_le64(p + whole, data.size() - whole) | (std::uint64_t{data.size() & 0xff} << 56));

  s.v2 ^= 0xee;
  for (int i = 0; i < DRounds; ++i) s.round();
  const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int i = 0; i < DRounds; ++i) s.round();
  const std::uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

template SipHash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, std::string_view);
template SipHash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, std::string_view);

}  // namespace rz
