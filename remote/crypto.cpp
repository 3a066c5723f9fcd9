/*
 * Turns keys, points and nonces into the byte strings and digits that the remote link exchanges,
 * stores and shows. Raw input passes through scalar_in_range or point_of before any curve
 * arithmetic, so key agreement, signing, verifying and loading share one set of checks on scalars
 * and points. Public keys travel as 65 uncompressed bytes, and fingerprints, commitments and codes
 * come from a labelled SHA-256 over such bytes or their base64url text. Functions keep no state
 * between calls: each builds its own group and context, and handles free them on every return
 * path. The BIGNUM handle clears a number as it frees it, which covers the secret scalars.
 */
#include "remote/crypto.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <chrono>
#include <memory>

#include "base/c_handle.h"
#include "base/text.h"
#include "seal/random.h"

namespace rz::remote {

namespace {

// Each label opens the input of one kind of hash, so the same keys and nonces hashed for different
// purposes give unrelated digests. Changing a label changes the digits shown and breaks agreement
// with a peer that still uses the old one.
constexpr std::string_view kFingerprintLabel = "RZRFP-v1";  // 8 bytes
constexpr std::string_view kCommitLabel = "RZPAIRCOMMIT";   // 12 bytes
constexpr std::string_view kCodeLabel = "RZPAIRCOD";        // 9 bytes

// A symbol's position is its six-bit value, which the encoder indexes by and the decoder finds
// again, so the order must not change.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using GroupPtr = CHandle<EC_GROUP, EC_GROUP_free>;
using PointPtr = CHandle<EC_POINT, EC_POINT_free>;
using BnPtr = CHandle<BIGNUM, BN_clear_free>;
using CtxPtr = CHandle<BN_CTX, BN_CTX_free>;

GroupPtr p256() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// The scalar when it lies in 1..n-1.
BnPtr scalar_in_range(const EC_GROUP* group, std::span<const std::uint8_t> secret) {
  // The size check comes first because the conversion below reads exactly 32 bytes.
  if (secret.size() != 32) return nullptr;
  BnPtr k(BN_secure_new());
  if (!k || !BN_bin2bn(secret.data(), 32, k.get())) return nullptr;
  const BIGNUM* order = EC_GROUP_get0_order(group);
  // Zero would give the point at infinity, and a number of n or more would be a second name for a
  // smaller scalar, so both come back as null.
  if (BN_is_zero(k.get()) || BN_cmp(k.get(), order) >= 0) return nullptr;
  return k;
}

PointPtr point_of(const EC_GROUP* group, std::span<const std::uint8_t> bytes, BN_CTX* ctx) {
  // Admits only the uncompressed form. The compressed and infinity encodings that OpenSSL could
  // also parse stop here, which lets callers rely on X at offset 1 and Y at offset 33.
  if (bytes.size() != 65 || bytes[0] != 0x04) return nullptr;
  PointPtr p(EC_POINT_new(group));
  if (!p || EC_POINT_oct2point(group, p.get(), bytes.data(), bytes.size(), ctx) != 1)
    return nullptr;
  if (EC_POINT_is_on_curve(group, p.get(), ctx) != 1) return nullptr;
  return p;
}

Bytes encode_point(const EC_GROUP* group, const EC_POINT* p, BN_CTX* ctx) {
  Bytes out(65);
  // The point at infinity encodes to a single byte, so it fails the comparison with 65 and comes
  // back empty like any other failure.
  if (EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) !=
      65) {
    return {};
  }
  return out;
}

// Reads the first eight bytes, most significant first; the span must hold at least that many, and
// further bytes are ignored.
std::uint64_t be_u64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

// The span borrows the text's memory, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 symbols, and 65 bytes
  // give 87.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte needs two symbols and two need three. The missing bytes count as zero bits,
  // and no "=" follows.
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<Bytes, std::string> decode_base64url(std::string_view text) {
  const std::string bad = "bad base64url";
  // A last group of one symbol carries six bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return std::unexpected(bad);
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::unexpected(bad);
    // Old bits may shift out of the top of the accumulator harmlessly, because at most the low 12
    // are still waiting to be used.
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits are dropped unchecked: "QQ" gives 16 and 16, that is 1040, and 1040 >> 4 is 65,
  // the single byte "A"; "QR" decodes to the same byte.
  return out;
}

// Parts are fed in the order given. Since no boundaries are hashed, "ab" with "c" gives the same
// digest as "a" with "bc", so both sides must agree on the order and size of the parts.
Bytes sha256_concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes random_vec(std::size_t n) { return seal::random_bytes(n); }

std::int64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

// A text made only of slashes comes out empty.
std::string relay_base(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::string relay_http_base(std::string_view base) {
  const auto sep = base.find("://");
  if (sep == std::string_view::npos) return std::string(base);
  const std::string scheme = to_ascii_lower(base.substr(0, sep));
  // The kept remainder starts at "://", so only the scheme changes and the host, port and path
  // keep their spelling.
  if (scheme == "ws") return "http" + std::string(base.substr(sep));
  if (scheme == "wss") return "https" + std::string(base.substr(sep));
  return std::string(base);
}

std::expected<void, std::string> parse_p256_public(std::span<const std::uint8_t> bytes) {
  auto group = p256();
  CtxPtr ctx(BN_CTX_new());
  if (!point_of(group.get(), bytes, ctx.get())) return std::unexpected("bad public key");
  return {};
}

std::expected<Bytes, std::string> p256_public_of(std::span<const std::uint8_t> secret) {
  auto group = p256();
  // The secure context takes its temporaries from OpenSSL's secure heap where one is set up, since
  // they depend on the secret.
  CtxPtr ctx(BN_CTX_secure_new());
  BnPtr k = scalar_in_range(group.get(), secret);
  if (!k) return std::unexpected("bad private key");
  PointPtr pub(EC_POINT_new(group.get()));
  // The third argument multiplies the curve's generator; the null pair after it means no second
  // point is added.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
    return std::unexpected("bad private key");
  }
  Bytes out = encode_point(group.get(), pub.get(), ctx.get());
  if (out.empty()) return std::unexpected("bad private key");
  return out;
}

// Drawing again, instead of reducing modulo n, keeps each valid scalar equally likely. About one
// draw in 2^32 falls outside the range, so a second round is very rare.
P256Key new_p256_key() {
  for (;;) {
    auto secret = seal::SecretBytes::random(32);
    auto pub = p256_public_of(secret.span());
    if (pub) return P256Key{std::move(secret), std::move(*pub)};
  }
}

std::expected<seal::SecretBytes, std::string> ecdh_p256(const seal::SecretBytes& secret,
                                                        std::span<const std::uint8_t> peer) {
  auto group = p256();
  CtxPtr ctx(BN_CTX_secure_new());
  // The peer's point is proven to lie on the curve before the secret scalar is multiplied with it.
  PointPtr other = point_of(group.get(), peer, ctx.get());
  if (!other) return std::unexpected("bad public key");
  BnPtr k = scalar_in_range(group.get(), secret.span());
  if (!k) return std::unexpected("bad private key");
  PointPtr shared(EC_POINT_new(group.get()));
  BnPtr x(BN_secure_new());
  if (!shared || !x ||
      EC_POINT_mul(group.get(), shared.get(), nullptr, other.get(), k.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), nullptr, ctx.get()) !=
          1) {
    return std::unexpected("key agreement failed");
  }
  seal::SecretBytes out(32);
  // Padding to 32 bytes keeps leading zeros; without it an X below 2^248 would come out shorter
  // and the two sides would derive from different bytes.
  if (BN_bn2binpad(x.get(), out.data(), 32) != 32) return std::unexpected("key agreement failed");
  return out;
}

