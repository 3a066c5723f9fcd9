// The base64 readers and the key parsers over arbitrary text: no crash, no
// read past the input, and the strict readers are canonical (what they
// accept re-encodes to exactly the same text).
#include <string_view>

#include "seal/base64.h"
#include "seal/codes.h"
#include "seal/fuzz/fuzz_util.h"
#include "seal/sealed_box.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rz::seal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto b = b64_decode_nopad(text); b && b64_encode_nopad(*b) != text)
    fuzz::broken("standard reader not canonical");
  if (auto b = b64url_decode_nopad(text); b && b64url_encode_nopad(*b) != text)
    fuzz::broken("URL-safe reader not canonical");
  if (auto b = decode_base64_std(text)) {
    std::string_view body = text;
    while (!body.empty() && body.back() == '=') body.remove_suffix(1);
    if (b64_encode_nopad(*b) != body) fuzz::broken("std reader not canonical");
  }
  auto any = decode_base64_any(text);
  if (!any && any.error().kind != SealErrorKind::InvalidBase64) fuzz::broken("lenient error kind");

  auto key = parse_public_key(text);
  if (key) {
    if (!any || any->size() != 32) fuzz::broken("parse_public_key accepted a non-key");
    if (key_fingerprint(*key).size() != 64) fuzz::broken("fingerprint length");
  } else if (key.error().kind != SealErrorKind::InvalidBase64 &&
             key.error().kind != SealErrorKind::InvalidKey) {
    fuzz::broken("parse_public_key error kind");
  }

  const std::string code = safety_code(text);
  if (code != kNoSafetyCode && code.size() != 14) fuzz::broken("safety code shape");
  return 0;
}
