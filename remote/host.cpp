// The remote host's public face: opening it with its state and host key,
// switching it on and off, its name and status, the saves of its state,
// the connection log, the paired screens with their revocation, and the
// signed decisions of screens. The relay session, the channels, the
// pairing, the tunnelled requests and streams, the host's own routes and
// the push notices are each in a host_*.cpp of their own.
#include "remote/host.h"

#include <algorithm>

#include "remote/host_parts.h"

namespace rz::remote {

// The rz:: is needed: a bare sleep_for would find this member and call itself.
Task<void> SteadyClock::sleep_for(Ms d) { co_await rz::sleep_for(d); }

// ---- opening and control ----

RemoteHost::RemoteHost(Private, Executor ex, HostConfig config, Options options, P256Key key,
                       HostState state, std::vector<LogEntry> log)
    : ex_(std::move(ex)),
      config_(std::move(config)),
      clock_(options.clock ? options.clock : std::make_shared<SteadyClock>()),
      http_(options.http ? options.http : make_relay_http(std::chrono::seconds(20))),
      key_(std::move(key)),
      name_(config_.name),
      state_(std::move(state)),
      log_(std::move(log)) {}

RemoteHost::~RemoteHost() {
  {
    std::lock_guard l(runtime_m_);
    if (rt_.writer) rt_.writer->send(WsMessage::close(1000, "stopping"));
  }
  // A paused relay session wakes, finds the host gone and ends.
  wake_.notify();
  // The state holds the private key as JSON, so it is wiped before its memory is released.
  wipe_host_key_json(state_.key);
}

// Builds a host from the store. Only a store that says it is empty leads to a new key; a failed
// read or a key that does not load ends in an error, so the identity that screens paired with is
// not replaced. The relay session starts last, once the host is complete.
Result<std::shared_ptr<RemoteHost>> RemoteHost::open(Executor ex, HostConfig config,
                                                     Options options) {
  if (!config.store) return fail(ErrorCode::internal, "the remote host has no store");
  auto loaded = config.store->load_state();
  if (!loaded) return fail(std::move(loaded.error()));
  HostState state;
  std::optional<P256Key> key;
  if (*loaded) {
    state = std::move(**loaded);
    auto k = load_host_key(state.key);
    if (!k) {
      wipe_host_key_json(state.key);
      RpcError e = invalid_data_error("");
      e.message = "the stored host key does not load: " + k.error();
      return fail(std::move(e));
    }
    key.emplace(std::move(*k));
  } else {
    key.emplace(new_p256_key());
    state = HostState{};
    state.version = 1;
    state.key = host_key_json(*key);
    // The configured default counts only for a new state; later starts use the stored switch.
    state.disabled = config.start_disabled;
    // Saved before the host exists. If it ran with an unsaved key, screens could pair with an
    // identity that is gone after the next start.
    auto saved = config.store->save_state(state);
    if (!saved) {
      wipe_host_key_json(state.key);
      return fail(std::move(saved.error()));
    }
  }
  std::vector<LogEntry> log;
  // An unreadable log does not stop the host from opening; it starts with an empty one.
  if (auto got = config.store->load_log()) log = std::move(*got);
  bool changed = false;
  const std::int64_t now = now_millis();
  // An entry without an end was still open when an earlier run finished. Its true end is unknown,
  // so it gets the present time, and an outcome already noted is kept.
  for (auto& e : log) {
    if (e.disconnected_at) continue;
    e.disconnected_at = now;
    if (!e.outcome) e.outcome = "host stopped";
    changed = true;
  }
  if (changed) (void)config.store->save_log(log);
  auto host = std::make_shared<RemoteHost>(Private{}, ex, std::move(config), std::move(options),
                                           std::move(*key), std::move(state), std::move(log));
  // The session must not own the host while it pauses, or the destructor that is meant to wake it
  // would not run.
  spawn_detached(ex, relay_session(host, host->wake_, host->clock_), "relay session");
  return host;
}

void RemoteHost::set_enabled(bool on) {
  {
    std::lock_guard l(state_m_);
    state_.disabled = !on;
  }
  // save_state takes state_m_ itself, hence the closed block above. Saving comes before the switch
  // takes effect.
  save_state();
  if (on) {
    resume();
  } else {
    stop();
  }
}

// Ends the relay connection without touching state_.disabled, so the stored switch is left as it
// was. One hold of runtime_m_ covers all the steps, and status() cannot see a half-stopped host.
void RemoteHost::stop() {
  std::lock_guard l(runtime_m_);
  rt_.stopping = true;
  ++rt_.generation;
  if (rt_.writer) {
    rt_.writer->send(WsMessage::close(1000, "stopping"));
    rt_.writer.reset();
  }
  rt_.connected = false;
  reset_relay_state_locked(rt_, "host stopped");
}

void RemoteHost::resume() {
  {
    std::lock_guard l(runtime_m_);
    // Cleared before the notify, so that a session woken by it does not still find the host
    // stopping.
    rt_.stopping = false;
  }
  wake_.notify();
}

// Returns true only when the name really changed; a blank or equal name sends nothing. The new
// name is held in memory and is not saved here.
bool RemoteHost::set_name(std::string_view name) {
  const std::string_view trimmed = trim_space(name);
  if (trimmed.empty()) return false;
  {
    std::lock_guard l(name_m_);
    if (name_ == trimmed) return false;
    name_ = std::string(trimmed);
  }
  // The channels are collected under the lock and written to after it is released. The shared
  // pointers keep them alive if they leave the map in between.
  std::vector<std::shared_ptr<Channel>> open;
  {
    std::lock_guard l(runtime_m_);
    // A channel not yet greeted gets the name with its greeting.
    for (const auto& [_, ch] : rt_.channels) {
      if (ch->greeted.load()) open.push_back(ch);
    }
  }
  const Json hello = host_message();
  for (const auto& ch : open) send_message(*ch, hello);
  return true;
}

bool RemoteHost::disabled() const {
  std::lock_guard l(state_m_);
  return state_.disabled;
}

std::optional<std::string> RemoteHost::host_id() const {
  std::lock_guard l(state_m_);
  // A registration with an empty id counts as none.
  if (!state_.registration || state_.registration->host_id.empty()) return std::nullopt;
  return state_.registration->host_id;
}

std::string RemoteHost::display_name() const {
  std::lock_guard l(name_m_);
  return name_;
}

std::vector<LogEntry> RemoteHost::log() const {
  std::lock_guard l(log_m_);
  return log_;
}

std::vector<Screen> RemoteHost::screens() const {
  std::lock_guard l(state_m_);
  return state_.screens;
}

// Hands out a copy, which stays usable after the lock is released and even if the screen is
// revoked meanwhile.
std::optional<Screen> RemoteHost::find_screen(std::string_view id) const {
  std::lock_guard l(state_m_);
  for (const auto& s : state_.screens) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

HostStatus RemoteHost::status() const {
  HostStatus s;
  {
    std::lock_guard l(runtime_m_);
    s.connected = rt_.connected;
    s.error = rt_.error;
    for (const auto& p : rt_.pending) {
      if (auto n = p.notice()) s.pairings.push_back(std::move(*n));
    }
  }
  // The calls from here take their own locks, among them runtime_m_ in screen_statuses, so the
  // block above has to end first. The result is therefore not one snapshot: a screen may be
  // revoked between two of these steps.
  s.host_id = host_id();
  s.name = display_name();
  s.fingerprint = remote_fingerprint(key_.public_key);
  s.fingerprint_digits = remote_fingerprint_digits(key_.public_key);
  s.screens = screen_statuses();
  s.relay = relay_base(config_.relay);
  s.product = config_.product;
  s.enabled = !disabled();
  return s;
}

// Copies the state under state_m_ but writes it under save_m_, so a slow store does not block
// readers of the state. The number taken with the copy puts the writes in order: if copies 4 and 5
// are taken and 5 is written first, copy 4 finds save_written_ at 5 and is dropped.
void RemoteHost::save_state() {
  HostState copy;
  std::uint64_t number = 0;
  {
    std::lock_guard l(state_m_);
    copy = state_;
    number = ++save_taken_;
  }
  std::lock_guard l(save_m_);
  if (number >= save_written_) {  // else a newer copy is stored already
    save_written_ = number;
    (void)config_.store->save_state(copy);
  }
  // The copy carries the private key too, and is wiped whether or not it was written.
  wipe_host_key_json(copy.key);
}

void RemoteHost::set_relay_error(std::optional<std::string> error) {
  std::lock_guard l(runtime_m_);
  rt_.error = std::move(error);
}

void RemoteHost::publish(HostEvent event) { events_.send(std::move(event)); }

// ---- the connection log ----

std::uint64_t RemoteHost::add_log_entry(std::string kind, std::string screen,
                                        std::string screen_name, std::optional<Json> info) {
  std::lock_guard l(log_m_);
  const std::uint64_t id = log_.empty() ? 1 : log_.back().id + 1;
  LogEntry e;
  e.id = id;
  e.kind = std::move(kind);
  e.screen = std::move(screen);
  e.screen_name = std::move(screen_name);
  e.connected_at = now_millis();
  e.info = std::move(info);
  log_.push_back(std::move(e));
  // A limit of 0 is raised to 1 because the next id comes from the last entry. An emptied log
  // would start again at 1 and repeat ids.
  const std::uint64_t cap = config_.log_limit == 0 ? 1 : config_.log_limit;
  // The oldest entries go first: with a cap of 1000 and 1001 entries, one is erased from the
  // front.
  if (log_.size() > cap) log_.erase(log_.begin(), log_.begin() + (log_.size() - cap));
  (void)config_.store->save_log(log_);
  return id;
}

// The first outcome and the first end time stay; later calls do not overwrite them. With ended
// false, the outcome is noted while the entry remains open. An id already trimmed from the log is
// ignored.
void RemoteHost::close_log_entry(std::uint64_t id, const std::string& outcome, bool ended) {
  std::lock_guard l(log_m_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->id != id) continue;
    if (!it->outcome) it->outcome = outcome;
    if (ended && !it->disconnected_at) it->disconnected_at = now_millis();
    (void)config_.store->save_log(log_);
    return;
  }
}

std::vector<LogEntry> RemoteHost::log_entries(std::size_t limit,
                                              const std::optional<std::string>& screen) const {
  std::vector<LogEntry> out;
  std::lock_guard l(log_m_);
  // Walks from the newest entry back. The limit counts the entries that match the screen, not
  // those looked at.
  for (auto it = log_.rbegin(); it != log_.rend() && out.size() < limit; ++it) {
    if (screen && it->screen != *screen) continue;
    out.push_back(*it);
  }
  return out;
}

// ---- paired screens and revocation ----

std::vector<ScreenStatus> RemoteHost::screen_statuses() const {
  // Taken before runtime_m_ is locked, so that state_m_ and runtime_m_ are not held together here.
  std::vector<Screen> copied = screens();
  std::vector<std::string> online;
  {
    std::lock_guard l(runtime_m_);
    for (const auto& [_, ch] : rt_.channels) {
      // Locked inside runtime_m_; code that needs both must keep this order to avoid a deadlock. A
      // channel without keys does not make its screen online.
      std::lock_guard k(ch->crypto_m);
      if (ch->keys) online.push_back(ch->screen_id);
    }
  }
  std::vector<ScreenStatus> out;
  for (auto& s : copied) {
    const bool on = std::find(online.begin(), online.end(), s.id) != online.end();
    out.push_back(ScreenStatus{std::move(s), on});
  }
  return out;
}

// Removes the screen from the state first, then deals with its open channels, so that find_screen
// already fails for it while they are being closed. A second call for the same id returns false
// and sends nothing.
bool RemoteHost::revoke_screen(const std::string& screen_id,
                               const std::optional<std::string>& revoker) {
  std::optional<Screen> removed;
  {
    std::lock_guard l(state_m_);
    auto it = std::find_if(state_.screens.begin(), state_.screens.end(),
                           [&](const Screen& s) { return s.id == screen_id; });
    if (it == state_.screens.end()) return false;
    removed = std::move(*it);
    state_.screens.erase(it);
  }
  save_state();
  std::vector<std::shared_ptr<Channel>> open;
  {
    std::lock_guard l(runtime_m_);
    for (const auto& [_, ch] : rt_.channels) {
      if (ch->screen_id == screen_id) open.push_back(ch);
    }
  }
  std::string by = "computer";
  // No revoker means the computer itself; a screen removing itself gives "self", and one removing
  // another gives "screen".
  if (revoker) by = *revoker == screen_id ? "self" : "screen";
  // The notice has to go out before the loop below closes the channels that carry it.
  for (const auto& ch : open) send_message(*ch, Json{{"t", "revoked"}, {"by", by}});
  {
    std::lock_guard l(runtime_m_);
    for (const auto& ch : open) {
      send_locked(rt_, Json{{"op", "kick"},
                            {"cid", ch->id},
                            {"reason", "This screen was removed on the computer."}});
      close_channel_locked(rt_, ch->id, "revoked");
    }
  }
  HostEvent e;
  e.kind = HostEvent::Kind::screen_revoked;
  e.screen = *removed;
  e.revoker = revoker;
  publish(std::move(e));
  if (config_.push_pairing_changes) push("remote.revoked", screen_id, PushTarget{});
  return true;
}

// ---- signed decisions ----

namespace {

// How many entries of the replay list are this screen's. A key is the
// screen's id, a colon and the nonce; a key that also begins with a longer
// paired screen's id and a colon is counted as that screen's.
std::size_t live_decisions_of(const HostState& state, const std::string& screen_id) {
  const std::string prefix = screen_id + ":";
  std::vector<std::string> longer;
  // With paired screens "a" and "a:b", the key "a:b:n1" begins with both "a:" and "a:b:". It
  // counts for "a:b" and is skipped when "a" is counted.
  for (const auto& s : state.screens) {
    if (s.id.size() > screen_id.size() && s.id.starts_with(prefix)) longer.push_back(s.id + ":");
  }
  std::size_t n = 0;
  for (const auto& seen : state.seen) {
    if (!seen.key.starts_with(prefix)) continue;
    if (std::any_of(longer.begin(), longer.end(),
                    [&](const std::string& p) { return seen.key.starts_with(p); }))
      continue;
    ++n;
  }
  return n;
}

}  // namespace

// Accepts a signed decision once. The token is verified without a lock; the replay check and the
// new entry then share one hold of state_m_, so of two calls with the same token only one can
// succeed.
std::expected<Decision, DecisionError> RemoteHost::take_decision(const std::string& screen_id,
                                                                 std::string_view token,
                                                                 std::optional<std::string> kind,
                                                                 std::optional<std::string> id) {
  auto screen = find_screen(screen_id);
  if (!screen) return std::unexpected(DecisionError::unknown_screen);
  if (!screen->signing_key) return std::unexpected(DecisionError::no_signing_key);
  auto key = decode_base64url(*screen->signing_key);
  // A stored key that does not decode is reported like a missing one.
  if (!key) return std::unexpected(DecisionError::no_signing_key);
  DecisionExpectations want;
  want.product = config_.product;
  want.host = host_id().value_or("");
  want.screen = screen_id;
  want.kind = std::move(kind);
  want.id = std::move(id);
  want.now = now_millis();
  want.max_ttl = static_cast<std::int64_t>(config_.decision_window_ms);
  auto decision = verify_decision_token(token, *key, want);
  if (!decision) return decision;
  {
    std::lock_guard l(state_m_);
    const std::int64_t now = now_millis();
    // An entry can go once its time is reached, since verify_decision_token refuses the token from
    // that same millisecond: with exp 5000 it stays at 4999 and is dropped at 5000.
    std::erase_if(state_.seen, [&](const Seen& s) { return s.exp <= now; });
    const std::string replay_key = screen_id + ":" + decision->nonce;
    for (const auto& s : state_.seen) {
      if (s.key == replay_key) return std::unexpected(DecisionError::replayed);
    }
    // Tested after the replay check, so a repeated token is called replayed even when the list is
    // full. With 999 live entries one more is taken; with 1000 it is refused.
    if (live_decisions_of(state_, screen_id) >= kMaxLiveDecisionsPerScreen) {
      return std::unexpected(DecisionError::replay_list_full);
    }
    state_.seen.push_back(Seen{replay_key, decision->expires_at});
  }
  // Runs after state_m_ is released, and before the decision is returned, so the store is asked to
  // keep the replay entry before the caller acts.
  save_state();
  return decision;
}

}  // namespace rz::remote