// Expects the 65-byte public key, whose X and Y it slices out. The result carries the secret as
// text in "d", so the holder should pass it to wipe_host_key_json when done.
Json host_key_json(const P256Key& key) {
  const std::span<const std::uint8_t> pub(key.public_key);
  Json jwk = Json::object();
  jwk["key_ops"] = Json::array({"deriveBits"});
  jwk["ext"] = true;
  jwk["kty"] = "EC";
  jwk["x"] = encode_base64url(pub.subspan(1, 32));
  jwk["y"] = encode_base64url(pub.subspan(33, 32));
  jwk["crv"] = "P-256";
  jwk["d"] = encode_base64url(key.secret.span());
  Json out = Json::object();
  out["jwk"] = std::move(jwk);
  out["pub"] = encode_base64url(pub);
  return out;
}

void wipe_host_key_json(Json& stored) {
  if (!stored.is_object()) return;
  auto jwk = stored.find("jwk");
  if (jwk == stored.end() || !jwk->is_object()) return;
  auto d = jwk->find("d");
  if (d == jwk->end() || !d->is_string()) return;
  // Works on the string inside the tree by reference, since wiping a copy would leave the stored
  // secret in place. Other shapes of JSON are left untouched by the returns above.
  seal::secure_wipe(d->get_ref<std::string&>());
}

