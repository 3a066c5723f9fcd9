// The tablets methods: the remote access switch and the status, the
// answers to pairing requests, revocation and the connection log.
#include "core/tablets/tablets.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/lang.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/kv.h"
#include "core/tablets/remote_host.h"

namespace rz {

namespace {

constexpr std::string_view kEnabledKey = "remote_enabled";

bool remote_enabled(const Core& core) {
  // A switch that was never stored reads as off.
  return kv_get<bool>(*core.store, kEnabledKey).value_or(false);
}

}  // namespace

Result<Json> tablets_status(const CorePtr& core, const Ctx&) {
  const bool enabled = remote_enabled(*core);
  const bool signed_in = load_account_record(*core).has_value();
  // All keys are set to their values for "no host" first, so the front end finds the same keys
  // whether or not a host exists.
  Json out = Json::object();
  out["enabled"] = enabled;
  out["signedIn"] = signed_in;
  out["running"] = false;
  out["connected"] = false;
  out["relay"] = relay_base_url();
  out["name"] = nullptr;
  out["hostId"] = nullptr;
  out["fingerprint"] = nullptr;
  out["fingerprintDigits"] = nullptr;
  out["error"] = nullptr;
  out["screens"] = Json::array();
  out["pairings"] = Json::array();
  auto host = running_remote_host(*core);
  if (!host) {
    out["name"] = computer_display_name();
    return out;
  }
  const remote::HostStatus s = host->status();
  // The presence of a host is not taken as proof that it runs: the switch must also be on and an
  // account present.
  out["running"] = enabled && signed_in;
  out["connected"] = s.connected;
  out["name"] = s.name;
  out["hostId"] = s.host_id ? Json(*s.host_id) : Json(nullptr);
  out["fingerprint"] = s.fingerprint;
  out["fingerprintDigits"] = s.fingerprint_digits;
  out["error"] = s.error ? Json(*s.error) : Json(nullptr);
  for (const auto& sc : s.screens) out["screens"].push_back(remote::serialize_screen(sc));
  for (const auto& p : s.pairings) out["pairings"].push_back(remote::pairing_notice_json(p));
  return out;
}

void align_remote_host(const CorePtr& core, const Ctx& ctx) {
  // Both the switch and the account are read afresh on each call, so this can be called after
  // either changes without saying which.
  const bool wanted = remote_enabled(*core) && load_account_record(*core).has_value();
  auto host = running_remote_host(*core);
  if (!host && wanted) {
    auto started = start_remote_host(core);
    if (!started) {
      // A failed start is only logged. The stored switch stays on, so the next call tries again.
      spdlog::warn("remote host: {}", started.error().message);
      return;
    }
    host = *started;
  }
  if (!host) return;
  if (wanted) {
    // Reached by a host started just above and by one that an earlier call may have stopped, hence
    // the resume before the wake.
    host->resume();
    host->wake();
  } else {
    // Stops the link but leaves the stored switch alone, so after signing in again the next call
    // brings the link back.
    host->stop();
  }
  // Read after the change above, so listeners get the new state.
  if (auto status = tablets_status(core, ctx))
    emit_event(*core, ctx, "tablets", std::move(*status));
}

Result<Json> tablets_enable(const CorePtr& core, const Ctx& ctx, bool on) {
  if (on) {
    // Tested before anything is stored, so a signed-out attempt leaves the switch as it was.
    // Switching off needs no account.
    if (!load_account_record(*core)) {
      return fail(RpcError::make(ErrorCode::signed_out,
                                 tr("先登录 Rivazeru 账号：平板通过同一个账号找到这台电脑",
                                    "Sign in to your Rivazeru account first: tablets find this "
                                    "computer through the same account")));
    }
    // Stored before the host starts. If the start then fails, the caller gets the error but the
    // switch stays on, and a later align_remote_host can try again.
    if (auto put = kv_put(*core->store, kEnabledKey, true); !put)
      return fail(std::move(put.error()));
    auto host = start_remote_host(core);
    if (!host) return fail(std::move(host.error()));
    (*host)->set_enabled(true);
    (*host)->set_name(computer_display_name());
    (*host)->wake();
  } else {
    // Stored before the host is touched: if the write fails, the host keeps running and still
    // agrees with the stored switch.
    if (auto put = kv_put(*core->store, kEnabledKey, false); !put) {
      return fail(std::move(put.error()));
    }
    if (auto host = running_remote_host(*core)) host->set_enabled(false);
  }
  auto status = tablets_status(core, ctx);
  // The listeners get a copy of the same status that the caller receives.
  emit_event(*core, ctx, "tablets", *status);
  return status;
}

Result<std::shared_ptr<remote::RemoteHost>> remote_host_or_off(const Core& core) {
  auto host = running_remote_host(core);
  if (!host) {
    return fail(RpcError::msg(ErrorCode::remote_off, tr("这台电脑的远程访问没有打开",
                                                        "Remote access is off on this computer")));
  }
  return host;
}

Result<Json> tablets_decide(const CorePtr& core, const Ctx& ctx, const std::string& id,
                            bool allow) {
  auto host = remote_host_or_off(*core);
  if (!host) return fail(std::move(host.error()));
  // Only done leaves the switch and goes on to the fresh status; the other two answers return an
  // error and change nothing more here.
  switch ((*host)->answer_pairing(id, allow)) {
    case remote::PairingAnswer::done:
      break;
    case remote::PairingAnswer::not_found:
      return fail(
          RpcError::msg(ErrorCode::not_found,
                        tr("这个配对请求已经结束了", "This pairing request has already ended")));
    case remote::PairingAnswer::relay_unavailable:
      // The tablet would never hear of the allow: the request stays
      // pending, so that it can be allowed again once the relay is back.
      return fail(RpcError::msg(
          ErrorCode::unavailable,
          tr("现在连不上中继，平板收不到同意；请在重新连上后再试",
             "The relay is not connected, so the tablet would not hear of it; try again once "
             "connected")));
  }
  return tablets_status(core, ctx);
}

Result<Json> tablets_revoke(const CorePtr& core, const Ctx& ctx, const std::string& id) {
  auto host = remote_host_or_off(*core);
  if (!host) return fail(std::move(host.error()));
  // A false result is reported as an unknown tablet. On success the caller gets the whole status
  // and need not ask for it separately.
  if (!(*host)->revoke_screen(id, std::nullopt)) {
    return fail(RpcError::msg(ErrorCode::not_found, tr("没有这台平板", "No such tablet")));
  }
  return tablets_status(core, ctx);
}

Result<Json> tablets_log(const CorePtr& core, const Ctx&, std::uint64_t limit,
                         std::optional<std::string> screen) {
  auto host = running_remote_host(*core);
  if (!host) return Json::array();
  // Out-of-range limits are adjusted, not refused: 0 becomes 1 and 5000 becomes 1000. The bound
  // also means that the cast to size_t below loses nothing.
  limit = std::clamp<std::uint64_t>(limit, 1, 1000);
  return remote::serialize_log_entries(host->log_entries(static_cast<std::size_t>(limit), screen));
}

}  // namespace rz
