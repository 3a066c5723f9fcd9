/*
 * Cuts channel data into pieces, seals each piece into an AES-256-GCM frame and opens such frames
 * again. A sender passes the output of message_pieces or stream_pieces to seal_frame one piece at
 * a time; a receiver reads the header numbers and gives the rest of the frame to open_frame_body.
 * The keys come from derive_channel_keys, salted with the handshake's transcript hash. No counter
 * is kept here: the caller must never seal twice with the same key and counter, because the nonce
 * is made from the counter alone.
 */
#include "remote/frames.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/c_handle.h"
#include "seal/primitives.h"

namespace rz::remote {

namespace {

using CipherPtr = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

std::array<std::uint8_t, 12> nonce_of(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  // Big-endian, after four zero bytes: counter 258 (0x0102) leaves n[10] = 1, n[11] = 2 and the
  // rest zero.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

const unsigned char* uchars(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// The caller must pass at least four bytes, as the length is not checked. The cast to an unsigned
// byte matters where char is signed: 0xff would otherwise widen to -1 and set all the higher bits.
std::uint32_t read_u32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

std::uint64_t read_u64(std::string_view b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

// Appends to what out already holds, highest byte first, so 258 becomes 00 00 01 02 and read_u32
// gives 258 back.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

Bytes channel_transcript_hash(std::span<const std::uint8_t> screen_pub,
                              std::span<const std::uint8_t> host_pub,
                              std::span<const std::uint8_t> screen_eph,
                              std::span<const std::uint8_t> host_eph,
                              std::span<const std::uint8_t> screen_nonce,
                              std::span<const std::uint8_t> host_nonce, std::string_view host_id,
                              std::string_view screen_id) {
  // Divides the two ids, whose lengths may vary. Without it, host "ab" with screen "c" would hash
  // the same as host "a" with screen "bc".
  const std::uint8_t sep = kTranscriptSeparator;
  return sha256_concat({as_bytes(kChannelLabel), screen_pub, host_pub, screen_eph, host_eph,
                        screen_nonce, host_nonce, as_bytes(host_id),
                        std::span<const std::uint8_t>(&sep, 1), as_bytes(screen_id)});
}

seal::SecretBytes derive_channel_keys(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> transcript_hash) {
  // 64 bytes make two 32-byte AES-256 keys, one for each direction.
  return seal::hkdf_sha256(transcript_hash, ikm, as_bytes(kChannelKeysInfo), 64);
}

std::string seal_frame(std::uint32_t channel_id, std::uint64_t counter,
                       const seal::SecretBytes& key, std::string_view label,
                       std::string_view piece) {
  std::string frame;
  frame.reserve(kShortestFrame + piece.size());
  put_u32(frame, channel_id);
  put_u64(frame, counter);
  // GCM ciphertext is as long as its plaintext, so the frame's size is known beforehand and the
  // cipher writes in place. A 5-byte piece gives 12 + 5 + 16 = 33 bytes.
  frame.resize(kFrameHeader + piece.size() + kTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(frame.data()) + kFrameHeader;
  const auto nonce = nonce_of(counter);
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order is fixed by GCM: the label goes in first, through a null output, as associated data;
  // then the piece; and the tag can be read only after the final call. The label is not in the
  // frame, so the receiver must supply the same one.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, uchars(label), static_cast<int>(label.size())) !=
          1 ||
      (!piece.empty() &&
       EVP_EncryptUpdate(ctx.get(), out, &n, uchars(piece), static_cast<int>(piece.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + piece.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + piece.size()) != 1) {
    std::abort();  // cannot fail over in-memory data of these sizes
  }
  return frame;
}

std::optional<std::string> open_frame_body(const seal::SecretBytes& key, std::string_view label,
                                           std::uint64_t counter, std::string_view body) {
  if (body.size() < kTagBytes) return std::nullopt;
  const std::size_t len = body.size() - kTagBytes;
  std::string piece(len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(piece.data());
  const auto nonce = nonce_of(counter);
  unsigned char tag[kTagBytes];
  // Copied because the call that sets the tag takes a pointer to non-const data, while body is
  // read-only.
  std::memcpy(tag, body.data() + len, kTagBytes);
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, uchars(label), static_cast<int>(label.size())) !=
          1 ||
      (len > 0 &&
       EVP_DecryptUpdate(ctx.get(), out, &n, uchars(body), static_cast<int>(len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &n) != 1) {  // compares the tag in constant time
    // The piece was decrypted before the tag was compared, so unverified plaintext is wiped before
    // it is freed.
    OPENSSL_cleanse(piece.data(), piece.size());
    return std::nullopt;
  }
  return piece;
}

std::vector<std::string> message_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The body runs once even for empty text, which gives a single piece holding just the kind byte.
  // A text of 196608 bytes is one last piece; 196609 bytes give a full piece marked more and a
  // last one with 1 byte of text.
  do {
    const std::size_t n = std::min(kPieceBytes, text.size() - at);
    const bool last = at + n == text.size();
    std::string piece;
    piece.reserve(n + 1);
    piece.push_back(static_cast<char>(last ? PieceKind::last : PieceKind::more));
    piece.append(text.substr(at, n));
    out.push_back(std::move(piece));
    at += n;
  } while (at < text.size());
  return out;
}

std::vector<std::string> stream_pieces(std::uint32_t stream_id, std::string_view data) {
  std::vector<std::string> out;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kPieceBytes, data.size() - at);
    std::string piece;
    // Five bytes of overhead: the kind and the stream id, repeated in each piece. 200000 bytes of
    // data become pieces of 196613 and 3397 bytes, with no mark on the final one.
    piece.reserve(n + 5);
    piece.push_back(static_cast<char>(PieceKind::stream));
    put_u32(piece, stream_id);
    piece.append(data.substr(at, n));
    out.push_back(std::move(piece));
    at += n;
  } while (at < data.size());
  return out;
}

}  // namespace rz::remote