std::expected<P256Key, std::string> load_host_key(const Json& stored) {
  if (!stored.is_object() || !stored.contains("jwk")) return std::unexpected("no jwk");
  if (!stored.contains("pub") || !stored["pub"].is_string()) return std::unexpected("no pub");
  const Json& jwk = stored["jwk"];
  if (!jwk.is_object() || jwk.value("kty", Json()) != "EC" || jwk.value("crv", Json()) != "P-256") {
    return std::unexpected("not a P-256 key");
  }
  auto text_of = [&jwk](const char* name) { return text_member_ptr(jwk, name); };
  const std::string* d = text_of("d");
  if (!d) return std::unexpected("JWK without d");
  auto d_bytes = decode_base64url(*d);
  if (!d_bytes) return std::unexpected(d_bytes.error());
  // Placed before the size check so that the early returns below also wipe the decoded scalar.
  // Being declared after the buffer, the guard runs before the buffer is freed.
  seal::WipeGuard wipe_d(*d_bytes);
  if (d_bytes->size() < 24 || d_bytes->size() > 32) return std::unexpected("bad private key");
  seal::SecretBytes secret(32);
  // The scalar is big-endian, so a shorter one goes at the right end: 30 bytes start at offset 2.
  std::copy(d_bytes->begin(), d_bytes->end(), secret.data() + (32 - d_bytes->size()));
  // The public point is computed afresh from the secret, and the stored x, y and "pub" are only
  // compared with it.
  auto pub = p256_public_of(secret.span());
  if (!pub) return std::unexpected("bad private key");
  const std::string* x = text_of("x");
  if (!x) return std::unexpected("JWK without x");
  auto xb = decode_base64url(*x);
  if (!xb) return std::unexpected(xb.error());
  const std::string* y = text_of("y");
  if (!y) return std::unexpected("JWK without y");
  auto yb = decode_base64url(*y);
  if (!yb) return std::unexpected(yb.error());
  // The sizes are tested first, so the comparisons stay within the 65 bytes: X at 1 to 32, Y at 33
  // to 64.
  if (xb->size() != 32 || yb->size() != 32 ||
      !std::equal(xb->begin(), xb->end(), pub->begin() + 1) ||
      !std::equal(yb->begin(), yb->end(), pub->begin() + 33)) {
    return std::unexpected("the JWK's public part is not its key's");
  }
  auto pb = decode_base64url(stored["pub"].get_ref<const std::string&>());
  if (!pb) return std::unexpected(pb.error());
  if (*pb != *pub) return std::unexpected("the public key is not the JWK's");
  return P256Key{std::move(secret), std::move(*pub)};
}

// Hashes the base64url text of the key, not its raw bytes, so another implementation must encode
// first to get the same digits.
std::string remote_fingerprint_digits(std::span<const std::uint8_t> public_key) {
  const std::string text = encode_base64url(public_key);
  const Bytes digest = sha256_concat({as_bytes(kFingerprintLabel), as_bytes(text)});
  const std::uint64_t v = be_u64(digest) % 1000000000000ULL;
  std::string out = std::to_string(v);
  // The remainder has at most 12 digits, so the padding count cannot go below zero; 42 becomes
  // "000000000042".
  return std::string(12 - out.size(), '0') + out;
}

std::string remote_fingerprint(std::span<const std::uint8_t> public_key) {
  const std::string d = remote_fingerprint_digits(public_key);
  return d.substr(0, 4) + " " + d.substr(4, 4) + " " + d.substr(8, 4);
}

// The host's key comes before the screen's here, while pairing_code puts the screen first; each
// order is part of the result.
Bytes pairing_commitment(std::span<const std::uint8_t> host_pub,
                         std::span<const std::uint8_t> screen_pub,
                         std::span<const std::uint8_t> host_nonce) {
  return sha256_concat({as_bytes(kCommitLabel), host_pub, screen_pub, host_nonce});
}

// Needs at least four bytes. The bytes 00 0F 42 41 read as 1000001, leave 1 modulo a million, and
// give "000001".
std::string pairing_code_of_digest(std::span<const std::uint8_t> digest) {
  const std::uint32_t v = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                          (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
  std::string out = std::to_string(v % 1000000);
  return std::string(6 - out.size(), '0') + out;
}

std::string pairing_code(std::span<const std::uint8_t> screen_pub,
                         std::span<const std::uint8_t> host_pub,
                         std::span<const std::uint8_t> screen_nonce,
                         std::span<const std::uint8_t> host_nonce) {
  const Bytes digest =
      sha256_concat({as_bytes(kCodeLabel), screen_pub, host_pub, screen_nonce, host_nonce});
  return pairing_code_of_digest(digest);
}

}  // namespace rz::remote

