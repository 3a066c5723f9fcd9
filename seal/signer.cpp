// The Admin signature: the key pair from a master key, signing, checking
// and the vouch message.
#include "seal/signer.h"

#include <sodium.h>

#include "seal/attest.h"
#include "seal/base64.h"
#include "seal/primitives.h"
#include "seal/sym.h"

namespace rz::seal {
namespace {

// Writes a four-byte big-endian length and then the bytes, so neighbouring fields cannot trade
// characters: "w1" and "m01" give 0 0 0 2 w 1 0 0 0 3 m 0 1, while "w1m" and "01" give a different
// message. The length must fit in 32 bits.
void append_field(std::vector<std::uint8_t>& out, std::string_view field) {
  append_u32_be(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

Signer signer_from_master(std::span<const std::uint8_t, 32> master_key) {
  // The seed sits in a SecretBytes, so it is zeroed on return; only the expanded secret key in
  // `out` outlives the call.
  SecretBytes seed = hkdf_sha256({}, master_key, as_bytes(SIGNER_LABEL), crypto_sign_SEEDBYTES);
  Signer out;
  // A new Signer has an empty secret with a null pointer, so the buffer must exist before
  // libsodium writes 64 bytes into it.
  out.secret = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(out.public_key.data(), out.secret.data(), seed.data());
  return out;
}

std::string sign_message(const Signer& signer, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  // The null argument drops the length output, as a detached signature always has 64 bytes. The
  // signer must already hold a key pair.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), signer.secret.data());
  return b64url_encode_nopad(sig);
}

bool verify_message(const SignerPublic& public_key, std::span<const std::uint8_t> message,
                    std::string_view signature_text) {
  const auto sig = decode_base64_any(signature_text);
  // libsodium reads exactly 64 bytes through the pointer, so the length is settled first.
  // Undecodable text gives the same plain false as a wrong signature.
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(sig->data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

std::vector<std::uint8_t> vouch_message(std::string_view workspace_id, std::string_view member_id,
                                        std::string_view device_id,
                                        std::span<const std::uint8_t, 32> device_public,
                                        std::uint64_t epoch,
                                        std::span<const std::uint8_t> signing_public) {
  const std::string key_text = b64url_encode_nopad(device_public);
  std::vector<std::uint8_t> out;
  append_field(out, ATTEST_TAG_DOMAIN);
  append_field(out, VOUCH_PURPOSE);
  append_field(out, ATTEST_TAG_VERSION);
  append_field(out, workspace_id);
  append_field(out, member_id);
  append_field(out, device_id);
  append_field(out, key_text);
  // The epoch is signed as decimal text: 12 becomes the two characters "12" behind a length of 2.
  append_field(out, std::to_string(epoch));
  // Without a signing key nothing is appended, not even a zero length, since four extra bytes
  // would make a different message.
  if (!signing_public.empty()) append_field(out, b64url_encode_nopad(signing_public));
  return out;
}

// The seed goes in directly, without the HKDF step of signer_from_master, so the same 32 bytes
// give different pairs in the two functions. The caller keeps ownership of the seed and wipes it.
Signer signer_from_seed(std::span<const std::uint8_t, 32> seed) {
  Signer out;
  out.secret = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(out.public_key.data(), out.secret.data(), seed.data());
  return out;
}

std::vector<std::uint8_t> audit_signature_message(std::string_view workspace_id,
                                                  std::string_view record_id,
                                                  std::span<const std::uint8_t> detail) {
  std::vector<std::uint8_t> out;
  append_field(out, AUDIT_SIGNATURE_LABEL);
  append_field(out, workspace_id);
  append_field(out, record_id);
  // The same layout as append_field, written out because `detail` is a byte span and not text.
  append_u32_be(out, static_cast<std::uint32_t>(detail.size()));
  out.insert(out.end(), detail.begin(), detail.end());
  return out;
}

}  // namespace rz::seal
