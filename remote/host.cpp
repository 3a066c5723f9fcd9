#include "remote/host.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "remote/tunnel.h"

namespace rz::remote {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kFirstDelay = std::chrono::milliseconds(1000);
constexpr auto kLongestDelay = std::chrono::milliseconds(30000);
constexpr auto kSignedOutWait = std::chrono::milliseconds(30000);
constexpr auto kKeepalive = std::chrono::milliseconds(30000);
constexpr auto kPushWait = std::chrono::milliseconds(20000);
// Control messages are small. The relay's own stay far below the first
// bound; what a screen sends before anyone has answered it (a pairing
// request, its nonce, a channel handshake) below the second, and a
// pairing request's screen id below the third, so that nothing an
// unknown screen says grows the connection log or the state much.
constexpr std::size_t kControlMessageBytes = 1u << 20;
constexpr std::size_t kScreenMessageBytes = 16u << 10;
constexpr std::size_t kScreenIdBytes = 128;

std::string cut_chars(std::string_view text, std::size_t n) {
  return std::string(char_prefix(text, n));
}

// A member read as text; other kinds give none.
constexpr auto& text_of = text_member;

}  // namespace

Task<void> SteadyClock::sleep_for(Ms d) { co_await rz::sleep_for(d); }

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

TunnelResponse json_error_response(int status, std::string_view code, std::string_view message) {
  return TunnelResponse{status, "application/json",
                        to_text(Json{{"error", code}, {"message", message}})};
}

Json serialize_screen(const ScreenStatus& s) {
  const Screen& sc = s.screen;
  Json push = nullptr;
  if (sc.push) push = sc.push->platform;
  return Json{{"id", sc.id},
              {"name", sc.name},
              {"platform", sc.platform},
              {"pairedAt", sc.paired_at},
              {"lastSeen", sc.last_seen ? Json(*sc.last_seen) : Json(nullptr)},
              {"online", s.online},
              {"signing", sc.signing_key.has_value()},
              {"push", push}};
}

bool PieceBuffer::append(std::string_view piece) {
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
  pieces_.shrink_to_fit();
  bytes_ = 0;
}

std::optional<PairingNotice> PendingPairing::notice() const {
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

std::optional<std::string> ticket_owner(std::string_view ticket) {
  const auto first = ticket.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = ticket.substr(first + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos) {
    payload = payload.substr(0, second);
  }
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto j =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!j || !j->is_object()) return std::nullopt;
  return text_of(*j, "sub");
}

std::uint32_t channel_id_of(const Json& message) {
  auto it = message.find("cid");
  if (it == message.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::trunc(v));
}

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
  wipe_host_key_json(state_.key);
}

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
    state.disabled = config.start_disabled;
    auto saved = config.store->save_state(state);
    if (!saved) {
      wipe_host_key_json(state.key);
      return fail(std::move(saved.error()));
    }
  }
  std::vector<LogEntry> log;
  if (auto got = config.store->load_log()) log = std::move(*got);
  bool changed = false;
  const std::int64_t now = now_millis();
  for (auto& e : log) {
    if (e.disconnected_at) continue;
    e.disconnected_at = now;
    if (!e.outcome) e.outcome = "host stopped";
    changed = true;
  }
  if (changed) (void)config.store->save_log(log);
  auto host = std::make_shared<RemoteHost>(Private{}, ex, std::move(config), std::move(options),
                                           std::move(*key), std::move(state), std::move(log));
  spawn_detached(ex, relay_session(host, host->wake_, host->clock_), "relay session");
  return host;
}

void RemoteHost::set_enabled(bool on) {
  {
    std::lock_guard l(state_m_);
    state_.disabled = !on;
  }
  save_state();
  if (on) {
    resume();
  } else {
    stop();
  }
}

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
    rt_.stopping = false;
  }
  wake_.notify();
}

bool RemoteHost::set_name(std::string_view name) {
  const std::string_view trimmed = trim_space(name);
  if (trimmed.empty()) return false;
  {
    std::lock_guard l(name_m_);
    if (name_ == trimmed) return false;
    name_ = std::string(trimmed);
  }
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
  const std::uint64_t cap = config_.log_limit == 0 ? 1 : config_.log_limit;
  if (log_.size() > cap) log_.erase(log_.begin(), log_.begin() + (log_.size() - cap));
  (void)config_.store->save_log(log_);
  return id;
}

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

// ---- relay connection state ----

bool RemoteHost::send_locked(Runtime& rt, const Json& message) {
  return rt.writer && rt.writer->send(WsMessage::text(to_text(message)));
}

void RemoteHost::send_to_relay(const Json& message) {
  std::lock_guard l(runtime_m_);
  send_locked(rt_, message);
}

void RemoteHost::end_pairing_locked(Runtime& rt, std::size_t index, const std::string& outcome,
                                    bool ended, const std::string& reason) {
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

void RemoteHost::close_channel_locked(Runtime& rt, std::uint32_t cid, const std::string& outcome) {
  auto it = rt.channels.find(cid);
  if (it == rt.channels.end()) return;
  std::shared_ptr<Channel> ch = it->second;
  rt.channels.erase(it);
  {
    std::lock_guard k(ch->crypto_m);
    ch->keys.reset();
  }
  {
    std::lock_guard b(ch->buffer_m);
    ch->pieces.clear();
  }
  {
    std::lock_guard g(ch->streams_m);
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
  if (log_id) {
    close_log_entry(*log_id, outcome, true);
    HostEvent e;
    e.kind = HostEvent::Kind::channel_closed;
    e.screen_id = ch->screen_id;
    e.outcome = outcome;
    e.log_id = *log_id;
    publish(std::move(e));
  }
  for (std::size_t i = 0; i < rt.pending.size();) {
    if (rt.pending[i].channel_id == cid) {
      end_pairing_locked(rt, i, "cancelled", true, "");
    } else {
      ++i;
    }
  }
  for (auto id : ch->pairing_log_ids) close_log_entry(id, "cancelled", true);
}

void RemoteHost::reset_relay_state_locked(Runtime& rt, const std::string& reason) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, _] : rt.channels) ids.push_back(id);
  for (auto id : ids) close_channel_locked(rt, id, reason);
  while (!rt.pending.empty()) end_pairing_locked(rt, 0, "cancelled", true, "");
  rt.push_replies.clear();  // their waits end without an answer
}

