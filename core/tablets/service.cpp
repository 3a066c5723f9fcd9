/*
 * Serves the requests and the event stream of paired tablets and checks decisions signed on them.
 * A request gets a context holding the screen's record and its serving host, goes through the
 * tablet gate, and the gate's answer becomes the tunnel response. For a stream, two detached
 * readers merge the screen's input and the bus events into one queue, which a third coroutine
 * drains, filters and forwards. The decision verifier reads the same request context to find the
 * host that served the request, and uses the carried record once that host has gone.
 */
#include "core/tablets/service.h"

#include <algorithm>

#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/tablets/gate.h"
#include "core/tablets/remote_host.h"
#include "core/workspace/scope.h"
#include "remote/crypto.h"
#include "remote/queue.h"

namespace rz {

namespace {

using remote::StreamItem;

// Events that never leave the computer: its language, and the consent
// prompts of outside clients, which only the computer answers.
// Events that are this computer's alone; "recovery" carries a workspace's
// recovery code, which only a person at this computer may see.
bool stays_on_computer(std::string_view name) {
  return name == "locale" || name == "mcp.consent" || name == "mcp.consent.resolved" ||
         name == "recovery";
}

// The body is one JSON object: a "resync" with three missed events becomes
// {"name":"resync","payload":{"missed":3}}.
StreamItem text_item(std::string name, Json payload) {
  Json j = Json::object();
  j["name"] = std::move(name);
  j["payload"] = std::move(payload);
  return StreamItem{StreamItem::Kind::text, to_text(j), 1000, {}};
}

// One turn of an event stream: what the screen sent, or what the bus had.
struct StreamTurn {
  enum class Kind : std::uint8_t { screen_item, screen_gone, event, lagged, bus_closed };
  // The kind says which field may be read: item goes with screen_item, event with event, missed
  // with lagged. The others keep their defaults.
  Kind kind = Kind::event;
  std::optional<StreamItem> item;
  CoreEvent event;
  std::uint64_t missed = 0;
};

// Reports the end of the input as a turn of its own, so that the consumer stops even while the bus
// is silent.
Task<void> pump_screen(remote::StreamReceiver in, remote::Queue<StreamTurn>::Sender out) {
  for (;;) {
    auto item = co_await in.next();
    if (!item) {
      out.send(StreamTurn{StreamTurn::Kind::screen_gone, {}, {}, 0});
      co_return;
    }
    // Read before the item is moved into the turn below. The close itself is still passed on, and
    // only then does the loop end.
    const bool closing = item->kind == StreamItem::Kind::close;
    if (!out.send(StreamTurn{StreamTurn::Kind::screen_item, std::move(*item), {}, 0}) || closing)
      co_return;
  }
}

// Lag does not end this loop: the missed count is passed on and reading continues, while a closed
// bus is reported once and ends it.
Task<void> pump_bus(Broadcast<CoreEvent>::Receiver sub, remote::Queue<StreamTurn>::Sender out) {
  for (;;) {
    auto got = co_await sub.recv();
    StreamTurn turn;
    if (std::holds_alternative<ChannelClosed>(got)) {
      turn.kind = StreamTurn::Kind::bus_closed;
      out.send(std::move(turn));
      co_return;
    }
    if (auto* lag = std::get_if<Lagged>(&got)) {
      turn.kind = StreamTurn::Kind::lagged;
      turn.missed = lag->missed;
    } else {
      // No kind is set here because a new StreamTurn already starts as an event.
      turn.event = std::move(std::get<CoreEvent>(got));
    }
    if (!out.send(std::move(turn))) co_return;
  }
}

// Forwards the core's events to one screen's /events stream until the
// screen closes it, the channel goes, or the core shuts down.
Task<void> forward_events(std::string screen_id, Broadcast<CoreEvent>::Receiver sub,
                          std::weak_ptr<Core> weak, remote::StreamSender out,
                          remote::StreamReceiver in) {
  // With both sources in one queue, this coroutine waits in a single place for whichever speaks
  // first.
  auto [turns_in, turns] = remote::Queue<StreamTurn>::make();
  Executor ex = co_await asio::this_coro::executor;
  spawn_detached(ex, pump_screen(std::move(in), turns_in), "tablet stream reader");
  spawn_detached(ex, pump_bus(std::move(sub), turns_in), "tablet event reader");
  // Drops this coroutine's own sender, so that only the two readers hold one. Kept here, it would
  // hold the queue open after both had finished, and the loop below could wait for ever.
  turns_in = remote::Queue<StreamTurn>::Sender();
  for (;;) {
    auto turn = co_await turns.next();
    if (!turn) co_return;
    switch (turn->kind) {
      case StreamTurn::Kind::screen_gone:
        co_return;
      case StreamTurn::Kind::screen_item:
        if (turn->item->kind == StreamItem::Kind::close) co_return;
        continue;  // a screen has nothing to say on this stream
      case StreamTurn::Kind::bus_closed:
        // Unlike the exits for a closed or vanished screen, this one may still have a listener, so
        // it sends a close with a reason first.
        out.send(StreamItem{StreamItem::Kind::close, {}, 1001, "Rozuzover stopped"});
        co_return;
      case StreamTurn::Kind::lagged:
        // The gap is told to the screen rather than hidden, since what it shows may be out of date
        // after missed events.
        if (!out.send(text_item("resync", Json{{"missed", turn->missed}}))) co_return;
        continue;
      case StreamTurn::Kind::event:
        break;
    }
    CoreEvent& e = turn->event;
    // While the core lives, a scoped event passes only if the screen's workspace matches it. The
    // workspace is looked up again for each such event, so a screen that switches follows its new
    // workspace without reopening the stream. Events without a scope skip this test.
    if (e.scope) {
      if (auto core = weak.lock()) {
        if (screen_workspace(core, screen_id) != *e.scope) continue;
      }
    }
    if (stays_on_computer(e.name)) continue;
    // The invite is still announced, but without its code. The type is tested first because
    // erasing by key throws on JSON that is not an object.
    if (e.name == "invite" && e.payload.is_object()) e.payload.erase("pairingCode");
    if (!out.send(text_item(std::move(e.name), std::move(e.payload)))) co_return;
  }
}

// Holds the core weakly and locks it for each call, so a call that comes during shutdown is
// refused and the handler never keeps the core alive by itself.
class CoreHostHandler final : public remote::HostHandler {
 public:
  explicit CoreHostHandler(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  Task<remote::TunnelResponse> serve_request(remote::Screen screen,
                                             remote::TunnelRequest request) override {
    auto core = core_.lock();
    if (!core) {
      co_return remote::json_error_response(503, "unavailable", "Rozuzover is shutting down.");
    }
    // The host is looked up now and carried in the context, so a decision checked later in this
    // request goes to this host even if another has started since.
    Ctx ctx = tablet_request_context(screen, running_remote_host(*core));
    // A missing body and an empty one look the same to the gate.
    std::string body = request.body.value_or("");
    auto answer = co_await tablet_gate(core, std::move(ctx), std::move(request.method),
                                       std::move(request.path), std::move(body));
    remote::TunnelResponse out;
    out.status = answer.status;
    out.content_type = "application/json";
    out.body = std::move(answer.body);
    co_return out;
  }

  Task<std::expected<remote::StreamEnds, remote::StreamRefusal>> open_stream(
      remote::Screen screen, std::string path) override {
    using Refused = std::unexpected<remote::StreamRefusal>;
    // The query is cut off before comparing: in "/events?x=1" the mark is at 7, and the first 7
    // characters are "/events". Without a mark the whole path is compared, so "/events/x" is
    // refused.
    if (path.substr(0, path.find('?')) != "/events") {
      co_return Refused(remote::StreamRefusal{4404, "No such stream."});
    }
    auto core = core_.lock();
    if (!core) co_return Refused(remote::StreamRefusal{4503, "Rozuzover is shutting down."});
    // Subscribed before the coroutine is spawned, so that events sent before its first run are not
    // lost.
    auto sub = core->bus->subscribe();
    // Each queue is split between the two sides: forward_events writes out_tx and reads in_rx, and
    // the caller gets in_tx and out_rx.
    auto [out_tx, out_rx] = remote::Queue<StreamItem>::make();
    auto [in_tx, in_rx] = remote::Queue<StreamItem>::make();
    // The coroutine receives the weak pointer, not the locked one, so an open stream does not keep
    // the core alive.
    spawn_detached(
        core->work, core->executor,
        forward_events(screen.id, std::move(sub), core_, std::move(out_tx), std::move(in_rx)),
        "tablet event stream");
    co_return remote::StreamEnds{std::move(in_tx), std::move(out_rx)};
  }

 private:
  std::weak_ptr<Core> core_;
};

Json decision_record(const remote::Decision& d) { return remote::decision_json(d); }

// The decisions taken on this computer, each kept until it expires, so
// that none counts twice whether the remote host checked it or, its host
// gone, the request's own screen record did.
class TakenDecisions {
 public:
  // Notes a decision as taken; "replayed" when it was taken before.
  std::expected<void, std::string> take(const std::string& screen_id, const std::string& nonce,
                                        std::int64_t expires_at) {
    const std::int64_t now = remote::now_millis();
    // Held from the search to the insertion, so two calls with the same nonce cannot both find it
    // absent.
    std::lock_guard l(m_);
    std::erase_if(taken_, [&](const Taken& t) { return t.expires_at <= now; });
    std::size_t of_screen = 0;
    for (const auto& t : taken_) {
      // Nonces are compared within one screen only, so two screens may use the same one. A repeat
      // returns before the bound is tested and is reported as such even when the list is full.
      if (t.screen != screen_id) continue;
      if (t.nonce == nonce) return std::unexpected("replayed");
      ++of_screen;
    }
    // The same bound per screen as the remote host's list, for the same
    // reason: a live entry is never dropped to make room.
    if (of_screen >= remote::kMaxLiveDecisionsPerScreen) {
      return std::unexpected("replay_list_full");
    }
    taken_.push_back(Taken{screen_id, nonce, expires_at});
    return {};
  }

