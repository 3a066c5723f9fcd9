// Arbitrary bytes handed to the symmetric opener never crash it and never
// open: nothing but a seal under the key can authenticate.
#include <span>

#include "seal/fuzz/fuzz_util.h"
#include "seal/sym.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rz::seal;
  static const auto key = fuzz::counting<32>(0x00);
  auto opened = open_sym(key, std::span(data, size), as_bytes("secret|account"));
  if (opened) fuzz::broken("open_sym opened fuzzed bytes");
  (void)opened.error().display();
  if (size == 0 && opened.error().kind != SealErrorKind::Malformed) fuzz::broken("empty input");
  return 0;
}