// ---- control messages ----

void RemoteHost::on_relay_message(std::string_view text) {
  if (text.size() > kControlMessageBytes) {
    spdlog::warn("remote host: dropped a control message of {} bytes", text.size());
    return;
  }
  // A member given twice makes the message malformed: which of the two a
  // reader took would be the parser's choice.
  std::vector<std::string> repeated;
  JsonParseFailure failure;
  auto parsed = parse_json_noting_repeats(text, {}, repeated, failure);
  if (!parsed || !parsed->is_object() || !repeated.empty()) return;
  const Json& msg = *parsed;
  const std::string op = text_of(msg, "op").value_or("");
  const std::uint32_t cid = channel_id_of(msg);
  if ((op == "pair" || op == "pair-nonce" || op == "hs1") && text.size() > kScreenMessageBytes) {
    spdlog::warn("remote host: dropped a {} message of {} bytes", op, text.size());
    return;
  }
  if (op == "open") {
    auto ch = std::make_shared<Channel>();
    ch->id = cid;
    ch->screen_id = text_of(msg, "device").value_or("");
    if (auto it = msg.find("info"); it != msg.end() && it->is_object()) ch->info = *it;
    std::lock_guard l(runtime_m_);
    // A channel the relay announces again under its id is closed first:
    // its keys go, its streams end and its log entry is closed.
    close_channel_locked(rt_, cid, "replaced");
    rt_.channels[cid] = std::move(ch);
  } else if (op == "close") {
    std::lock_guard l(runtime_m_);
    close_channel_locked(rt_, cid, "closed");
  } else if (op == "ready") {
    {
      std::lock_guard l(runtime_m_);
      rt_.connected = true;
      rt_.error.reset();
    }
    HostEvent e;
    e.kind = HostEvent::Kind::ready;
    e.host_id = host_id().value_or("");
    publish(std::move(e));
  } else if (op == "pair") {
    on_pair(cid, msg);
  } else if (op == "pair-nonce") {
    on_pair_nonce(cid, msg);
  } else if (op == "hs1") {
    on_hs1(cid, msg);
  } else if (op == "push-result") {
    on_push_result(msg);
  }
  // Other operations are ignored.
}

void RemoteHost::on_pair(std::uint32_t cid, const Json& msg) {
  Bytes screen_pub;
  {
    auto pk = text_of(msg, "pk");
    std::expected<Bytes, std::string> decoded = std::unexpected(std::string());
    if (pk) decoded = decode_base64url(*pk);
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
  if (auto n = text_of(msg, "name")) name = cut_chars(trim_space(*n), 60);
  std::string platform;
  if (auto p = text_of(msg, "platform")) platform = cut_chars(trim_space(*p), 20);
  {
    std::lock_guard l(runtime_m_);
    if (!rt_.channels.contains(cid)) return;
    if (rt_.pending.size() >= config_.max_pending_pairings) {
      send_locked(rt_, Json{{"op", "pair-denied"},
                            {"cid", cid},
                            {"reason", "Too many pairing requests. Try again later."}});
      return;
    }
  }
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
  const std::string request_id = p.id;
  {
    std::lock_guard l(runtime_m_);
    auto it = rt_.channels.find(cid);
    if (it == rt_.channels.end()) {
      close_log_entry(log_id, "cancelled", true);
      return;
    }
    it->second->pairing_log_ids.push_back(log_id);
    rt_.pending.push_back(std::move(p));
  }
  spawn_detached(ex_,
                 pairing_timeout(weak_from_this(), clock_, request_id, config_.pairing_timeout),
                 "pairing time-out");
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
      PendingPairing p = std::move(rt_.pending[index]);
      rt_.pending.erase(rt_.pending.begin() + static_cast<std::ptrdiff_t>(index));
      close_log_entry(p.log_id, "cancelled", false);
      send_locked(rt_,
                  Json{{"op", "pair-denied"}, {"cid", cid}, {"reason", "Bad pairing message."}});
      return;
    }
    PendingPairing& p = rt_.pending[index];
    p.code = pairing_code(p.screen_pub, key_.public_key, *nonce, p.host_nonce.span());
    send_locked(
        rt_,
        Json{{"op", "pair-reveal"}, {"cid", cid}, {"n", encode_base64url(p.host_nonce.span())}});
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
      std::lock_guard sl(state_m_);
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
  save_state();
  HostEvent e;
  e.kind = HostEvent::Kind::screen_paired;
  e.screen = *paired;
  publish(std::move(e));
  if (config_.push_pairing_changes) {
    push("remote.paired", paired->id, PushTarget{PushTarget::Kind::all_but, {paired->id}});
  }
  return PairingAnswer::done;
}

