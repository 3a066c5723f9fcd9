// The remote host's relay session: the registration with the relay, the
// connection with its keepalive and back-off, the state a lost connection
// resets, and the relay's control messages handed to their handlers.
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>

#include "remote/host.h"
#include "remote/host_parts.h"

namespace rz::remote {

using namespace asio::experimental::awaitable_operators;

namespace {

// Waits between failed attempts double from here up to kLongestDelay: 1, 2, 4, 8, 16, then 30
// seconds.
constexpr auto kFirstDelay = std::chrono::milliseconds(1000);
constexpr auto kLongestDelay = std::chrono::milliseconds(30000);
// Used when there is no account to connect with; a wake ends this wait early, as it does the
// others.
constexpr auto kSignedOutWait = std::chrono::milliseconds(30000);
constexpr auto kKeepalive = std::chrono::milliseconds(30000);

// The relay's details of a channel are copied into every log entry opened
// for it, and the log keeps a thousand entries: they are cut to a small
// object, its members in their order, each text to at most kInfoTextBytes
// and the whole, written compactly, to at most kInfoBytes. The first member
// that would pass the bound ends the copy; a nested value is kept whole or
// not at all.
constexpr std::size_t kInfoBytes = 1024;
constexpr std::size_t kInfoTextBytes = 256;

// Cuts without splitting a character. If a two-byte character fills bytes 255 and 256 and the
// limit is 256, byte 256 is a continuation byte, so the cut moves back to 255 and the whole
// character is left out.
std::string utf8_head(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Counts the length of the compact form as it goes, without writing the whole object each time.
Json clip_relay_info(const Json& info) {
  Json out = Json::object();
  std::size_t size = 2;  // the braces
  for (const auto& [name, value] : info.items()) {
    Json kept = value.is_string()
                    ? Json(utf8_head(value.get_ref<const std::string&>(), kInfoTextBytes))
                    : value;
    // Quoted name, colon, value, and a comma from the second member on. For {"a":"b"} that is 3 +
    // 1 + 3, and with the braces 9.
    const std::size_t adds =
        to_text(Json(name)).size() + 1 + to_text(kept).size() + (out.empty() ? 0 : 1);
    if (size + adds > kInfoBytes) break;
    size += adds;
    out[name] = std::move(kept);
  }
  return out;
}

}  // namespace

// Reads "sub" from the JSON between the first and second dot, or after the first when there is no
// second. None if the ticket has no dot, does not decode, is not an object or has no text there.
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
  // Written as a negation so that NaN also ends here.
  if (!(v > 0)) return 0;
  // Converting a double that does not fit the integer type is undefined, so large values are held
  // at the maximum. 7.9 becomes 7, and 0.5 becomes 0 like a missing id.
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::trunc(v));
}

// ---- relay connection state ----

bool RemoteHost::send_locked(Runtime& rt, const Json& message) {
  // The caller holds runtime_m_. Without a writer this is false and the message is dropped;
  // nothing is queued for the next connection.
  return rt.writer && rt.writer->send(WsMessage::text(to_text(message)));
}

void RemoteHost::send_to_relay(const Json& message) {
  std::lock_guard l(runtime_m_);
  send_locked(rt_, message);
}

// Called with runtime_m_ held once a connection is lost. Channels and pairings belong to that
// connection, so none may carry over to the next.
void RemoteHost::reset_relay_state_locked(Runtime& rt, const std::string& reason) {
  // The ids are collected first, so the map is not being walked while channels are closed and
  // taken out of it.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, _] : rt.channels) ids.push_back(id);
  for (auto id : ids) close_channel_locked(rt, id, reason);
  while (!rt.pending.empty()) end_pairing_locked(rt, 0, "cancelled", true, "");
  rt.push_replies.clear();  // their waits end without an answer
}