namespace rz::remote {

// Computes u1 = z/s and u2 = r/s modulo n, then accepts when the X of u1*G + u2*Q, reduced modulo
// n, equals r. Malformed input and failed arithmetic both answer false.
bool ecdsa_p256_verify(std::span<const std::uint8_t> public_key,
                       std::span<const std::uint8_t> digest, std::span<const std::uint8_t> sig) {
  if (public_key.size() != 65 || public_key[0] != 0x04 || sig.size() != 64 || digest.size() != 32) {
    return false;
  }
  auto group = p256();
  CtxPtr ctx(BN_CTX_new());
  PointPtr q = point_of(group.get(), public_key, ctx.get());
  if (!q) return false;
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  BnPtr r(BN_new()), s(BN_new()), z(BN_new()), w(BN_new()), u1(BN_new()), u2(BN_new()), x(BN_new());
  if (!r || !s || !z || !w || !u1 || !u2 || !x) return false;
  BN_bin2bn(sig.data(), 32, r.get());
  BN_bin2bn(sig.data() + 32, 32, s.get());
  // Must precede the inversion, as a zero s has none; the upper bound refuses r + n or s + n as
  // another spelling of the same signature.
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 ||
      BN_cmp(s.get(), n) >= 0) {
    return false;
  }
  BN_bin2bn(digest.data(), 32, z.get());
  PointPtr p(EC_POINT_new(group.get()));
  // The steps run in order and stop at the first failure, each using the results before it. X is
  // reduced at the end because the field's prime is larger than n.
  if (!p || BN_nnmod(z.get(), z.get(), n, ctx.get()) != 1 ||
      !BN_mod_inverse(w.get(), s.get(), n, ctx.get()) ||
      BN_mod_mul(u1.get(), z.get(), w.get(), n, ctx.get()) != 1 ||
      BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()) != 1 ||
      EC_POINT_mul(group.get(), p.get(), u1.get(), q.get(), u2.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group.get(), p.get()) ||
      EC_POINT_get_affine_coordinates(group.get(), p.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_nnmod(x.get(), x.get(), n, ctx.get()) != 1) {
    return false;
  }
  // Replacing s by n - s only negates the point, which leaves X alone, so both forms match.
  return BN_cmp(x.get(), r.get()) == 0;
}

// Returns an empty vector when the scalar is out of range or the digest is not 32 bytes; otherwise
// r and s fill 64 bytes.
Bytes ecdsa_p256_sign(const seal::SecretBytes& secret, std::span<const std::uint8_t> digest) {
  auto group = p256();
  CtxPtr ctx(BN_CTX_secure_new());
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  BnPtr d = scalar_in_range(group.get(), secret.span());
  if (!d || digest.size() != 32) return {};
  BnPtr z(BN_new()), r(BN_new()), s(BN_new()), kinv(BN_secure_new()), t(BN_new());
  BN_bin2bn(digest.data(), 32, z.get());
  BN_nnmod(z.get(), z.get(), n, ctx.get());
  for (;;) {
    // Each attempt draws a new secret k. Two signatures over different digests with the same k
    // would reveal the private key.
    auto kbytes = seal::SecretBytes::random(32);
    BnPtr k = scalar_in_range(group.get(), kbytes.span());
    if (!k) continue;
    PointPtr p(EC_POINT_new(group.get()));
    EC_POINT_mul(group.get(), p.get(), k.get(), nullptr, nullptr, ctx.get());
    EC_POINT_get_affine_coordinates(group.get(), p.get(), r.get(), nullptr, ctx.get());
    BN_nnmod(r.get(), r.get(), n, ctx.get());
    // A zero r would drop the private key out of the equation, and the verifier refuses it, as it
    // does a zero s below.
    if (BN_is_zero(r.get())) continue;
    // The next four steps compute s = (z + r*d) / k modulo n, with t holding the sum.
    BN_mod_inverse(kinv.get(), k.get(), n, ctx.get());
    BN_mod_mul(t.get(), r.get(), d.get(), n, ctx.get());
    BN_mod_add(t.get(), t.get(), z.get(), n, ctx.get());
    BN_mod_mul(s.get(), kinv.get(), t.get(), n, ctx.get());
    if (BN_is_zero(s.get())) continue;
    Bytes out(64);
    // Fixed 32-byte halves keep leading zeros, so the verifier can split the signature in the
    // middle.
    BN_bn2binpad(r.get(), out.data(), 32);
    BN_bn2binpad(s.get(), out.data() + 32, 32);
    return out;
  }
}

}  // namespace rz::remote