Task<void> RemoteHost::pairing_timeout(std::weak_ptr<RemoteHost> weak, std::shared_ptr<Clock> clock,
                                       std::string request_id, std::chrono::milliseconds wait) {
  co_await clock->sleep_for(wait);
  auto host = weak.lock();
  if (!host) co_return;
  std::lock_guard l(host->runtime_m_);
  for (std::size_t i = 0; i < host->rt_.pending.size(); ++i) {
    if (host->rt_.pending[i].id == request_id) {
      host->end_pairing_locked(host->rt_, i, "expired", true, "The pairing request timed out.");
      co_return;
    }
  }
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

std::optional<WsSender> RemoteHost::relay_writer() const {
  std::lock_guard l(runtime_m_);
  return rt_.writer;
}

void RemoteHost::on_hs1(std::uint32_t cid, const Json& msg) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard l(runtime_m_);
    auto it = rt_.channels.find(cid);
    if (it == rt_.channels.end()) return;
    ch = it->second;
  }
  auto screen = find_screen(ch->screen_id);
  if (!screen) {
    send_to_relay(Json{{"op", "unpaired"}, {"cid", cid}});
    return;
  }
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
    auto dh1 = ecdh_p256(key_.secret, *screen_eph);
    auto dh2 = ecdh_p256(eph.secret, *screen_pub);
    auto dh3 = ecdh_p256(eph.secret, *screen_eph);
    auto dh4 = ecdh_p256(key_.secret, *screen_pub);
    if (!dh1 || !dh2 || !dh3 || !dh4) return std::nullopt;
    seal::SecretBytes ikm(128);
    std::size_t at = 0;
    for (const auto* dh : {&*dh1, &*dh2, &*dh3, &*dh4}) {
      std::copy(dh->span().begin(), dh->span().end(), ikm.data() + at);
      at += 32;
    }
    const Bytes th =
        channel_transcript_hash(*screen_pub, key_.public_key, *screen_eph, eph.public_key,
                                *screen_nonce, host_nonce, host_id_text, ch->screen_id);
    const seal::SecretBytes okm = derive_channel_keys(ikm.span(), th);
    ChannelKeys keys;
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
    std::lock_guard k(ch->crypto_m);
    ch->keys = std::move(*keys);
  }
  {
    std::lock_guard b(ch->buffer_m);
    ch->pieces.clear();
  }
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
  std::lock_guard k(channel.crypto_m);
  if (!channel.keys) return;
  ChannelKeys& keys = *channel.keys;
  for (const auto& piece : message_pieces(to_text(message))) {
    writer->send(WsMessage::binary(
        seal_frame(channel.id, keys.send_counter++, keys.send_key, keys.send_label, piece)));
  }
}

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
  const bool was_greeted = ch->greeted.exchange(true);
  std::optional<std::string> text;
  bool overflow = false;
  if (!piece->empty()) {
    const auto kind = static_cast<std::uint8_t>((*piece)[0]);
    if (kind == static_cast<std::uint8_t>(PieceKind::stream)) {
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
  if (overflow) {
    frame_failed(cid);
    return;
  }
  if (text) dispatch_message(ch, *text);
  if (!was_greeted) send_message(*ch, host_message());
}

void RemoteHost::dispatch_message(const std::shared_ptr<Channel>& ch, std::string_view text) {
  auto parsed = parse_json(text);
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

// ---- tunnelled requests and the host's own routes ----

Task<TunnelAnswer> HostHandler::serve_with_headers(Screen screen, TunnelRequest request,
                                                   HeaderList) {
  TunnelAnswer answer;
  answer.response = co_await serve_request(std::move(screen), std::move(request));
  co_return answer;
}

Task<std::expected<StreamEnds, StreamRefusal>> HostHandler::open_stream(Screen, std::string) {
  co_return std::unexpected(StreamRefusal{});
}

Json serialize_own_screen(const Screen& s) {
  return Json{{"id", s.id},
              {"name", s.name},
              {"platform", s.platform},
              {"pairedAt", s.paired_at},
              {"signing", s.signing_key.has_value()},
              {"push", s.push.has_value()}};
}

Json serialize_screens_for(const std::vector<ScreenStatus>& screens, const Screen& asking) {
  Json out = Json::array();
  for (const auto& s : screens) {
    Json one = serialize_screen(s);
    one["self"] = s.screen.id == asking.id;
    out.push_back(std::move(one));
  }
  return out;
}

Json serialize_log_entries(const std::vector<LogEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    out.push_back(Json{{"id", e.id},
                       {"kind", e.kind},
                       {"screen", e.screen},
                       {"screenName", e.screen_name},
                       {"connectedAt", e.connected_at},
                       {"disconnectedAt", e.disconnected_at ? Json(*e.disconnected_at) : Json()},
                       {"outcome", e.outcome ? Json(*e.outcome) : Json()},
                       {"info", e.info ? *e.info : Json()}});
  }
  return out;
}

std::size_t log_limit_of(std::string_view query) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view piece = query.substr(at, amp - at);
    if (piece.starts_with("limit=")) {
      std::string_view digits = piece.substr(6);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t v = 0;
      if (digits.empty()) return 100;
      for (char c : digits) {
        if (c < '0' || c > '9') return 100;
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 100;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return static_cast<std::size_t>(std::clamp<std::uint64_t>(v, 1, 1000));
    }
    at = amp + 1;
  }
  return 100;
}

