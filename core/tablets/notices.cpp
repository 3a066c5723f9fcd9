/*
 * Turns the remote host's events into system notices and fresh "tablets" status events. One
 * coroutine, the forwarder, takes turns from a queue that a pump task fills with host events and
 * timer tasks fill with ticks. It alone touches the list of held-back pairing notices, so the list
 * needs no lock. A held notice is shown when the tablet first registers its name or at its
 * deadline, and is dropped if the tablet is removed before that.
 */
#include "core/tablets/notices.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/tablets/tablets.h"

namespace rz {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A "Tablet paired" notice waiting for the tablet's first registration.
struct PendingPairedNotice {
  std::string screen_id, name, platform;
  SteadyTime deadline;
};

// One queue entry; `event` has meaning for Kind::event alone, the other kinds carry a default one.
struct Turn {
  enum class Kind : std::uint8_t { event, lagged, tick, closed };
  Kind kind = Kind::event;
  remote::HostEvent event;
};

// Without a host in the core the notice is left out; the status events do not depend on it.
void notify(const Core& core, const std::string& title, const std::string& body) {
  if (core.host) core.host->notify(title, body);
}

void emit_status(const CorePtr& core) {
  const Ctx ctx = Ctx::background();
  if (auto status = tablets_status(core, ctx)) emit_event(*core, ctx, "tablets", *status);
}

void show_paired(const Core& core, std::string_view name, std::string_view platform) {
  notify(core, tr("平板已配对", "Tablet paired"), paired_notice_body(name, platform));
}

void show_removed(const Core& core, const remote::HostEvent& e) {
  const std::string& n = e.screen.name;
  // An absent revoker gives the plain text, another tablet's id names that cause, and the tablet's
  // own id means it left by itself.
  if (!e.revoker) {
    notify(core, tr("平板已移除", "Tablet removed"),
           tr(n + " 不能再连到这台电脑", n + " can no longer reach this computer"));
  } else if (*e.revoker != e.screen.id) {
    notify(core, tr("平板已移除", "Tablet removed"),
           tr(n + " 被另一台平板移除了", n + " was removed by another tablet"));
  } else {
    // The tablet removed itself: it knows, and nobody else was involved.
    notify(core, tr("平板已移除", "Tablet removed"),
           tr(n + " 自己断开了与这台电脑的配对", n + " removed itself from this computer"));
  }
}

// Acts on one host event; the pending list is the forwarder's own.
void act_on(const CorePtr& core, const remote::HostEvent& e,
            std::vector<PendingPairedNotice>& pending, std::chrono::steady_clock::duration hold) {
  using K = remote::HostEvent::Kind;
  auto drop = [&pending](const std::string& id) {
    std::erase_if(pending, [&id](const PendingPairedNotice& p) { return p.screen_id == id; });
  };
  switch (e.kind) {
    case K::screen_paired:
      // A tablet that pairs again replaces its waiting entry, so the list holds at most one entry
      // per id and the deadline starts anew.
      drop(e.screen.id);
      pending.push_back(PendingPairedNotice{e.screen.id, e.screen.name, e.screen.platform,
                                            std::chrono::steady_clock::now() + hold});
      break;
    case K::screen_revoked:
      // Without this, a "can now drive" notice could still appear after the removal.
      drop(e.screen.id);
      show_removed(*core, e);
      break;
    case K::screen_renamed:
      if (e.first_registration) {
        auto it = std::find_if(pending.begin(), pending.end(), [&e](const PendingPairedNotice& p) {
          return p.screen_id == e.screen.id;
        });
        if (it != pending.end()) {
          // Copied first because the erase invalidates `it`. The name shown is the newly
          // registered one; the platform is still the one from the pairing.
          const std::string platform = it->platform;
          pending.erase(it);
          show_paired(*core, e.screen.name, platform);
        }
      }
      break;
    default:
      break;
  }
  emit_status(core);
}

// A tick carries no tablet id, so the deadlines decide. With a 15 s hold, a tablet that pairs at 0
// s and again at 10 s has its deadline at 25 s: the first tick finds nothing due and the second
// shows the notice once.
void show_due(const Core& core, std::vector<PendingPairedNotice>& pending) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<PendingPairedNotice> due, rest;
  for (auto& p : pending) (p.deadline <= now ? due : rest).push_back(std::move(p));
  pending = std::move(rest);
  for (const auto& p : due) show_paired(core, p.name, p.platform);
}

}  // namespace

