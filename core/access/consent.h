// Consent requests: an outside application that reaches a workspace with
// no grant waits, in memory, for the person on this computer to answer.
// One request per application and workspace; a second connection of the
// same application joins it. A request older than 600 seconds is dropped,
// and its waiters see their channel closed, which counts as "no".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

// One waiting authorization's answer: true allowed; closed without one is no.
using ConsentWaiter = std::shared_ptr<Watched<std::optional<bool>>>;

struct ConsentRequest {
  std::string client_id;
  std::string workspace_id;
  std::vector<ConsentWaiter> waiters;
  Json info;  // {id, clientId, clientName, workspace, email, createdAt}
  std::chrono::steady_clock::time_point created;
};

// The pending requests by "clientId|workspaceId". Each step first drops
// the requests of kConsentMaxAge or more and hands their waiters back, for
// the caller to close after the lock.
class ConsentTable : public SubsystemState {
 public:
  // Adds `waiter` to the request under `key`, or enters the one `raise`
  // makes for it; `raise` runs within the lock, so that two first
  // requests of one key raise one.
  std::vector<ConsentWaiter> join_or_raise(const std::string& key, ConsentWaiter waiter,
                                           const std::function<ConsentRequest()>& raise);
  // The public records of the pending requests.
  Json infos(std::vector<ConsentWaiter>& dropped);
  // Takes out the request whose public record has this id.
  std::optional<ConsentRequest> take(const std::string& id);

  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // How long one authorization waits for the person's answer. Test runs
  // shorten it with ROZUZOVER_CONSENT_WAIT_MS (with ROZUZOVER_ALLOW_ENV).
  std::chrono::milliseconds answer_wait{120000};

 private:
  void drop_old(std::vector<ConsentWaiter>& dropped);  // lock held
  std::mutex lock_;
  std::map<std::string, ConsentRequest> pending_;
};
std::shared_ptr<ConsentTable> make_consent_table();
// The table the core record holds.
std::shared_ptr<ConsentTable> consents_of(const Core& core);

inline constexpr std::chrono::seconds kConsentMaxAge{600};

// Joins the pending request of the application and workspace, or raises a
// new one: publishes "mcp.consent" and shows a notification. The caller
// waits on the answer without holding anything.
ConsentWaiter raise_consent(const CorePtr& core, ConsentTable& table, const std::string& client_id,
                            const std::string& client_name, const std::string& ws_id);

enum class ConsentAnswer { allowed, refused, timed_out };

// Waits on one authorization's channel for at most `wait`. A closed
// channel (the request was dropped, or storing the answer failed) is a
// refusal. Giving up leaves the request pending: the person may still
// answer, and the application's next connection then finds the grant.
Task<ConsentAnswer> wait_for_consent(ConsentWaiter waiter, std::chrono::milliseconds wait);

// mcp.consent.pending: the public records, after dropping old requests.
Json consent_pending_json(ConsentTable& table);

// mcp.consent.answer: stores the grant, wakes the waiters, publishes
// "mcp.consent.resolved" and "mcp.grants"; answers the grant's view.
Result<Json> answer_consent(const CorePtr& core, ConsentTable& table, const std::string& id,
                            bool allow);

}  // namespace rz