std::vector<ScreenStatus> RemoteHost::screen_statuses() const {
  std::vector<Screen> copied = screens();
  std::vector<std::string> online;
  {
    std::lock_guard l(runtime_m_);
    for (const auto& [_, ch] : rt_.channels) {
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

std::vector<LogEntry> RemoteHost::log_entries(std::size_t limit,
                                              const std::optional<std::string>& screen) const {
  std::vector<LogEntry> out;
  std::lock_guard l(log_m_);
  for (auto it = log_.rbegin(); it != log_.rend() && out.size() < limit; ++it) {
    if (screen && it->screen != *screen) continue;
    out.push_back(*it);
  }
  return out;
}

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
  if (revoker) by = *revoker == screen_id ? "self" : "screen";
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

void RemoteHost::send_response(Channel& channel, const Json& id, TunnelResponse response,
                               HeaderList headers, bool rb64) {
  send_message(channel, response_message(id, std::move(response), std::move(headers), rb64));
}

void RemoteHost::on_request(const std::shared_ptr<Channel>& ch, const Json& msg) {
  TunnelRequest request = request_of(msg);
  const bool rb64 = flag_of(msg, "rb64");
  auto body = read_request_body(msg);
  if (!body) {
    send_response(*ch, request.id, std::move(body.error()), {}, rb64);
    return;
  }
  request.body = std::move(*body);
  auto headers = filter_request_headers(msg);
  if (!headers) {
    send_response(*ch, request.id, std::move(headers.error()), {}, rb64);
    return;
  }
  auto screen = find_screen(ch->screen_id);
  if (!screen) {
    send_response(*ch, request.id,
                  json_error_response(403, "revoked", "This screen was removed on the computer."),
                  {}, rb64);
    return;
  }
  auto self = weak_from_this().lock();
  if (!self) return;
  spawn_detached(ex_,
                 run_tunnelled_request(std::move(self), ch, std::move(*screen), std::move(request),
                                       std::move(*headers), rb64),
                 "tunnelled request");
}

Task<void> RemoteHost::run_tunnelled_request(std::shared_ptr<RemoteHost> host,
                                             std::shared_ptr<Channel> ch, Screen screen,
                                             TunnelRequest request, HeaderList headers, bool rb64) {
  const std::string& path = request.path;
  if (path == "/_remote" || path.starts_with("/_remote/")) {
    LocalAnswer answer = host->local_route(screen, request);
    host->send_response(*ch, request.id, std::move(answer.response), {}, rb64);
    if (answer.revoke_after) host->revoke_screen(ch->screen_id, ch->screen_id);
    co_return;
  }
  const Json id = request.id;
  TunnelAnswer answer = co_await host->config_.handler->serve_with_headers(
      std::move(screen), std::move(request), std::move(headers));
  host->send_response(*ch, id, std::move(answer.response), std::move(answer.headers), rb64);
}

RemoteHost::LocalAnswer RemoteHost::local_route(const Screen& screen,
                                                const TunnelRequest& request) {
  const auto q = request.path.find('?');
  const std::string route = request.path.substr(0, q);
  const std::string query = q == std::string::npos ? "" : request.path.substr(q + 1);
  Json body;
  if (request.body) body = parse_json(*request.body).value_or(Json());
  const std::string& m = request.method;
  const std::string_view screens_prefix = "/_remote/screens/";
  if (m == "DELETE" && route.starts_with(screens_prefix)) {
    const std::string target = route.substr(screens_prefix.size());
    if (target == screen.id) return {json_response(200, Json{{"ok", true}}), true};
    if (!config_.allow_screen_removal) {
      return {json_error_response(403, "local_only", "Only on the computer itself."), false};
    }
    if (!find_screen(target))
      return {json_error_response(404, "no_screen", "No such screen."), false};
    std::string token;
    if (body.is_object() && body.contains("decision") && body["decision"].is_string()) {
      token = body["decision"].get<std::string>();
    }
    auto decision = take_decision(screen.id, token, "remote.revoke", target);
    if (!decision) {
      return {json_error_response(403, decision_error_code(decision.error()),
                                  "The signed decision was not accepted."),
              false};
    }
    if (decision->decision != "allow") {
      return {json_error_response(400, "not_allowed", "The decision was not to revoke."), false};
    }
    revoke_screen(target, screen.id);
    return {json_response(200, Json{{"ok", true}}), false};
  }
  if (m == "GET" && route == "/_remote/log") {
    return {json_response(200, Json{{"entries", serialize_log_entries(log_entries(
                                                    log_limit_of(query), std::nullopt))}}),
            false};
  }
  if (m == "GET" && route == "/_remote/info") {
    const auto id = host_id();
    return {
        json_response(200, Json{{"protocol", 2},
                                {"product", config_.product},
                                {"hostId", id ? Json(*id) : Json()},
                                {"name", display_name()},
                                {"platform", config_.platform},
                                {"fingerprint", remote_fingerprint(key_.public_key)},
                                {"fingerprintDigits", remote_fingerprint_digits(key_.public_key)},
                                {"screen", serialize_own_screen(screen)}}),
        false};
  }
  if (m == "GET" && route == "/_remote/screens") {
    if (!config_.allow_screen_list) {
      return {json_error_response(403, "local_only", "Only on the computer itself."), false};
    }
    return {json_response(200, Json{{"screens", serialize_screens_for(screen_statuses(), screen)}}),
            false};
  }
  if (m == "PUT" && route == "/_remote/screen") return {update_own_screen(screen, body), false};
  return {json_error_response(404, "no_route", "No such route."), false};
}

namespace {

TunnelResponse pinned_answer() {
  return json_error_response(409, "signing_key_pinned",
                             "This screen's signing key is pinned; pair again to change it.");
}

}  // namespace

TunnelResponse RemoteHost::update_own_screen(const Screen& asking, const Json& body) {
  Screen next = asking;
  std::optional<std::string> sign_pub;
  if (body.is_object()) {
    if (auto n = text_of(body, "name")) {
      std::string name = cut_chars(trim_space(*n), 60);
      if (!name.empty()) next.name = std::move(name);
    }
    if (auto p = text_of(body, "platform")) {
      std::string platform = cut_chars(trim_space(*p), 20);
      const bool word = std::all_of(platform.begin(), platform.end(), [](char c) {
        return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-';
      });
      if (!platform.empty() && word) next.platform = std::move(platform);
    }
    if (auto k = text_of(body, "signPub")) {
      auto bytes = decode_base64url(*k);
      if (!bytes || !parse_p256_public(*bytes)) {
        return json_error_response(400, "bad_key", "Bad signing key.");
      }
      // Pinned against the request's copy here, in the order the keys are
      // read; the stored record is checked again when the copy is saved.
      if (asking.signing_key && *asking.signing_key != *k) return pinned_answer();
      sign_pub = *k;
    }
    if (auto it = body.find("push"); it != body.end()) {
      if (it->is_null()) {
        next.push.reset();
      } else if (it->is_object()) {
        PushRegistration r;
        r.platform = text_of(*it, "platform").value_or("");
        r.token = text_of(*it, "token").value_or("");
        r.sandbox = flag_of(*it, "sandbox");
        bool ok = false;
        if (r.platform == "apns" || r.platform == "fcm") {
          ok = !r.token.empty() && r.token.size() <= 4096;
        } else if (r.platform == "relay") {
          ok = r.token.size() <= 4096;
          r.token.clear();
        }
        if (!ok) return json_error_response(400, "bad_push", "Bad push registration.");
        next.push = std::move(r);
      }
    }
  }
  std::string previous_name;
  bool renamed = false, first_registration = false;
  {
    std::lock_guard l(state_m_);
    auto it = std::find_if(state_.screens.begin(), state_.screens.end(),
                           [&](const Screen& s) { return s.id == asking.id; });
    if (it == state_.screens.end()) {
      return json_error_response(403, "revoked", "This screen was removed on the computer.");
    }
    // The pin is checked against the stored record, not the request's
    // copy, so two updates at once cannot both set a key.
    if (sign_pub) {
      if (it->signing_key && *it->signing_key != *sign_pub) return pinned_answer();
      next.signing_key = *sign_pub;
    } else {
      next.signing_key = it->signing_key;
    }
    renamed = it->name != next.name;
    previous_name = it->name;
    first_registration = !it->signing_key.has_value();
    next.last_seen = it->last_seen;
    *it = next;
  }
  save_state();
  if (renamed) {
    std::lock_guard l(log_m_);
    std::optional<std::uint64_t> from;
    if (first_registration) {
      for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
        if (it->screen == asking.id && it->kind == "pairing" && it->outcome == "allowed") {
          from = it->id;
          break;
        }
      }
    }
    bool changed = false;
    for (auto& e : log_) {
      if (e.screen != asking.id || e.screen_name != previous_name) continue;
      const bool open_channel = e.kind == "channel" && !e.disconnected_at;
      if (open_channel || (from && e.id >= *from)) {
        e.screen_name = next.name;
        changed = true;
      }
    }
    if (changed) (void)config_.store->save_log(log_);
  }
  if (renamed) {
    HostEvent e;
    e.kind = HostEvent::Kind::screen_renamed;
    e.screen = next;
    e.previous_name = previous_name;
    e.first_registration = first_registration;
    publish(std::move(e));
  }
  return json_response(200, Json{{"screen", serialize_own_screen(next)}});
}

// ---- signed decisions ----

std::expected<Decision, DecisionError> RemoteHost::take_decision(const std::string& screen_id,
                                                                 std::string_view token,
                                                                 std::optional<std::string> kind,
                                                                 std::optional<std::string> id) {
  auto screen = find_screen(screen_id);
  if (!screen) return std::unexpected(DecisionError::unknown_screen);
  if (!screen->signing_key) return std::unexpected(DecisionError::no_signing_key);
  auto key = decode_base64url(*screen->signing_key);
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
    std::erase_if(state_.seen, [&](const Seen& s) { return s.exp <= now; });
    const std::string replay_key = screen_id + ":" + decision->nonce;
    for (const auto& s : state_.seen) {
      if (s.key == replay_key) return std::unexpected(DecisionError::replayed);
    }
    // A full list of live decisions takes no more: dropping one that has
    // not expired would let it be taken again.
    if (state_.seen.size() >= kMaxSeenDecisions) {
      return std::unexpected(DecisionError::replay_list_full);
    }
    state_.seen.push_back(Seen{replay_key, decision->expires_at});
  }
  save_state();
  return decision;
}

// ---- tunnelled streams ----

namespace {

std::uint32_t sid_of(const Json& msg) {
  auto it = msg.find("sid");
  if (it == msg.end() || !it->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xffffffffu);
}

std::uint16_t close_code_of(const Json& msg) {
  auto it = msg.find("code");
  std::uint16_t code = 1000;
  if (it != msg.end() && it->is_number_unsigned()) {
    code = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xffffu);
  }
  if (code == 1005 || code == 1006 || code < 1000 || code > 4999) code = 1000;
  return code;
}

Json close_message(std::uint32_t sid, std::uint16_t code, std::string_view reason) {
  return Json{{"t", "close"}, {"sid", sid}, {"code", code}, {"reason", clip_reason(reason)}};
}

// Both sides of a stream put on one queue, so the task waits on one
// thing and takes them in the order they came.
struct Turn {
  bool from_local = false;
  std::optional<StreamItem> item;  // none: that side ended
};

Task<void> forward(Queue<StreamItem>::Receiver from, Queue<Turn>::Sender to, bool local) {
  for (;;) {
    auto item = co_await from.next();
    const bool ended = !item;
    if (!to.send(Turn{local, std::move(item)}) || ended) co_return;
  }
}

}  // namespace

