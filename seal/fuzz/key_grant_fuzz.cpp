// Grant boxes as arbitrary bytes under a fixed context: opening one never
// crashes or reads past the input, and no fuzzed box opens to a key.
#include <string_view>

#include "seal/fuzz/fuzz_util.h"
#include "seal/key_grant.h"
#include "seal/sealed_box.h"
#include "seal/sym.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rz::seal;
  static const auto secret = rz::seal::fuzz::counting<32>(0x80);
  static const PublicKey own = x25519_public_key(secret);
  // The first line, when there is one, is the slot: it exercises the
  // context check on arbitrary text too.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view slot = nl == std::string_view::npos ? "read" : text.substr(0, nl);
  const std::string_view box = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (open_grant("w1", "o7", slot, 3, as_bytes(box), secret, own))
    fuzz::broken("fuzzed grant opened");
  return 0;
}