// "123456" reads "123 456". The cut is capped at the code's length, as substr throws when it
// starts past the end.
std::string pairing_notice_body(std::string_view code) {
  const std::size_t cut = std::min<std::size_t>(code.size(), 3);
  const std::string c1(code.substr(0, cut));
  const std::string c2(code.substr(cut));
  return tr("在 Rozuzover 里核对配对码 " + c1 + " " + c2,
            "Check the code " + c1 + " " + c2 + " in Rozuzover");
}

std::string paired_notice_body(std::string_view name, std::string_view platform) {
  const std::string n(name);
  if (platform.empty() || to_ascii_lower(platform) == to_ascii_lower(name)) {
    return tr(n + " 现在可以遥控这台电脑上的 Rozuzover",
              n + " can now drive Rozuzover on this computer");
  }
  const std::string p(platform);
  return tr(n + "（" + p + "）现在可以遥控这台电脑上的 Rozuzover",
            n + " (" + p + ") can now drive Rozuzover on this computer");
}

Task<void> forward_host_events(Broadcast<remote::HostEvent>::Receiver events,
                               std::weak_ptr<Core> weak, std::chrono::steady_clock::duration hold) {
  // One queue of turns: the host's events as a task of their own reads
  // them, and one tick per held-back notice at its deadline. Nothing waits
  // on two things at once, so nothing read is ever dropped.
  auto [turns_in, turns] = remote::Queue<Turn>::make();
  // The lambda captures nothing: its coroutine can outlive the closure object, while parameters
  // live in the coroutine's own frame.
  auto pump = [](Broadcast<remote::HostEvent>::Receiver events,
                 remote::Queue<Turn>::Sender out) -> Task<void> {
    for (;;) {
      auto got = co_await events.recv();
      if (std::holds_alternative<ChannelClosed>(got)) {
        // The forwarder keeps a sender of its own for the ticks, so the end of the events is
        // announced by an explicit turn.
        out.send(Turn{Turn::Kind::closed, {}});
        co_return;
      }
      Turn turn{Turn::Kind::lagged, {}};
      if (auto* e = std::get_if<remote::HostEvent>(&got)) turn = Turn{Turn::Kind::event, *e};
      if (!out.send(std::move(turn))) co_return;
    }
  };
  auto tick = [](std::chrono::steady_clock::duration wait,
                 remote::Queue<Turn>::Sender out) -> Task<void> {
    co_await sleep_for(wait);
    out.send(Turn{Turn::Kind::tick, {}});
  };
  Executor ex = co_await asio::this_coro::executor;
  spawn_detached(ex, pump(std::move(events), turns_in), "host event pump");
  std::vector<PendingPairedNotice> pending;
  for (;;) {
    auto turn = co_await turns.next();
    if (!turn || turn->kind == Turn::Kind::closed) co_return;
    // Locked after the wait and released at the end of each pass, so an idle forwarder does not
    // keep the core alive.
    auto core = weak.lock();
    if (!core) co_return;
    switch (turn->kind) {
      case Turn::Kind::event: {
        act_on(core, turn->event, pending, hold);
        if (turn->event.kind == remote::HostEvent::Kind::screen_paired) {
          // Started after act_on has set the deadline, so the tick's wait begins later than the
          // deadline's count; an early tick would find nothing due and leave the notice waiting.
          spawn_detached(ex, tick(hold, turns_in), "paired notice deadline");
        }
        break;
      }
      case Turn::Kind::tick:
        show_due(*core, pending);
        break;
      default:
        emit_status(core);  // lost events: the status tells the present
        break;
    }
  }
}

}  // namespace rz