bool RemoteHost::remove_stream_if_own(Channel& ch, std::uint32_t sid, std::uint64_t number) {
  std::lock_guard l(ch.streams_m);
  auto it = ch.streams.find(sid);
  if (it == ch.streams.end() || it->second.number != number) return false;
  ch.streams.erase(it);
  return true;
}

void RemoteHost::on_stream_message(const std::shared_ptr<Channel>& ch, const std::string& type,
                                   const Json& msg) {
  const std::uint32_t sid = sid_of(msg);
  if (type == "text") {
    std::lock_guard l(ch->streams_m);
    if (auto it = ch->streams.find(sid); it != ch->streams.end()) {
      it->second.sender.send(
          StreamItem{StreamItem::Kind::text, text_of(msg, "d").value_or(""), 1000, {}});
    }
    return;
  }
  if (type == "close") {
    std::optional<StreamSender> sender;
    {
      std::lock_guard l(ch->streams_m);
      auto it = ch->streams.find(sid);
      if (it == ch->streams.end()) return;
      sender = std::move(it->second.sender);
      ch->streams.erase(it);
    }
    sender->send(StreamItem{
        StreamItem::Kind::close, {}, close_code_of(msg), text_of(msg, "reason").value_or("")});
    return;
  }
  // "open"
  const std::string path = text_of(msg, "p").value_or("");
  auto screen = find_screen(ch->screen_id);
  if (!screen) {
    send_message(*ch, close_message(sid, 4403, "This screen was removed on the computer."));
    return;
  }
  if (path.starts_with("/_remote")) {
    send_message(*ch, close_message(sid, 4404, "No such stream."));
    return;
  }
  const std::uint64_t number = ++stream_numbers_;
  auto [sender, receiver] = Queue<StreamItem>::make();
  {
    std::lock_guard l(ch->streams_m);
    ch->streams[sid] = Channel::StreamEntry{number, std::move(sender)};
  }
  auto self = weak_from_this().lock();
  if (!self) return;
  spawn_detached(
      ex_,
      run_stream(std::move(self), ch, sid, number, std::move(receiver), std::move(*screen), path),
      "tunnelled stream");
}

