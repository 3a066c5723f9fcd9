// Minisign reading and Ed25519 verification through OpenSSL.
#include "desktop/update/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/c_handle.h"
#include "base/json.h"
#include "base/text.h"
#include "desktop/update/failure.h"
#include "desktop/update/version.h"

namespace rz::update {
namespace {

// Lines without their "\r\n" or "\n" ends; blank lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. Only blank lines are dropped; the others
  // keep their spaces, since the trusted comment is signed to the byte.
  std::vector<std::string_view> out;
  for (auto line : split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);  // a last line without its line feed
    if (!trim_ascii(line).empty()) out.push_back(line);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A file given either as its text or base64-encoded once more.
std::optional<std::string> file_text(std::string_view text) {
  auto t = trim_ascii(text);
  if (starts_with(t, "untrusted comment:")) return std::string(t);
  auto decoded = base64_decode_string(t);
  // Only the encoding is checked here; whether the decoded text is a minisign file is for the
  // callers, which count its lines and test their prefixes.
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

RpcError bad_signature(std::string what) {
  return update_failure(FailureKind::signature, "invalid update signature: " + what);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> msg) {
  CHandle<EVP_PKEY, EVP_PKEY_free> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so the digest argument has to be null and the message goes
  // through the one-shot EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // only a comparison with 1 counts as success.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto bad = [](std::string what) {
    return fail(
        update_failure(FailureKind::other, "the updater's public key is unusable: " + what));
  };
  std::string_view key_line = trim_ascii(text);
  // Declared outside the block because key_line may end up as a view into it.
  std::string file;
  // A bare key line decodes to 42 bytes: 2 of algorithm, 8 of key id and 32 of key. A whole file
  // encoded once more is also valid base64 but decodes to another length, so the size tells the
  // forms apart.
  if (auto direct = base64_decode_string(key_line); !direct || direct->size() != 42) {
    auto t = file_text(text);
    if (!t) return bad("not base64 of a minisign public-key file");
    file = std::move(*t);
    auto lines = lines_of(file);
    if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment:"))
      return bad("not a minisign public-key file");
    key_line = trim_ascii(lines[1]);
  }
  auto raw = base64_decode_string(key_line);
  if (!raw || raw->size() != 42) return bad("the key line is not a minisign key");
  if (raw->substr(0, 2) != "Ed") return bad("not an Ed25519 key");
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto t = file_text(text);
  if (!t) return fail(bad_signature("not base64 of readable text"));
  auto lines = lines_of(*t);
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:"))
    return fail(bad_signature("not a minisign signature file"));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!starts_with(lines[2], kTrusted)) return fail(bad_signature("no trusted comment"));

  auto sig = base64_decode_string(trim_ascii(lines[1]));
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the fixed copies below rely on
  // this size.
  if (!sig || sig->size() != 74) return fail(bad_signature("the signature line is malformed"));
  MinisignSignature out;
  auto alg = sig->substr(0, 2);
  if (alg == "ED") {
    out.prehashed = true;
  } else if (alg != "Ed") {
    return fail(bad_signature("unknown signature algorithm"));
  }
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());

  // Kept untrimmed, spaces included, because the global signature covers these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode_string(trim_ascii(lines[3]));
  if (!global || global->size() != 64)
    return fail(bad_signature("the global signature is malformed"));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data) {
  // The id gives an early and clearer failure text but proves nothing, as a different key can
  // carry the same id. The signature check below decides.
  if (sig.key_id != key.key_id) return fail(bad_signature("made with another key"));
  bool ok;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail(bad_signature("BLAKE2b-512 is not available"));
    ok = ed25519_verify(key.key, sig.signature, *digest);
  } else {
    ok = ed25519_verify(key.key, sig.signature, data);
  }
  if (!ok) return fail(bad_signature("the signature does not match the file"));
  // The global signature's message is the 64 signature bytes, then the comment: "version:1.0.0"
  // has 13 bytes, so 77 are verified. Including the signature ties the comment to this one file.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global))
    return fail(bad_signature("the trusted comment does not match its signature"));
  return {};
}

std::optional<std::string> trusted_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  // For "timestamp:1\tversion:v0.4.0" the first field doesn't match and 12 characters go, tab
  // included; the second yields "v0.4.0". The name must open a field, so "file:version:0.4.0"
  // gives nothing, and the first match wins.
  while (true) {
    auto tab = comment.find('\t');
    auto field = comment.substr(0, tab);
    if (starts_with(field, kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

Result<void> verify_release(const MinisignPublicKey& key, std::string_view signature_text,
                            std::span<const std::uint8_t> data, std::string_view announced,
                            bool require_version) {
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return fail(std::move(sig.error()));
  // The version is read only after both signatures hold; before that, the comment is text anyone
  // could have written.
  if (auto ok = verify_minisign(key, *sig, data); !ok) return ok;
  if (!require_version) return {};
  auto signed_version = trusted_version(sig->trusted_comment);
  if (!signed_version)
    return fail(update_failure(FailureKind::unsigned_version, "the signature names no version"));
  // A genuine signature isn't enough: a program signed as 0.3.9 but announced as 0.4.0 stops here,
  // so an old release can't be passed off as a new one.
  if (!same_version(*signed_version, announced))
    return fail(signed_for_other_version(*signed_version, std::string(announced)));
  return {};
}

}  // namespace rz::update
