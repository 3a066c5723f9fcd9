// The remote link's cryptography and small codecs: unpadded base64url,
// SHA-256 over joined parts, the P-256 host key with its stored JSON Web
// Key form, key agreement, the fingerprint of a public key and the
// pairing commitment and code.
//
// Secret scalars live in SecretBytes, which overwrite themselves with zeros
// when released; every temporary copy of secret material made here is
// wiped before its memory goes back.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "seal/secret_bytes.h"

namespace rz::remote {

using Bytes = std::vector<std::uint8_t>;

// Unpadded base64url (RFC 4648 section 5). Decoding refuses any character
// outside the alphabet ("=" included) with "bad base64url", and accepts
// non-zero unused bits in the last symbol.
std::string encode_base64url(std::span<const std::uint8_t> bytes);
std::expected<Bytes, std::string> decode_base64url(std::string_view text);

// SHA-256 over the parts joined as they are, without lengths or separators.
Bytes sha256_concat(std::initializer_list<std::span<const std::uint8_t>> parts);

// Bytes from the operating system's random source.
Bytes random_vec(std::size_t n);

// Milliseconds since 1970; 0 before it.
std::int64_t now_millis();

// The text with every trailing "/" removed.
std::string relay_base(std::string_view text);

// The HTTP form of a relay base address, for the registration request: a
// base given as its websocket address ("ws://", "wss://", any case) takes
// "http://" or "https://" in its place, so a wss base is still asked over
// TLS; any other base is used as it is.
std::string relay_http_base(std::string_view base);

std::span<const std::uint8_t> as_bytes(std::string_view text);

// Exactly 65 bytes, 0x04 then X and Y of a point on P-256; else "bad public key".
std::expected<void, std::string> parse_p256_public(std::span<const std::uint8_t> bytes);

// A P-256 key pair: the secret scalar (32 big-endian bytes, 1..n-1) and the
// public point in its 65-byte uncompressed form.
struct P256Key {
  seal::SecretBytes secret;
  Bytes public_key;
};

// A fresh key pair: 32 random bytes read big-endian, drawn again until the
// number lies in 1..n-1.
P256Key new_p256_key();

// The public point of a secret scalar; none when the scalar is out of range.
std::expected<Bytes, std::string> p256_public_of(std::span<const std::uint8_t> secret);

// The X coordinate of secret * peer, 32 bytes; the peer must pass parse_p256_public.
std::expected<seal::SecretBytes, std::string> ecdh_p256(const seal::SecretBytes& secret,
                                                        std::span<const std::uint8_t> peer);

// The stored form {"jwk": {...}, "pub": ...} of a host key.
Json host_key_json(const P256Key& key);
// Overwrites the secret scalar ("d") inside a stored form with zeros.
void wipe_host_key_json(Json& stored);

// The key back from its stored form, or the reason it does not load
// ("no jwk", "no pub", "not a P-256 key", "JWK without d", "bad base64url",
// "bad private key", "the JWK's public part is not its key's",
// "the public key is not the JWK's").
std::expected<P256Key, std::string> load_host_key(const Json& stored);

// The 12 fingerprint digits of a public key, and the same in three groups
// of four separated by spaces.
std::string remote_fingerprint_digits(std::span<const std::uint8_t> public_key);
std::string remote_fingerprint(std::span<const std::uint8_t> public_key);

// ECDSA over P-256 with a SHA-256 digest, the signature as r then s (32
// bytes each, big-endian). Verification refuses r or s outside 1..n-1 and
// accepts either s of a pair; signing is what a screen does, here for tests.
bool ecdsa_p256_verify(std::span<const std::uint8_t> public_key,
                       std::span<const std::uint8_t> digest, std::span<const std::uint8_t> sig);
Bytes ecdsa_p256_sign(const seal::SecretBytes& secret, std::span<const std::uint8_t> digest);

// The pairing commitment to the host's nonce and the six-digit code both
// sides show.
Bytes pairing_commitment(std::span<const std::uint8_t> host_pub,
                         std::span<const std::uint8_t> screen_pub,
                         std::span<const std::uint8_t> host_nonce);
std::string pairing_code(std::span<const std::uint8_t> screen_pub,
                         std::span<const std::uint8_t> host_pub,
                         std::span<const std::uint8_t> screen_nonce,
                         std::span<const std::uint8_t> host_nonce);
// The code from the first four bytes of a digest.
std::string pairing_code_of_digest(std::span<const std::uint8_t> digest);

}  // namespace rz::remote
