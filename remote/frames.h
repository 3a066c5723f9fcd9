// The sealed frame stream of a keyed screen channel: the channel keys that
// the channel handshake derives, AES-256-GCM sealing and opening of one
// piece, the frame layout (channel id, counter, ciphertext, tag) and the
// cutting of a message or of stream data into pieces.
//
// Frame: channel id (u32 big-endian), counter (u64 big-endian), the
// ciphertext of the piece and its 16-byte GCM tag. The nonce is four zero
// bytes and the counter; the associated data is the sending direction's
// three-byte label. Piece: a kind byte, then text (0 last piece of a JSON
// message, 1 a piece with more to follow) or a stream id (u32 big-endian)
// and data (2).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/crypto.h"
#include "seal/secret_bytes.h"

namespace rz::remote {

inline constexpr std::string_view kChannelLabel = "rz-channel";          // 10 bytes
inline constexpr std::string_view kChannelKeysInfo = "rz-channel keys";  // 15 bytes
inline constexpr std::uint8_t kTranscriptSeparator = 0x1f;
inline constexpr std::string_view kToScreenLabel = "h2s";
inline constexpr std::string_view kToHostLabel = "s2h";
inline constexpr std::size_t kPieceBytes = 196608;
inline constexpr std::size_t kFrameHeader = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kShortestFrame = kFrameHeader + kTagBytes;

enum class PieceKind : std::uint8_t { last = 0, more = 1, stream = 2 };

// One direction's half is the key, the label and the counter.
struct ChannelKeys {
  std::string send_label{kToScreenLabel};
  std::string receive_label{kToHostLabel};
  seal::SecretBytes send_key;
  seal::SecretBytes receive_key;
  std::uint64_t send_counter = 0;
  std::uint64_t expected_counter = 0;
};

// The transcript hash that binds the channel keys to the whole handshake.
Bytes channel_transcript_hash(std::span<const std::uint8_t> screen_pub,
                              std::span<const std::uint8_t> host_pub,
                              std::span<const std::uint8_t> screen_eph,
                              std::span<const std::uint8_t> host_eph,
                              std::span<const std::uint8_t> screen_nonce,
                              std::span<const std::uint8_t> host_nonce, std::string_view host_id,
                              std::string_view screen_id);

// HKDF-SHA256 with the transcript hash as salt and the channel-keys info:
// 64 bytes, the screen-to-computer key first.
seal::SecretBytes derive_channel_keys(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> transcript_hash);

// The frame of one piece sealed under `counter`.
std::string seal_frame(std::uint32_t channel_id, std::uint64_t counter,
                       const seal::SecretBytes& key, std::string_view label,
                       std::string_view piece);

// The piece of a frame body (ciphertext and tag) sealed under `counter`;
// none when it is shorter than a tag or does not open.
std::optional<std::string> open_frame_body(const seal::SecretBytes& key, std::string_view label,
                                           std::uint64_t counter, std::string_view body);

// The pieces of a JSON message's text: kind 0 for the last, 1 before it.
std::vector<std::string> message_pieces(std::string_view text);
// The pieces of stream data: one kind-2 piece per slice, one when empty.
std::vector<std::string> stream_pieces(std::uint32_t stream_id, std::string_view data);

std::uint32_t read_u32(std::string_view bytes);
std::uint64_t read_u64(std::string_view bytes);
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);

}  // namespace rz::remote
