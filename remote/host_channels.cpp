// The remote host's screen channels: the pieces of a channel message, the
// closing of a channel, the channel handshake that keys it, and the frame
// loop that seals and opens its messages.
#include "remote/host.h"
#include "remote/host_parts.h"

namespace rz::remote {

// ---- the table of channels ----

bool PieceBuffer::append(std::string_view piece) {
  // Both limits are inclusive. With 16777200 bytes held, a piece of 16 still fits, while one of 17
  // empties the buffer and returns false, so the caller loses the whole message and not just the
  // last piece.
  if (pieces_.size() >= kMaxPieces || bytes_ + piece.size() > kMaxBytes) {
    clear();
    return false;
  }
  pieces_.emplace_back(piece);
  bytes_ += piece.size();
  return true;
}

std::string PieceBuffer::join() {
  std::string out;
  out.reserve(bytes_);
  for (const auto& p : pieces_) out += p;
  clear();
  return out;
}

void PieceBuffer::clear() {
  pieces_.clear();
  // clear() alone would keep the vector's capacity for as long as the channel lives.
  pieces_.shrink_to_fit();
  bytes_ = 0;
}

// The caller holds the runtime lock. An unknown id is ignored, so closing a channel twice logs and
// publishes once.
void RemoteHost::close_channel_locked(Runtime& rt, std::uint32_t cid, const std::string& outcome) {
  auto it = rt.channels.find(cid);
  if (it == rt.channels.end()) return;
  std::shared_ptr<Channel> ch = it->second;
  rt.channels.erase(it);
  {
    // Tasks may still hold the shared channel after it left the table. Without keys, send_message
    // and on_frame return early for them.
    std::lock_guard k(ch->crypto_m);
    ch->keys.reset();
  }
  {
    std::lock_guard b(ch->buffer_m);
    ch->pieces.clear();
  }
  {
    std::lock_guard g(ch->streams_m);
    // The streams learn the outcome before their senders are dropped.
    for (auto& [_, entry] : ch->streams) {
      entry.sender.send(StreamItem{StreamItem::Kind::close, {}, 1001, outcome});
    }
    ch->streams.clear();
  }
  std::optional<std::uint64_t> log_id;
  {
    std::lock_guard g(ch->log_id_m);
    log_id = ch->channel_log_id;
  }
  // Only a finished handshake sets the log id, so a channel that was never keyed ends without a
  // channel_closed event.
  if (log_id) {
    close_log_entry(*log_id, outcome, true);
    HostEvent e;
    e.kind = HostEvent::Kind::channel_closed;
    e.screen_id = ch->screen_id;
    e.outcome = outcome;
    e.log_id = *log_id;
    publish(std::move(e));
  }
  // end_pairing_locked erases entry i and the next one slides into its place, so i advances only
  // when nothing was removed. With pending channels 7, 7, 9, closing 7 removes index 0 twice and
  // then steps past 9.
  for (std::size_t i = 0; i < rt.pending.size();) {
    if (rt.pending[i].channel_id == cid) {
      end_pairing_locked(rt, i, "cancelled", true, "");
    } else {
      ++i;
    }
  }
  for (auto id : ch->pairing_log_ids) close_log_entry(id, "cancelled", true);
}

// ---- channel handshake and frames ----

namespace {

// A member's text decoded from base64url; a missing or non-text member is
// the empty text.
std::expected<Bytes, std::string> b64_member(const Json& msg, const char* key) {
  return decode_base64url(text_of(msg, key).value_or(""));
}

}  // namespace

Json RemoteHost::host_message() const {
  return Json{{"t", "host"}, {"name", display_name()}, {"platform", config_.platform}};
}

void RemoteHost::on_hs1(std::uint32_t cid, const Json& msg) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(runtime_m_);
    auto it = rt_.channels.find(cid);
    if (it == rt_.channels.end()) return;
    ch = it->second;
  }
  // The channel handshake needs the public key stored at pairing, so a screen that is no longer in
  // the state is told it is unpaired instead of being keyed.
  auto screen = find_screen(ch->screen_id);
  if (!screen) {
    send_to_relay(Json{{"op", "unpaired"}, {"cid", cid}});
    return;
  }
  // A new ephemeral key and nonce for each handshake give new channel keys even though the
  // long-term keys stay the same.
  const P256Key eph = new_p256_key();
  const Bytes host_nonce = random_vec(16);
  const std::string host_id_text = host_id().value_or("");
  auto derive = [&]() -> std::optional<ChannelKeys> {
    auto screen_pub = decode_base64url(screen->pub);
    auto screen_eph = b64_member(msg, "e");
    auto screen_nonce = b64_member(msg, "n");
    if (!screen_pub || !screen_eph || !screen_nonce || screen_nonce->size() != 16) {
      return std::nullopt;
    }
    // Both long-term keys and both ephemeral keys enter the result. The screen has to join the
    // four secrets in this same order, or the two sides derive different keys.
    auto dh1 = ecdh_p256(key_.secret, *screen_eph);
    auto dh2 = ecdh_p256(eph.secret, *screen_pub);
    auto dh3 = ecdh_p256(eph.secret, *screen_eph);
    auto dh4 = ecdh_p256(key_.secret, *screen_pub);
    if (!dh1 || !dh2 || !dh3 || !dh4) return std::nullopt;
    // Four secrets of 32 bytes each, written at offsets 0, 32, 64 and 96.
    seal::SecretBytes ikm(128);
    std::size_t at = 0;
    for (const auto* dh : {&*dh1, &*dh2, &*dh3, &*dh4}) {
      std::copy(dh->span().begin(), dh->span().end(), ikm.data() + at);
      at += 32;
    }
    // The hash covers both sides' keys, nonces and ids, so a difference in any of them leads to
    // different channel keys.
    const Bytes th =
        channel_transcript_hash(*screen_pub, key_.public_key, *screen_eph, eph.public_key,
                                *screen_nonce, host_nonce, host_id_text, ch->screen_id);
    const seal::SecretBytes okm = derive_channel_keys(ikm.span(), th);
    ChannelKeys keys;
    // The halves are named from the host's side: the screen must send with the first 32 bytes and
    // receive with the next 32.
    keys.receive_key = seal::SecretBytes(okm.span().subspan(0, 32));
    keys.send_key = seal::SecretBytes(okm.span().subspan(32, 32));
    return keys;
  };
  auto keys = derive();
  if (!keys) {
    send_to_relay(Json{{"op", "kick"}, {"cid", cid}, {"reason", "Handshake failed."}});
    return;
  }
  {
    // The keys must be in place before the hs2 goes out, because the screen may answer it at once
    // and on_frame drops frames of a channel without keys.
    std::lock_guard k(ch->crypto_m);
    ch->keys = std::move(*keys);
  }
  {
    std::lock_guard b(ch->buffer_m);
    // Pieces of a message begun under earlier keys must not become the start of the first message
    // under the new ones.
    ch->pieces.clear();
  }
  // The first frame opened under the new keys triggers the host message again.
  ch->greeted.store(false);
  send_to_relay(Json{{"op", "hs2"},
                     {"cid", cid},
                     {"e", encode_base64url(eph.public_key)},
                     {"n", encode_base64url(host_nonce)}});
  {
    std::lock_guard l(state_m_);
    for (auto& s : state_.screens) {
      if (s.id == ch->screen_id) s.last_seen = now_millis();
    }
  }
  save_state();
  {
    std::lock_guard g(ch->log_id_m);
    // A repeated hs1 on the same channel ends the previous log entry, so each keyed period has its
    // own.
    if (ch->channel_log_id) close_log_entry(*ch->channel_log_id, "closed", true);
    ch->channel_log_id.reset();
  }
  const std::uint64_t log_id = add_log_entry("channel", screen->id, screen->name, ch->info);
  {
    std::lock_guard g(ch->log_id_m);
    ch->channel_log_id = log_id;
  }
  HostEvent e;
  e.kind = HostEvent::Kind::channel_opened;
  e.screen_id = ch->screen_id;
  e.log_id = log_id;
  publish(std::move(e));
}

