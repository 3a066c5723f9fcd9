// Push notices through the relay: which paired screens a notice is for,
// the relay's report, and the registrations it reports gone.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "remote/host.h"
#include "remote/host_parts.h"
#include "remote/tunnel.h"

namespace rz::remote {

using namespace asio::experimental::awaitable_operators;

namespace {

// Bounds the wait in push_to: a relay that stays connected but silent would otherwise hold the
// caller without end.
constexpr auto kPushWait = std::chrono::milliseconds(20000);

}  // namespace

// None for a screen without a registration; push_to then leaves that screen out of the message.
std::optional<Json> push_target_json(const Screen& s) {
  if (!s.push) return std::nullopt;
  return Json{{"screen", s.id},
              {"platform", s.push->platform},
              {"token", s.push->token},
              {"sandbox", s.push->sandbox}};
}

// Returns copies, so state_m_ is free again before push_to sends and waits. With screens a and b
// and ids {a}, only picks a and all_but picks b; with no ids, only picks nobody and all_but picks
// every screen.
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
  // Runs on this without taking a shared pointer, so the caller must keep the host alive until the
  // task ends.
  co_return co_await push_to(push_targets(target), std::move(kind), std::move(id));
}

void RemoteHost::push(std::string kind, std::string id, PushTarget target) {
  auto self = weak_from_this().lock();
  if (!self) return;
  auto screens = push_targets(target);
  // The lambda captures nothing: a coroutine's parameters move into its frame, while captures
  // would die with the lambda when push returns, before the task is done.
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
  // Nobody to notify counts as success with an empty report, even while the relay is away.
  if (targets.empty()) co_return PushReport{};
  auto [slot, reply] = Queue<Json>::make();
  std::uint64_t ref = 0;
  {
    std::lock_guard l(runtime_m_);
    if (!rt_.writer || !rt_.connected) {
      co_return std::unexpected(std::string("not connected to the relay"));
    }
    // The slot is filed before the message goes out, under the lock on_push_result also takes, so
    // even an immediate answer finds it.
    ref = ++rt_.push_ref;
    rt_.push_replies.insert_or_assign(ref, std::move(slot));
    send_locked(rt_, Json{{"op", "push"},
                          {"ref", ref},
                          {"kind", kind},
                          {"id", id},
                          {"targets", std::move(targets)}});
  }
  // Whichever finishes first wins and the other wait is cancelled; index 0 is the reply, index 1
  // the timeout.
  auto got = co_await (reply.next() || clock_->sleep_for(kPushWait));
  if (got.index() != 0) {
    std::lock_guard l(runtime_m_);
    // With the slot gone, an answer that comes later is ignored by on_push_result.
    rt_.push_replies.erase(ref);
    co_return std::unexpected(std::string("the relay did not answer"));
  }
  std::optional<Json> answer = std::get<0>(std::move(got));
  // reset_relay_state_locked destroys the slot when the connection is lost, which ends this queue
  // without an item.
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
      // Read apart from "ok", so one screen can stand in gone and also in sent or failed.
      if (flag_of(r, "gone")) report.gone.push_back(screen);
      if (flag_of(r, "ok")) {
        report.sent.push_back(screen);
        continue;
      }
      std::string reason = "failed";
      if (auto it = r.find("reason"); it != r.end()) {
        // A reason that is not text is kept in its JSON form: the number 410 becomes "410".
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
        // A registration for platform "relay" stays, even when it is reported gone.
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
    // Taken out under the lock and used after it; a second result with the same ref then finds
    // nothing.
    slot = std::move(found->second);
    rt_.push_replies.erase(found);
  }
  slot->send(msg);
}

}  // namespace rz::remote
