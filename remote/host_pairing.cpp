// The remote host's pairing of new screens: the pending requests, the
// commitment and reveal of the pairing handshake, the person's answer and
// the time-out of a request nobody answered.
#include "remote/host.h"
#include "remote/host_parts.h"

namespace rz::remote {

Json pairing_notice_json(const PairingNotice& n) {
  return Json{{"id", n.id},
              {"screenId", n.screen_id},
              {"name", n.name},
              {"platform", n.platform},
              {"code", n.code},
              {"fingerprint", n.fingerprint},
              {"fingerprintDigits", n.fingerprint_digits},
              {"at", n.at}};
}

std::optional<PairingNotice> PendingPairing::notice() const {
  // The code exists only once the screen's nonce has arrived, so before that there is nothing to
  // show a person.
  if (!code) return std::nullopt;
  return PairingNotice{id,
                       screen_id,
                       name,
                       platform,
                       *code,
                       remote_fingerprint(screen_pub),
                       remote_fingerprint_digits(screen_pub),
                       at};
}

// The caller holds the runtime lock, and its index no longer refers to this entry afterwards. An
// empty reason sends the screen nothing, as when its channel is already closing; a denial or a
// time-out passes a text that goes out as pair-denied.
void RemoteHost::end_pairing_locked(Runtime& rt, std::size_t index, const std::string& outcome,
                                    bool ended, const std::string& reason) {
  // Moved out before the erase, because the message, the log entry and the event below still need
  // its fields.
  PendingPairing p = std::move(rt.pending[index]);
  rt.pending.erase(rt.pending.begin() + static_cast<std::ptrdiff_t>(index));
  if (!reason.empty()) {
    send_locked(rt, Json{{"op", "pair-denied"}, {"cid", p.channel_id}, {"reason", reason}});
  }
  close_log_entry(p.log_id, outcome, ended);
  HostEvent e;
  e.kind = HostEvent::Kind::pairing_ended;
  e.request_id = p.id;
  e.screen_id = p.screen_id;
  e.outcome = outcome;
  publish(std::move(e));
}

void RemoteHost::on_pair(std::uint32_t cid, const Json& msg) {
  Bytes screen_pub;
  {
    auto pk = text_of(msg, "pk");
    std::expected<Bytes, std::string> decoded = std::unexpected(std::string());
    if (pk) decoded = decode_base64url(*pk);
    // A missing, undecodable or invalid key ends the attempt before anything is logged or queued.
    if (!decoded || !parse_p256_public(*decoded)) {
      send_to_relay(Json{{"op", "pair-denied"}, {"cid", cid}, {"reason", "Bad device key."}});
      return;
    }
    screen_pub = std::move(*decoded);
  }
  const std::string device = text_of(msg, "device").value_or("");
  if (device.size() > kScreenIdBytes) {
    send_to_relay(Json{{"op", "pair-denied"}, {"cid", cid}, {"reason", "Bad pairing message."}});
    return;
  }
  std::string name = "A screen";
  // The default stands only when no name was sent. A name of blanks is trimmed to empty here, and
  // answer_pairing replaces it when the screen is stored.
  if (auto n = text_of(msg, "name")) name = cut_chars(trim_space(*n), 60);
  std::string platform;
  if (auto p = text_of(msg, "platform")) platform = cut_chars(trim_space(*p), 20);
  {
    std::lock_guard l(runtime_m_);
    if (!rt_.channels.contains(cid)) return;
    // Counts the requests of all channels together, including those still waiting for their nonce.
    if (rt_.pending.size() >= config_.max_pending_pairings) {
      send_locked(rt_, Json{{"op", "pair-denied"},
                            {"cid", cid},
                            {"reason", "Too many pairing requests. Try again later."}});
      return;
    }
  }
  // This nonce stays on the host until on_pair_nonce reveals it; only the commitment to it goes
  // out now.
  auto nonce = seal::SecretBytes::random(32);
  std::optional<Json> info;
  {
    std::lock_guard l(runtime_m_);
    auto it = rt_.channels.find(cid);
    if (it == rt_.channels.end()) return;
    info = it->second->info;
  }
  const std::uint64_t log_id = add_log_entry("pairing", device, name, info);
  PendingPairing p;
  p.id = encode_base64url(random_vec(9));
  p.screen_id = device;
  p.name = name;
  p.platform = platform;
  p.screen_pub = screen_pub;
  p.host_nonce = nonce;
  p.at = static_cast<std::uint64_t>(now_millis());
  p.log_id = log_id;
  p.channel_id = cid;
  // Copied because p is moved into the queue before the time-out task needs the id.
  const std::string request_id = p.id;
  {
    std::lock_guard l(runtime_m_);
    // The lock was released while the log entry was made, so the channel may have closed
    // meanwhile. Its closing could not have known of this entry, so it is closed here.
    auto it = rt_.channels.find(cid);
    if (it == rt_.channels.end()) {
      close_log_entry(log_id, "cancelled", true);
      return;
    }
    // Lets close_channel_locked find the log entry through the channel.
    it->second->pairing_log_ids.push_back(log_id);
    rt_.pending.push_back(std::move(p));
  }
  // The task holds only a weak reference and so does not keep the host alive. It is not cancelled
  // by an answer; it then finds no request with this id.
  spawn_detached(ex_,
                 pairing_timeout(weak_from_this(), clock_, request_id, config_.pairing_timeout),
                 "pairing time-out");
  // The host binds itself to its nonce before it sees the screen's, and the screen sends its own
  // before the host's is revealed. Neither side can thus pick a nonce to steer the code that
  // people compare.
  const Bytes commit = pairing_commitment(key_.public_key, screen_pub, nonce.span());
  send_to_relay(Json{{"op", "pair-commit"},
                     {"cid", cid},
                     {"pk", encode_base64url(key_.public_key)},
                     {"commit", encode_base64url(commit)}});
}

void RemoteHost::on_pair_nonce(std::uint32_t cid, const Json& msg) {
  std::optional<PairingNotice> notice;
  {
    std::lock_guard l(runtime_m_);
    std::size_t index = rt_.pending.size();
    for (std::size_t i = 0; i < rt_.pending.size(); ++i) {
      // Only a request without a code matches, so a second nonce on the same channel cannot change
      // a code already shown.
      if (rt_.pending[i].channel_id == cid && !rt_.pending[i].code) {
        index = i;
        break;
      }
    }
    if (index == rt_.pending.size()) return;
    auto n = text_of(msg, "n");
    std::expected<Bytes, std::string> nonce = std::unexpected(std::string());
    if (n) nonce = decode_base64url(*n);
    if (!nonce || nonce->size() != 32) {
      // Removed without end_pairing_locked, so no pairing_ended is published; no pairing_requested
      // had gone out for it either.
      PendingPairing p = std::move(rt_.pending[index]);
      rt_.pending.erase(rt_.pending.begin() + static_cast<std::ptrdiff_t>(index));
      close_log_entry(p.log_id, "cancelled", false);
      send_locked(rt_,
                  Json{{"op", "pair-denied"}, {"cid", cid}, {"reason", "Bad pairing message."}});
      return;
    }
    PendingPairing& p = rt_.pending[index];
    // Derived from both public keys and both nonces. From here on the request can be allowed.
    p.code = pairing_code(p.screen_pub, key_.public_key, *nonce, p.host_nonce.span());
    send_locked(
        rt_,
        Json{{"op", "pair-reveal"}, {"cid", cid}, {"n", encode_base64url(p.host_nonce.span())}});
    // Copied under the lock, since the entry may be gone by the time the event is published. It
    // holds a value because the code was set just above.
    notice = p.notice();
  }
  HostEvent e;
  e.kind = HostEvent::Kind::pairing_requested;
  e.notice = *notice;
  publish(std::move(e));
  if (config_.events) config_.events->pairing_requested(*notice);
}

PairingAnswer RemoteHost::answer_pairing(std::string_view request_id, bool allow) {
  std::optional<Screen> paired;
  {
    std::lock_guard l(runtime_m_);
    std::size_t index = rt_.pending.size();
    for (std::size_t i = 0; i < rt_.pending.size(); ++i) {
      // A request can be denied at any stage but allowed only once it has a code: allowing one
      // that still waits for its nonce gives not_found.
      if (rt_.pending[i].id == request_id && (!allow || rt_.pending[i].code)) {
        index = i;
        break;
      }
    }
    if (index == rt_.pending.size()) return PairingAnswer::not_found;
    if (!allow) {
      end_pairing_locked(rt_, index, "denied", false, "Not allowed on the computer.");
      return PairingAnswer::done;
    }
    // Allowed only once the relay connection took the pair-ok: otherwise
    // the tablet would never hear of it, and the request stays pending.
    if (!rt_.connected ||
        !send_locked(rt_, Json{{"op", "pair-ok"}, {"cid", rt_.pending[index].channel_id}})) {
      return PairingAnswer::relay_unavailable;
    }
    PendingPairing p = std::move(rt_.pending[index]);
    rt_.pending.erase(rt_.pending.begin() + static_cast<std::ptrdiff_t>(index));
    Screen s;
    s.id = p.screen_id;
    s.name = p.name.empty() ? "A screen" : p.name;
    s.platform = p.platform;
    s.pub = encode_base64url(p.screen_pub);
    s.paired_at = now_millis();
    {
      // Taken inside the runtime lock, which keeps the lock order the header sets.
      std::lock_guard sl(state_m_);
      // A screen that pairs again under the same id replaces its old record, so the id stays
      // unique and the new key is the one on_hs1 uses.
      std::erase_if(state_.screens, [&](const Screen& o) { return o.id == s.id; });
      state_.screens.push_back(s);
    }
    close_log_entry(p.log_id, "allowed", false);
    HostEvent ended;
    ended.kind = HostEvent::Kind::pairing_ended;
    ended.request_id = p.id;
    ended.screen_id = p.screen_id;
    ended.outcome = "allowed";
    publish(std::move(ended));
    paired = std::move(s);
  }
  // Runs after both locks are released, because saving takes the state lock itself.
  save_state();
  HostEvent e;
  e.kind = HostEvent::Kind::screen_paired;
  e.screen = *paired;
  publish(std::move(e));
  if (config_.push_pairing_changes) {
    // The new screen is left out; the notice is for the screens paired before it.
    push("remote.paired", paired->id, PushTarget{PushTarget::Kind::all_but, {paired->id}});
  }
  return PairingAnswer::done;
}

Task<void> RemoteHost::pairing_timeout(std::weak_ptr<RemoteHost> weak, std::shared_ptr<Clock> clock,
                                       std::string request_id, std::chrono::milliseconds wait) {
  co_await clock->sleep_for(wait);
  // The host is looked up only after the wait, so it can be destroyed during the sleep, and the
  // task then simply ends.
  auto host = weak.lock();
  if (!host) co_return;
  // Nothing may be awaited from here on, since the runtime lock is held until the task returns.
  std::lock_guard l(host->runtime_m_);
  for (std::size_t i = 0; i < host->rt_.pending.size(); ++i) {
    // No match means the request was answered or cancelled in time. After a match the loop must
    // stop, because the entry has been erased.
    if (host->rt_.pending[i].id == request_id) {
      host->end_pairing_locked(host->rt_, i, "expired", true, "The pairing request timed out.");
      co_return;
    }
  }
}

}  // namespace rz::remote
