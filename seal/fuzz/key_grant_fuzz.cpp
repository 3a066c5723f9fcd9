// Grant records from the cloud as arbitrary JSON text: reading one never
// throws or crashes, and no fuzzed record opens to a key.
#include <string_view>

#include "seal/fuzz/fuzz_util.h"
#include "seal/key_grant.h"
#include "seal/sealed_box.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rz::seal;
  static const auto secret = rz::seal::fuzz::counting<32>(0x80);
  static const PublicKey own = x25519_public_key(secret);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rz::Json grant = rz::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (grant.is_discarded()) return 0;
  if (open_key_grant("w1", grant, secret, own)) fuzz::broken("fuzzed grant opened");
  return 0;
}