void RemoteHost::stream_data(const std::shared_ptr<Channel>& ch, std::uint32_t sid,
                             std::string data) {
  std::lock_guard l(ch->streams_m);
  if (auto it = ch->streams.find(sid); it != ch->streams.end()) {
    it->second.sender.send(StreamItem{StreamItem::Kind::binary, std::move(data), 1000, {}});
  }
}

void RemoteHost::send_stream_data(Channel& channel, std::uint32_t sid, std::string_view data) {
  auto writer = relay_writer();
  if (!writer) return;
  std::lock_guard k(channel.crypto_m);
  if (!channel.keys) return;
  ChannelKeys& keys = *channel.keys;
  for (const auto& piece : stream_pieces(sid, data)) {
    writer->send(WsMessage::binary(
        seal_frame(channel.id, keys.send_counter++, keys.send_key, keys.send_label, piece)));
  }
}

Task<void> RemoteHost::run_stream(std::shared_ptr<RemoteHost> host, std::shared_ptr<Channel> ch,
                                  std::uint32_t sid, std::uint64_t number, StreamReceiver inbound,
                                  Screen screen, std::string path) {
  auto opened = co_await host->config_.handler->open_stream(std::move(screen), path);
  if (!opened) {
    if (host->remove_stream_if_own(*ch, sid, number)) {
      host->send_message(*ch, close_message(sid, opened.error().code, opened.error().reason));
    }
    co_return;
  }
  StreamSender to_local = std::move(opened->to_local);
  bool own = false;
  {
    std::lock_guard l(ch->streams_m);
    auto it = ch->streams.find(sid);
    own = it != ch->streams.end() && it->second.number == number;
  }
  if (!own) {
    to_local.send(StreamItem{StreamItem::Kind::close, {}, 1000, {}});
    co_return;
  }
  host->send_message(*ch, Json{{"t", "opened"}, {"sid", sid}});
  auto [turns_in, turns] = Queue<Turn>::make();
  spawn_detached(host->ex_, forward(std::move(inbound), turns_in, false), "stream from screen");
  spawn_detached(host->ex_, forward(std::move(opened->from_local), turns_in, true),
                 "stream from local");
  turns_in = Queue<Turn>::Sender();
  std::optional<std::pair<std::uint16_t, std::string>> finish;
  for (;;) {
    auto turn = co_await turns.next();
    if (!turn) break;
    if (!turn->from_local) {
      if (!turn->item) {
        to_local.send(StreamItem{StreamItem::Kind::close, {}, 1001, {}});
        break;
      }
      const bool closing = turn->item->kind == StreamItem::Kind::close;
      to_local.send(std::move(*turn->item));
      if (closing) break;
      continue;
    }
    if (!turn->item) {
      finish.emplace(1000, "");
      break;
    }
    StreamItem& item = *turn->item;
    if (item.kind == StreamItem::Kind::text) {
      host->send_message(*ch, Json{{"t", "text"}, {"sid", sid}, {"d", item.data}});
    } else if (item.kind == StreamItem::Kind::binary) {
      host->send_stream_data(*ch, sid, item.data);
    } else {
      finish.emplace(item.code, item.reason);
      break;
    }
  }
  if (finish && host->remove_stream_if_own(*ch, sid, number)) {
    host->send_message(*ch, close_message(sid, finish->first, finish->second));
  }
}

// ---- push notices through the relay ----

std::optional<Json> push_target_json(const Screen& s) {
  if (!s.push) return std::nullopt;
  return Json{{"screen", s.id},
              {"platform", s.push->platform},
              {"token", s.push->token},
              {"sandbox", s.push->sandbox}};
}

