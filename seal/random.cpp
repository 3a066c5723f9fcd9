// getrandom(2) underneath; it blocks only before the kernel pool is seeded.
#include "seal/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rz::seal {

// Fills buffers from the kernel's random source in a loop, since getrandom may return fewer bytes
// than asked or be interrupted by a signal; any other error aborts, so random_bytes and new_id
// never see a partly filled buffer.
void random_fill(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without randomness nothing can be sealed safely.
      std::perror("getrandom");
      std::abort();
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  random_fill(out.data(), n);
  return out;
}

std::string new_id() {
  std::uint8_t b[16];
  random_fill(b, sizeof b);
  // Byte 6 gets version 4 in its high nibble and byte 8 the variant bits 10 on top: 0xAB becomes
  // 0x4B, 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace rz::seal
