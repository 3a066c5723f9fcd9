// The pending consent requests and their answers.
#include "core/access/consent.h"

#include <atomic>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/access/grant_rows.h"
#include "core/access/grants.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"
#include "seal/random.h"

namespace rz {
namespace {

// Runs once the table's lock is released: join_or_raise and infos only collect the channels they
// dropped, so a woken waiter can't meet a lock still held here.
void close_all(const std::vector<ConsentWaiter>& waiters) {
  for (auto& w : waiters) w->close();
}

std::string ws_name(const CorePtr& core, const std::string& ws_id) {
  return workspace_display_name(*workspace_snapshot(core->spaces, ws_id));
}

}  // namespace

// Drops requests of 600 seconds or more; their waiters close.
void ConsentTable::drop_old(std::vector<ConsentWaiter>& dropped) {
  // Read once, so that one pass measures each request against the same instant.
  auto at = now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Ages count in whole seconds: 599.9 s floors to 599 and stays, 600.0 s goes.
    if (std::chrono::floor<std::chrono::seconds>(at - it->second.created) >= kConsentMaxAge) {
      for (auto& w : it->second.waiters) dropped.push_back(w);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Old requests go first under the same lock, so a newcomer never joins one that has aged out but
// raises a fresh one. `waiter` is stored only when joining; a request made by `raise` must already
// carry it, or nobody would answer that wait.
std::vector<ConsentWaiter> ConsentTable::join_or_raise(
    const std::string& key, ConsentWaiter waiter, const std::function<ConsentRequest()>& raise) {
  std::vector<ConsentWaiter> dropped;
  std::lock_guard l(lock_);
  drop_old(dropped);
  if (auto it = pending_.find(key); it != pending_.end()) {
    it->second.waiters.push_back(std::move(waiter));
  } else {
    // The right side is evaluated first, so a `raise` that throws leaves no blank entry under the
    // key. As the lock is held, `raise` must not call a method of this table that locks.
    pending_[key] = raise();
  }
  return dropped;
}

// The records come in the order of their keys, not by age.
Json ConsentTable::infos(std::vector<ConsentWaiter>& dropped) {
  Json out = Json::array();
  std::lock_guard l(lock_);
  drop_old(dropped);
  for (const auto& [key, r] : pending_) out.push_back(r.info);
  return out;
}

// Scans because the map is keyed by application and workspace, while an answer names the id in the
// public record. Finding and erasing under one lock lets only one of two simultaneous answers get
// the request.
std::optional<ConsentRequest> ConsentTable::take(const std::string& id) {
  std::lock_guard l(lock_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.info.value("id", "") == id) {
      std::optional<ConsentRequest> out = std::move(it->second);
      pending_.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

std::shared_ptr<ConsentTable> consents_of(const Core& record) {
  return std::static_pointer_cast<ConsentTable>(record.consents);
}

std::shared_ptr<ConsentTable> make_consent_table() {
  auto table = std::make_shared<ConsentTable>();
  if (auto ms = allowed_env_millis("ROZUZOVER_CONSENT_WAIT_MS")) table->answer_wait = *ms;
  return table;
}

Task<ConsentAnswer> wait_for_consent(ConsentWaiter waiter, std::chrono::milliseconds wait) {
  // The channel is this authorization's own: closing it at the deadline
  // wakes only this wait. A late answer sets it unseen.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto deadline = [](ConsentWaiter w, std::shared_ptr<std::atomic<bool>> flag,
                     std::chrono::milliseconds d) -> Task<void> {
    co_await sleep_for(d);
    // The flag is set before the channel closes, so the wait that the close wakes already sees it;
    // the other way round, a timeout could be reported as a refusal.
    flag->store(true);
    w->close();
  };
  auto ex = co_await asio::this_coro::executor;
  auto timer = spawn(ex, deadline(waiter, timed_out, wait));
  auto got =
      co_await waiter->wait_until([](const std::optional<bool>& v) { return v.has_value(); });
  timer.abort();
  // An answer that arrived wins even if the timer fired at the same moment, since the flag is
  // looked at only when there is none.
  if (got && *got) co_return **got ? ConsentAnswer::allowed : ConsentAnswer::refused;
  co_return timed_out->load() ? ConsentAnswer::timed_out : ConsentAnswer::refused;
}

ConsentWaiter raise_consent(const CorePtr& core, ConsentTable& table, const std::string& client_id,
                            const std::string& client_name, const std::string& ws_id) {
  auto waiter = std::make_shared<Watched<std::optional<bool>>>(std::nullopt);
  // Looked up before join_or_raise, which keeps the workspace lookup out of the table's lock.
  const std::string name = ws_name(core, ws_id);
  const std::string key = client_id + "|" + ws_id;
  // When a request is joined the lambda never runs, so the person gets no second event or
  // notification. `waiter` is passed as a copy, which leaves it valid for the lambda and the
  // return.
  auto closed = table.join_or_raise(key, waiter, [&] {
    Json info = Json::object();
    info["id"] = seal::new_id();
    info["clientId"] = client_id;
    info["clientName"] = client_name;
    info["workspace"] =
        Json{{"id", ws_id}, {"name", name}, {"kind", is_personal_id(ws_id) ? "personal" : "team"}};
    auto account = load_account_record(*core);
    // Kept with the request, so the grant later stored names the account from the time of asking;
    // null without an account or email.
    info["email"] = account && !account->email.empty() ? Json(account->email) : Json(nullptr);
    info["createdAt"] = grant_time_now();
    publish_event(*core->bus, "mcp.consent", info, std::nullopt);
    core->host->notify(
        tr("Rozuzover：有应用想连接", "Rozuzover: an app wants to connect"),
        tr("「" + client_name + "」想使用 " + name, client_name + " wants to use " + name));
    // Stamped with the table's own clock, the one drop_old measures against, so a replaced `now`
    // governs both.
    return ConsentRequest{client_id, ws_id, {waiter}, std::move(info), table.now()};
  });
  close_all(closed);
  return waiter;
}

Json consent_pending_json(ConsentTable& table) {
  std::vector<ConsentWaiter> closed;
  Json out = table.infos(closed);
  close_all(closed);
  return out;
}

// The grant is stored before any waiter wakes, so an allowed connection goes on only once its
// grant is saved. A "no" is stored as a grant record too, with `allow` false.
Result<Json> answer_consent(const CorePtr& core, ConsentTable& table, const std::string& id,
                            bool allow) {
  std::optional<ConsentRequest> request = table.take(id);
  if (!request) {
    return fail(RpcError::msg(ErrorCode::not_found,
                              tr("这个请求已经不在了", "This request is no longer there")));
  }
  Json grant =
      new_grant_record(request->client_id, request->info.value("clientName", ""),
                       request->workspace_id, allow, request->info.value("email", Json(nullptr)));
  auto saved = save_mcp_grant(*core->store, grant);
  if (!saved) {
    // The request has already left the table, so these waits must be ended here; each sees a close
    // without an answer and counts as refused.
    close_all(request->waiters);
    return fail(saved.error());
  }
  // One answer serves every connection that joined the request.
  for (auto& w : request->waiters) w->set(allow);
  publish_event(*core->bus, "mcp.consent.resolved", Json{{"id", id}, {"allowed", allow}},
                std::nullopt);
  publish_event(*core->bus, "mcp.grants", Json{{"workspaceId", request->workspace_id}},
                std::nullopt);
  return grant_view(core, grant);
}

Result<Json> mcp_consent_pending(const CorePtr& core, const Ctx&) {
  return consent_pending_json(*consents_of(*core));
}

Result<Json> mcp_consent_answer(const CorePtr& core, const Ctx&, const std::string& id,
                                bool allow) {
  return answer_consent(core, *consents_of(*core), id, allow);
}

}  // namespace rz
