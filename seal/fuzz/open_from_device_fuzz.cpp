// Arbitrary bytes handed to the sealed-box opener never crash it and never
// open: a box needs the recipient's public key, so no forgery can succeed.
#include <span>

#include "seal/fuzz/fuzz_util.h"
#include "seal/sealed_box.h"
#include "seal/sym.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rz::seal;
  static const auto secret = fuzz::counting<32>(0x80);
  static const PublicKey own = x25519_public_key(secret);
  auto opened =
      open_from_device(secret, own, std::span(data, size), as_bytes("grant|w1|o7|read|3"));
  if (opened) fuzz::broken("open_from_device opened fuzzed bytes");
  (void)opened.error().display();
  return 0;
}