// Hands out a copy, so callers can send without holding runtime_m_. Empty while there is no
// connection.
std::optional<WsSender> RemoteHost::relay_writer() const {
  std::lock_guard l(runtime_m_);
  return rt_.writer;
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
  // These operations carry words from a screen, so the tighter bound applies. It can only be
  // checked after parsing, once op is known; exactly 16384 bytes still pass.
  if ((op == "pair" || op == "pair-nonce" || op == "hs1") && text.size() > kScreenMessageBytes) {
    spdlog::warn("remote host: dropped a {} message of {} bytes", op, text.size());
    return;
  }
  if (op == "open") {
    auto ch = std::make_shared<Channel>();
    ch->id = cid;
    ch->screen_id = text_of(msg, "device").value_or("");
    if (auto it = msg.find("info"); it != msg.end() && it->is_object()) {
      ch->info = clip_relay_info(*it);
    }
    std::lock_guard l(runtime_m_);
    // A channel the relay announces again under its id is closed first:
    // its keys go, its streams end and its log entry is closed.
    close_channel_locked(rt_, cid, "replaced");
    // The entry is complete before it enters the map, so no one holding the lock sees a channel
    // without its screen id.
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
    // Built and published outside the lock, which host_id and the listeners must not find held.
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

// ---- the relay session ----

Task<std::expected<Registration, std::string>> RemoteHost::ensure_registration(
    const std::string& ticket, const std::string& owner) {
  const std::string base = relay_base(config_.relay);
  {
    std::lock_guard l(state_m_);
    const auto& r = state_.registration;
    // A stored registration serves only for the same relay and the same owner. An empty host_id
    // marks one the relay has turned away, which leads to a new registration below.
    if (r && r->relay == base && r->owner == owner && !r->host_id.empty()) co_return *r;
  }
  Bytes secret_bytes = random_vec(32);
  const std::string secret = encode_base64url(secret_bytes);
  // Wipes the raw bytes only. The encoded form is still needed, for the request and later for the
  // connect header.
  seal::secure_wipe(secret_bytes);
  Json body = Json::object();
  body["pk"] = encode_base64url(key_.public_key);
  body["secret"] = secret;
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", "Bearer " + ticket);
  headers.emplace_back("Content-Type", "application/json");
  std::string url = relay_http_base(base) + "/hosts";
  std::string text = to_text(body);
  // No lock is held over this wait, so the state may change meanwhile; it is locked and read again
  // below.
  auto answer = co_await http_->post(std::move(url), std::move(headers), std::move(text));
  if (!answer) co_return std::unexpected("The relay cannot be reached (" + answer.error() + ").");
  auto j = parse_json(answer->body);
  std::optional<std::string> host_id;
  if (j && j->is_object()) host_id = text_of(*j, "hostId");
  // Success needs both a 2xx status and a non-empty hostId. Otherwise the error text shows the
  // relay's own "error" if it sent one, and the status number if not.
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
    // Another owner must not inherit the screens the previous one paired. With the same owner they
    // stay, even though the host gets a new id and secret.
    if (state_.registration && state_.registration->owner != owner) {
      state_.screens.clear();
      state_.seen.clear();
    }
    state_.registration = reg;
  }
  save_state();
  co_return reg;
}

// Runs beside one connection and ends with it: a newer generation or a missing writer stops it at
// its next turn. It holds the host only while it sends, so it does not keep it alive through the
// sleep.
Task<void> RemoteHost::keepalive(std::weak_ptr<RemoteHost> weak, std::shared_ptr<Clock> clock,
                                 std::uint64_t generation) {
  for (;;) {
    co_await clock->sleep_for(kKeepalive);
    auto host = weak.lock();
    if (!host) co_return;
    // Declared after host, so the lock is released first. The other way round, dropping the last
    // reference would destroy the mutex while it is locked.
    std::lock_guard l(host->runtime_m_);
    if (host->rt_.generation != generation || !host->rt_.writer) co_return;
    host->send_locked(host->rt_, Json{{"op", "ping"}});
  }
}

// One loop for the host's whole life; each round is one attempt or one connection. It keeps a weak
// pointer and takes a strong one for short stretches, so the host can be destroyed while the loop
// sleeps, idles or reads.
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
        // Let go before the wait, which has no time limit and would otherwise keep the host alive.
        host.reset();
        co_await wake.wait();
        continue;
      }
      // Asked for again on each attempt, so a reconnect does not use a ticket kept from earlier.
      auto answer = co_await host->config_.auth->ticket();
      if (answer.kind == TicketAnswer::Kind::failure) {
        failure = answer.text;
      } else if (answer.kind == TicketAnswer::Kind::signed_out) {
        // Being signed out is no failure: the error is cleared and no status event is published.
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
          // The WebSocket handshake offers these as subprotocols: one names the protocol version,
          // the other carries the ticket.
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
              // The host may have been stopped or disabled during the waits above. Checking and
              // installing the writer under one lock leaves no gap between them. runtime_m_ is
              // taken before state_m_ here; code that needs both must keep that order.
              std::lock_guard l(host->runtime_m_);
              bool off = host->rt_.stopping;
              if (!off) {
                std::lock_guard sl(host->state_m_);
                off = host->state_.disabled;
              }
              if (off) {
                ends->writer.send(WsMessage::close(1000, "stopping"));
              } else {
                // The new number makes the keepalive and the read loop of an earlier connection
                // see that they are out of date.
                generation = ++host->rt_.generation;
                host->rt_.writer = ends->writer;
                installed = true;
              }
            }
            // No back-off: the next round finds the host stopping or disabled and goes idle.
            if (!installed) continue;
            WsReceiver reader = std::move(ends->reader);
            // Drops the copy in this frame, so that it does not hold the connection open after
            // rt_.writer is reset.
            ends->writer = WsSender();
            spawn_detached(host->ex_, keepalive(weak, clock, generation), "relay keepalive");
            // From here on the strong pointer is taken anew for each message and given up before
            // the next wait.
            host.reset();
            bool ready_seen = false;
            // The WebSocket code for an end without a close message; it stands if the reader
            // simply runs dry.
            std::uint16_t code = 1006;
            std::string reason;
            for (;;) {
              auto next = co_await reader.next();
              auto h = weak.lock();
              if (!h) co_return;
              if (!next) break;
              {
                std::lock_guard l(h->runtime_m_);
                // Another connection has taken over, so this one stops reading and below leaves
                // the shared state alone.
                if (h->rt_.generation != generation) {
                  code = 1000;
                  break;
                }
              }
              if (next->kind == WsMessage::Kind::text) {
                // Tested on the raw text: the message has to start with exactly these characters
                // to count as a completed session for the back-off.
                if (!ready_seen && next->data.starts_with(R"({"op":"ready")")) ready_seen = true;
                h->on_relay_message(next->data);
              } else if (next->kind == WsMessage::Kind::binary) {
                h->on_frame(next->data);
              } else {
                // 1005 stands for a close that gave no code.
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
              // Only the connection that is still current may clean up. An older one would
              // otherwise tear down its successor's writer and channels.
              if (current) {
                h->rt_.writer.reset();
                h->rt_.connected = false;
                h->reset_relay_state_locked(h->rt_, "relay lost");
                // 1000 is a normal end and leaves no error. Otherwise the relay's reason is shown,
                // or the code if it gave none, as in "disconnected (1006)".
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
                  // Makes ensure_registration register again on the next round. The rest of the
                  // record stays, since its owner decides there whether the paired screens are
                  // kept.
                  if (h->state_.registration) h->state_.registration->host_id.clear();
                }
                h->save_state();
              }
              HostEvent e;
              e.kind = HostEvent::Kind::relay_status;
              e.error = error;
              h->publish(std::move(e));
            }
            // A connection that became ready starts the back-off over. One that ended before that
            // counts as a failed attempt and waits the current delay.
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
        // host is still set here: failure is assigned only on paths that end before the pointer is
        // given up for reading.
        host->set_relay_error(*failure);
        HostEvent e;
        e.kind = HostEvent::Kind::relay_status;
        e.error = failure;
        host->publish(std::move(e));
        wait = delay;
      }
    }
    // A wake cuts the wait short. The block above has closed by now, so no strong pointer is held
    // while sleeping.
    co_await (clock->sleep_for(wait) || wake.wait());
    // Applies after a ready connection too: the first retry comes after 1 second, and if that
    // fails the next waits 2.
    delay = std::min(delay * 2, kLongestDelay);
  }
}

}  // namespace rz::remote
