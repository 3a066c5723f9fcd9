// Asking the site for ended grants.
#include "core/access/ended_grants.h"

#include <algorithm>

#include "core/access/grants.h"
#include "core/access/site_get.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"

namespace rz {

// Takes either an object with a "grants" array or a bare array; another shape gives an empty list.
std::vector<std::string> ended_site_grants(const Json& answer) {
  const Json* list = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("grants"); it != answer.end() && it->is_array()) list = &*it;
  } else if (answer.is_array()) {
    list = &answer;
  }
  std::vector<std::string> ids;
  if (!list) return ids;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    auto active = e.find("active");
    auto id = e.find("id");
    // Only an explicit false marks a grant as ended; an entry without "active" is passed over.
    if (active == e.end() || *active != false || id == e.end() || !id->is_string()) continue;
    ids.push_back(id->get<std::string>());
  }
  std::sort(ids.begin(), ids.end());
  // unique removes only neighbouring repeats, hence the sort before it: b, a, b becomes a, b.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Answers whether the site was asked, not whether that worked: false without a token or when
// start_ask declines, true even after a failed request.
Task<bool> poll_ended_grants_once(CorePtr core, EndedPollState& state, std::string token) {
  if (token.empty()) co_return false;
  if (!state.start_ask(kEndedPollEvery)) co_return false;
  std::string base = site_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto ask = [url = base + "/api/oauth/grants?product=rozuzover&ended=1", token] {
    return site_request("GET", url, token, std::chrono::seconds(30));
  };
  auto answer = co_await run_blocking(core->blocking, std::move(ask));
  // A failed request or a status outside 200 to 299 leaves the stored list untouched.
  if (!answer || answer->status < 200 || answer->status > 299) co_return true;
  auto doc = parse_json(answer->body);
  Json ids = Json::array();
  for (auto& id : ended_site_grants(doc.value_or(Json(nullptr)))) ids.push_back(id);
  log_if_failed(kv_put_json(*core->store, kEndedGrantsKey, ids), "storing the ended site grants");
  co_return true;
}

Task<void> poll_ended_grants(std::weak_ptr<Core> weak, std::chrono::steady_clock::duration period) {
  for (;;) {
    {
      // The strong reference ends with this block, before the sleep, so the loop doesn't keep the
      // core alive between rounds and stops once it is gone.
      auto core = weak.lock();
      if (!core) co_return;
      std::shared_ptr<EndedPollState> state = core->ended_poll;
      // Read anew each round, so a sign-in or sign-out counts from the next one.
      std::string token = signed_in_token(*core).value_or("");
      (void)co_await poll_ended_grants_once(core, *state, std::move(token));
    }
    co_await sleep_for(period);
  }
}

}  // namespace rz