void RemoteHost::send_message(Channel& channel, const Json& message) {
  auto writer = relay_writer();
  if (!writer) return;
  // Held over the whole message, so pieces of two messages cannot interleave and counters are
  // queued in rising order: three pieces starting at counter 7 go out as 7, 8, 9.
  std::lock_guard k(channel.crypto_m);
  if (!channel.keys) return;
  ChannelKeys& keys = *channel.keys;
  for (const auto& piece : message_pieces(to_text(message))) {
    writer->send(WsMessage::binary(
        seal_frame(channel.id, keys.send_counter++, keys.send_key, keys.send_label, piece)));
  }
}

// Once the channel is closed here, later frames with its id find no table entry and are dropped
// without another kick.
void RemoteHost::frame_failed(std::uint32_t cid) {
  send_to_relay(Json{{"op", "kick"}, {"cid", cid}, {"reason", "A frame failed to decrypt."}});
  std::lock_guard l(runtime_m_);
  close_channel_locked(rt_, cid, "bad frame");
}

void RemoteHost::on_frame(std::string_view frame) {
  if (frame.size() < 4) return;
  const std::uint32_t cid = read_u32(frame);
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(runtime_m_);
    auto it = rt_.channels.find(cid);
    if (it == rt_.channels.end()) return;
    ch = it->second;
  }
  std::optional<std::string> piece;
  {
    std::lock_guard k(ch->crypto_m);
    if (!ch->keys) return;
    ChannelKeys& keys = *ch->keys;
    // The counter must be exactly the expected one. With 5 expected, a frame numbered 4 or 6 stays
    // unopened and ends the channel, so repeated, lost or reordered frames are not tolerated. The
    // length test comes first so that the counter is read only from a frame long enough to hold
    // it.
    if (frame.size() >= kShortestFrame && read_u64(frame.substr(4)) == keys.expected_counter) {
      piece = open_frame_body(keys.receive_key, keys.receive_label, keys.expected_counter,
                              frame.substr(kFrameHeader));
    }
    if (piece) ++keys.expected_counter;
  }
  if (!piece) {
    frame_failed(cid);
    return;
  }
  // Set only after a frame has opened, which shows that the screen derived the same keys. An empty
  // piece counts too.
  const bool was_greeted = ch->greeted.exchange(true);
  std::optional<std::string> text;
  bool overflow = false;
  if (!piece->empty()) {
    const auto kind = static_cast<std::uint8_t>((*piece)[0]);
    if (kind == static_cast<std::uint8_t>(PieceKind::stream)) {
      // One kind byte, four bytes of stream id, then the data. A piece of exactly 5 bytes carries
      // empty data; a shorter one is ignored.
      if (piece->size() >= 5) {
        stream_data(ch, read_u32(std::string_view(*piece).substr(1)), piece->substr(5));
      }
    } else if (kind <= static_cast<std::uint8_t>(PieceKind::more)) {
      std::lock_guard b(ch->buffer_m);
      if (!ch->pieces.append(std::string_view(*piece).substr(1))) {
        overflow = true;
      } else if (kind == static_cast<std::uint8_t>(PieceKind::last)) {
        text = ch->pieces.join();
      }
    }
  }
  // Handled after the buffer lock is released, since close_channel_locked takes that lock itself
  // and would otherwise deadlock.
  if (overflow) {
    frame_failed(cid);
    return;
  }
  if (text) dispatch_message(ch, *text);
  if (!was_greeted) send_message(*ch, host_message());
}

void RemoteHost::dispatch_message(const std::shared_ptr<Channel>& ch, std::string_view text) {
  auto parsed = parse_json(text);
  // Text that is not a JSON object, has no "t" or names an unknown type is ignored, and the
  // channel stays open.
  if (!parsed || !parsed->is_object()) return;
  const auto t = text_of(*parsed, "t");
  if (!t) return;
  if (*t == "ping") {
    send_message(*ch, Json{{"t", "pong"}});
  } else if (*t == "req") {
    on_request(ch, *parsed);
  } else if (*t == "open" || *t == "text" || *t == "close") {
    on_stream_message(ch, *t, *parsed);
  }
}

}  // namespace rz::remote
