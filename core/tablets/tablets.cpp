// The remote access switch and the tablets status.
#include "core/tablets/tablets.h"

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
  return kv_get<bool>(*core.store, kEnabledKey).value_or(false);
}

}  // namespace

Result<Json> tablets_status(const CorePtr& core, const Ctx&) {
  const bool enabled = remote_enabled(*core);
  const bool signed_in = load_account_record(*core).has_value();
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

Result<Json> tablets_enable(const CorePtr& core, const Ctx& ctx, bool on) {
  if (on) {
    if (!load_account_record(*core)) {
      return fail(RpcError::make(ErrorCode::signed_out,
                                 tr("先登录 Rivazeru 账号：平板通过同一个账号找到这台电脑",
                                    "Sign in to your Rivazeru account first: tablets find this "
                                    "computer through the same account")));
    }
    if (auto put = kv_put(*core->store, kEnabledKey, true); !put)
      return fail(std::move(put.error()));
    auto host = start_remote_host(core);
    if (!host) return fail(std::move(host.error()));
    (*host)->set_enabled(true);
    (*host)->set_name(computer_display_name());
    (*host)->wake();
  } else {
    if (auto put = kv_put(*core->store, kEnabledKey, false); !put) {
      return fail(std::move(put.error()));
    }
    if (auto host = running_remote_host(*core)) host->set_enabled(false);
  }
  auto status = tablets_status(core, ctx);
  emit_event(*core, ctx, "tablets", *status);
  return status;
}

}  // namespace rz