std::vector<Screen> RemoteHost::push_targets(const PushTarget& target) const {
  std::vector<Screen> out;
  std::lock_guard l(state_m_);
  for (const auto& s : state_.screens) {
    const bool listed = std::find(target.ids.begin(), target.ids.end(), s.id) != target.ids.end();
    if (target.kind == PushTarget::Kind::all || (target.kind == PushTarget::Kind::only && listed) ||
        (target.kind == PushTarget::Kind::all_but && !listed)) {
      out.push_back(s);
    }
  }
  return out;
}

Task<std::expected<PushReport, std::string>> RemoteHost::push_and_wait(std::string kind,
                                                                       std::string id,
                                                                       PushTarget target) {
  co_return co_await push_to(push_targets(target), std::move(kind), std::move(id));
}

void RemoteHost::push(std::string kind, std::string id, PushTarget target) {
  auto self = weak_from_this().lock();
  if (!self) return;
  auto screens = push_targets(target);
  auto task = [](std::shared_ptr<RemoteHost> host, std::vector<Screen> screens, std::string kind,
                 std::string id) -> Task<void> {
    (void)co_await host->push_to(std::move(screens), std::move(kind), std::move(id));
  };
  spawn_detached(ex_, task(self, std::move(screens), std::move(kind), std::move(id)),
                 "push notice");
}

Task<std::expected<PushReport, std::string>> RemoteHost::push_to(std::vector<Screen> screens,
                                                                 std::string kind, std::string id) {
  Json targets = Json::array();
  for (const auto& s : screens) {
    if (auto t = push_target_json(s)) targets.push_back(std::move(*t));
  }
  if (targets.empty()) co_return PushReport{};
  auto [slot, reply] = Queue<Json>::make();
  std::uint64_t ref = 0;
  {
    std::lock_guard l(runtime_m_);
    if (!rt_.writer || !rt_.connected) {
      co_return std::unexpected(std::string("not connected to the relay"));
    }
    ref = ++rt_.push_ref;
    rt_.push_replies.insert_or_assign(ref, std::move(slot));
    send_locked(rt_, Json{{"op", "push"},
                          {"ref", ref},
                          {"kind", kind},
                          {"id", id},
                          {"targets", std::move(targets)}});
  }
  auto got = co_await (reply.next() || clock_->sleep_for(kPushWait));
  if (got.index() != 0) {
    std::lock_guard l(runtime_m_);
    rt_.push_replies.erase(ref);
    co_return std::unexpected(std::string("the relay did not answer"));
  }
  std::optional<Json> answer = std::get<0>(std::move(got));
  if (!answer) co_return std::unexpected(std::string("the relay connection closed"));
  if (auto e = text_of(*answer, "error")) co_return std::unexpected(*e);
  PushReport report;
  auto results = answer->find("results");
  if (results != answer->end() && results->is_array()) {
    for (const auto& r : *results) {
      if (!r.is_object()) {
        report.failed.emplace_back("", "failed");
        continue;
      }
      const std::string screen = text_of(r, "screen").value_or("");
      if (flag_of(r, "gone")) report.gone.push_back(screen);
      if (flag_of(r, "ok")) {
        report.sent.push_back(screen);
        continue;
      }
      std::string reason = "failed";
      if (auto it = r.find("reason"); it != r.end()) {
        reason = it->is_string() ? it->get<std::string>() : to_text(*it);
      }
      report.failed.emplace_back(screen, std::move(reason));
    }
  }
  if (!report.gone.empty()) {
    {
      std::lock_guard l(state_m_);
      for (auto& s : state_.screens) {
        const bool gone =
            std::find(report.gone.begin(), report.gone.end(), s.id) != report.gone.end();
        if (gone && s.push && s.push->platform != "relay") s.push.reset();
      }
    }
    save_state();
  }
  co_return report;
}

void RemoteHost::on_push_result(const Json& msg) {
  auto it = msg.find("ref");
  if (it == msg.end() || !it->is_number_unsigned()) return;
  std::optional<Queue<Json>::Sender> slot;
  {
    std::lock_guard l(runtime_m_);
    auto found = rt_.push_replies.find(it->get<std::uint64_t>());
    if (found == rt_.push_replies.end()) return;
    slot = std::move(found->second);
    rt_.push_replies.erase(found);
  }
  slot->send(msg);
}

// ---- the relay session ----

Task<std::expected<Registration, std::string>> RemoteHost::ensure_registration(
    const std::string& ticket, const std::string& owner) {
  const std::string base = relay_base(config_.relay);
  {
    std::lock_guard l(state_m_);
    const auto& r = state_.registration;
    if (r && r->relay == base && r->owner == owner && !r->host_id.empty()) co_return *r;
  }
  Bytes secret_bytes = random_vec(32);
  const std::string secret = encode_base64url(secret_bytes);
  seal::secure_wipe(secret_bytes);
  Json body = Json::object();
  body["pk"] = encode_base64url(key_.public_key);
  body["secret"] = secret;
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", "Bearer " + ticket);
  headers.emplace_back("Content-Type", "application/json");
  std::string url = base + "/hosts";
  std::string text = to_text(body);
  auto answer = co_await http_->post(std::move(url), std::move(headers), std::move(text));
  if (!answer) co_return std::unexpected("The relay cannot be reached (" + answer.error() + ").");
  auto j = parse_json(answer->body);
  std::optional<std::string> host_id;
  if (j && j->is_object()) host_id = text_of(*j, "hostId");
  if (answer->status < 200 || answer->status > 299 || !host_id || host_id->empty()) {
    std::string detail = std::to_string(answer->status);
    if (j && j->is_object()) {
      if (auto e = text_of(*j, "error")) detail = *e;
    }
    co_return std::unexpected("The relay did not register this computer (" + detail + ").");
  }
  Registration reg{base, *host_id, secret, owner};
  {
    std::lock_guard l(state_m_);
    if (state_.registration && state_.registration->owner != owner) {
      state_.screens.clear();
      state_.seen.clear();
    }
    state_.registration = reg;
  }
  save_state();
  co_return reg;
}