 private:
  struct Taken {
    std::string screen, nonce;
    std::int64_t expires_at = 0;
  };
  std::mutex m_;
  std::vector<Taken> taken_;
};

// Checks a decision the way the host would once the host that served the
// request has gone: against the screen record the request carried.
std::expected<remote::Decision, std::string> verify_without_host(TabletRequestScope& scope,
                                                                 std::string_view token,
                                                                 std::string_view kind,
                                                                 std::string_view id) {
  if (!scope.screen.signing_key) return std::unexpected("no_signing_key");
  auto key = remote::decode_base64url(*scope.screen.signing_key);
  if (!key) return std::unexpected("no_signing_key");
  remote::DecisionExpectations want;
  // Product and host id come from the scope, which copied them when the request arrived, because
  // the host can no longer be asked.
  want.product = scope.product;
  want.host = scope.host_id;
  want.screen = scope.screen.id;
  want.kind = std::string(kind);
  want.id = std::string(id);
  want.now = remote::now_millis();
  // In milliseconds, like now: 600000 is ten minutes and 60000 is one minute.
  want.max_ttl = 600000;
  want.skew = 60000;
  auto d = remote::verify_decision_token(token, *key, want);
  if (!d) return std::unexpected(std::string(remote::decision_error_code(d.error())));
  return *d;
}

class TabletDecisionVerifier final : public ApprovalVerifier {
 public:
  explicit TabletDecisionVerifier(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  std::expected<Decision, std::string> verify(const Ctx& ctx, std::string_view screen_id,
                                              std::string_view token, std::string_view kind,
                                              std::string_view id) override {
    std::shared_ptr<remote::RemoteHost> host;
    TabletRequestScope* scope = tablet_request_scope(ctx);
    const bool own_request = scope && scope->screen.id == screen_id;
    if (own_request) {
      // If this host has gone, a newer running host is not tried; the record carried by the
      // request is used below instead.
      host = scope->host.lock();
    } else if (auto core = core_.lock()) {
      host = running_remote_host(*core);
    }
    std::expected<remote::Decision, std::string> d = std::unexpected("remote_off");
    if (host) {
      auto taken =
          host->take_decision(std::string(screen_id), token, std::string(kind), std::string(id));
      // A host's refusal is final: the carried record is not tried after it, and nothing is noted
      // as taken.
      if (!taken) return std::unexpected(std::string(remote::decision_error_code(taken.error())));
      d = std::move(*taken);
    } else if (own_request) {
      d = verify_without_host(*scope, token, kind, id);
    }
    if (!d) return std::unexpected(std::move(d.error()));
    // Noted even when a host has already taken it, because this list outlives the host. Otherwise
    // the same decision could pass again through verify_without_host once that host had gone. It
    // comes last, so a decision that fails its check uses no place in the list.
    if (auto noted = taken_.take(std::string(screen_id), d->nonce, d->expires_at); !noted) {
      return std::unexpected(std::move(noted.error()));
    }
    return Decision{decision_record(*d)};
  }

 private:
  std::weak_ptr<Core> core_;
  TakenDecisions taken_;
};

}  // namespace

CallerContext tablet_caller(const remote::Screen& screen) {
  CallerContext c;
  c.screen_id = screen.id;
  c.record = Json::object();
  c.record["name"] = screen.name;
  if (!screen.platform.empty()) c.record["platform"] = screen.platform;
  return c;
}

// Only tablet access fills the slot, always with its own scope.
TabletRequestScope* tablet_request_scope(const Ctx& ctx) {
  // The cast has no run-time check, so storing another CallScope type in this slot would be
  // undefined behaviour. An empty slot gives null, which callers must test.
  return static_cast<TabletRequestScope*>(ctx.tablet_scope.get());
}

Ctx tablet_request_context(const remote::Screen& screen,
                           const std::shared_ptr<remote::RemoteHost>& host) {
  Ctx ctx;
  ctx.caller = tablet_caller(screen);
  auto scope = std::make_shared<TabletRequestScope>();
  scope->screen = screen;
  if (host) {
    // Held weakly so that a request does not keep a host alive, which is why product and host id
    // are copied beside it.
    scope->host = host;
    scope->product = host->config().product;
    scope->host_id = host->host_id().value_or("");
  }
  ctx.tablet_scope = std::move(scope);
  return ctx;
}

std::shared_ptr<remote::HostHandler> make_host_handler(const CorePtr& core) {
  return std::make_shared<CoreHostHandler>(core);
}

// Each verifier has its own list of taken decisions, so a repeat is noticed here only if the same
// instance is kept and used for the core.
std::shared_ptr<ApprovalVerifier> make_tablet_decision_verifier(std::weak_ptr<Core> core) {
  return std::make_shared<TabletDecisionVerifier>(std::move(core));
}

}  // namespace rz
