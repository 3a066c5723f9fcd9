// Arbitrary tag texts never verify as an attestation or a policy signature,
// and the lenient tag reader never crashes on them.
#include <string_view>

#include "seal/attest.h"
#include "seal/fuzz/fuzz_util.h"
#include "seal/sym.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rz::seal;
  static const auto key = fuzz::counting<32>(0x00);
  static const PublicKey device = x25519_public_key(fuzz::counting<32>(0x80));
  const std::string_view tag(reinterpret_cast<const char*>(data), size);
  if (verify_attestation(key, "w1", "m01", "dev1", device, 12, tag))
    fuzz::broken("fuzzed attestation verified");
  if (verify_policy_signature(key, "w1", 3, as_bytes(R"({"roles":{}})"), tag))
    fuzz::broken("fuzzed policy signature verified");
  return 0;
}