Task<void> RemoteHost::keepalive(std::weak_ptr<RemoteHost> weak, std::shared_ptr<Clock> clock,
                                 std::uint64_t generation) {
  for (;;) {
    co_await clock->sleep_for(kKeepalive);
    auto host = weak.lock();
    if (!host) co_return;
    std::lock_guard l(host->runtime_m_);
    if (host->rt_.generation != generation || !host->rt_.writer) co_return;
    host->send_locked(host->rt_, Json{{"op", "ping"}});
  }
}

Task<void> RemoteHost::relay_session(std::weak_ptr<RemoteHost> weak, WakeSignal wake,
                                     std::shared_ptr<Clock> clock) {
  auto delay = kFirstDelay;
  for (;;) {
    std::chrono::milliseconds wait = delay;
    std::optional<std::string> failure;
    {
      auto host = weak.lock();
      if (!host) co_return;
      bool idle = false;
      {
        std::lock_guard l(host->runtime_m_);
        idle = host->rt_.stopping;
      }
      if (!idle) idle = host->disabled();
      if (idle) {
        host.reset();
        co_await wake.wait();
        continue;
      }
      auto answer = co_await host->config_.auth->ticket();
      if (answer.kind == TicketAnswer::Kind::failure) {
        failure = answer.text;
      } else if (answer.kind == TicketAnswer::Kind::signed_out) {
        host->set_relay_error(std::nullopt);
        wait = kSignedOutWait;
      } else if (auto owner = ticket_owner(answer.text); !owner) {
        failure = "The ticket does not say whose it is.";
      } else {
        const std::string ticket = answer.text;
        auto reg = co_await host->ensure_registration(ticket, *owner);
        if (!reg) {
          failure = reg.error();
        } else {
          std::string address = relay_base(reg->relay);
          if (address.starts_with("http")) address = "ws" + address.substr(4);
          address += "/hosts/" + reg->host_id + "/connect?role=host";
          std::vector<std::pair<std::string, std::string>> headers;
          headers.emplace_back("X-Remote-Host-Secret", reg->secret);
          std::vector<std::string> protocols;
          protocols.push_back(host->config_.product + ".v1");
          protocols.push_back("ticket." + ticket);
          auto ends = co_await ws_connect(host->ex_, std::move(address), std::move(headers),
                                          std::move(protocols));
          if (!ends) {
            failure = "The relay cannot be reached (" + ends.error() + ").";
          } else {
            std::uint64_t generation = 0;
            bool installed = false;
            {
              std::lock_guard l(host->runtime_m_);
              bool off = host->rt_.stopping;
              if (!off) {
                std::lock_guard sl(host->state_m_);
                off = host->state_.disabled;
              }
              if (off) {
                ends->writer.send(WsMessage::close(1000, "stopping"));
              } else {
                generation = ++host->rt_.generation;
                host->rt_.writer = ends->writer;
                installed = true;
              }
            }
            if (!installed) continue;
            WsReceiver reader = std::move(ends->reader);
            ends->writer = WsSender();
            spawn_detached(host->ex_, keepalive(weak, clock, generation), "relay keepalive");
            host.reset();
            bool ready_seen = false;
            std::uint16_t code = 1006;
            std::string reason;
            for (;;) {
              auto next = co_await reader.next();
              auto h = weak.lock();
              if (!h) co_return;
              if (!next) break;
              {
                std::lock_guard l(h->runtime_m_);
                if (h->rt_.generation != generation) {
                  code = 1000;
                  break;
                }
              }
              if (next->kind == WsMessage::Kind::text) {
                if (!ready_seen && next->data.starts_with(R"({"op":"ready")")) ready_seen = true;
                h->on_relay_message(next->data);
              } else if (next->kind == WsMessage::Kind::binary) {
                h->on_frame(next->data);
              } else {
                code = next->code.value_or(1005);
                reason = next->reason;
                break;
              }
            }
            reader.close();
            auto h = weak.lock();
            if (!h) co_return;
            bool current = false;
            std::optional<std::string> error;
            {
              std::lock_guard l(h->runtime_m_);
              current = h->rt_.generation == generation;
              if (current) {
                h->rt_.writer.reset();
                h->rt_.connected = false;
                h->reset_relay_state_locked(h->rt_, "relay lost");
                if (code != 1000) {
                  error = reason.empty() ? "disconnected (" + std::to_string(code) + ")" : reason;
                }
                h->rt_.error = error;
              }
            }
            if (current) {
              if (code == 4403 || code == 4404) {
                {
                  std::lock_guard sl(h->state_m_);
                  if (h->state_.registration) h->state_.registration->host_id.clear();
                }
                h->save_state();
              }
              HostEvent e;
              e.kind = HostEvent::Kind::relay_status;
              e.error = error;
              h->publish(std::move(e));
            }
            if (ready_seen) {
              delay = kFirstDelay;
              wait = kFirstDelay;
            } else {
              wait = delay;
            }
          }
        }
      }
      if (failure) {
        host->set_relay_error(*failure);
        HostEvent e;
        e.kind = HostEvent::Kind::relay_status;
        e.error = failure;
        host->publish(std::move(e));
        wait = delay;
      }
    }
    co_await (clock->sleep_for(wait) || wake.wait());
    delay = std::min(delay * 2, kLongestDelay);
  }
}

}  // namespace rz::remote
