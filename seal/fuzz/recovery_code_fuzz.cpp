// Typed recovery codes over arbitrary bytes: no crash, no read past the
// input (including cut-off UTF-8), and whatever is accepted normalises to
// exactly 26 alphabet symbols whose key the same text always gives.
#include <string_view>

#include "seal/codes.h"
#include "seal/fuzz/fuzz_util.h"
#include "seal/sym.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rz::seal;
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  auto symbols = recovery_code_symbols(typed);
  auto key = recovery_key_from_code(typed, as_bytes("w1"));
  if (symbols.has_value() != key.has_value()) fuzz::broken("symbols and key disagree");
  if (!symbols) {
    if (symbols.error().kind != SealErrorKind::InvalidRecoveryCode) fuzz::broken("error kind");
    return 0;
  }
  if (symbols->size() != kRecoverySymbols || key->size() != 32) fuzz::broken("sizes");
  for (auto c : symbols->span())
    if (RECOVERY_ALPHABET.find(static_cast<char>(c)) == std::string_view::npos)
      fuzz::broken("symbol outside the alphabet");
  // The normalised symbols are themselves a code with the same key.
  const std::string_view plain(reinterpret_cast<const char*>(symbols->data()), symbols->size());
  auto again = recovery_key_from_code(plain, as_bytes("w1"));
  if (!again || !(*again == *key)) fuzz::broken("normal form gives another key");
  return 0;
}
