// A booted core holding one team workspace, and a scripted stand-in for the
// cloud that records every request and answers from a table of handlers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account/account.h"
#include "core/team/cloud.h"
#include "core/team/policy.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/active.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace_record.h"

namespace rz::testing {

struct CloudRequest {
  std::string method, path;
  std::optional<Json> body;
};

class ScriptedCloud : public TeamCloud {
 public:
  using Handler = std::function<Result<Json>(const CloudRequest&)>;

  Task<Result<Json>> call(std::string method, std::string path, std::optional<Json> body) override {
    CloudRequest req{std::move(method), std::move(path), std::move(body)};
    Handler h;
    {
      std::lock_guard l(m);
      requests.push_back(req);
      for (const auto& [prefix, handler] : handlers) {
        if (req.path.starts_with(prefix)) h = handler;
      }
    }
    if (!h) co_return fail(RpcError::msg(ErrorCode::not_found, "no such path"));
    co_return h(req);
  }

  // The longest matching prefix wins when prefixes nest, since later
  // entries of the ordered map are longer for a shared start.
  void on(std::string prefix, Handler h) {
    std::lock_guard l(m);
    handlers[std::move(prefix)] = std::move(h);
  }
  std::vector<CloudRequest> taken() {
    std::lock_guard l(m);
    return std::exchange(requests, {});
  }

  std::mutex m;
  std::map<std::string, Handler> handlers;
  std::vector<CloudRequest> requests;
};

inline RpcError cloud_error(ErrorCode code, std::optional<Json> data = std::nullopt) {
  return RpcError{code, "cloud says no", std::move(data)};
}

class TeamFixture : public CoreFixture {
 protected:
  static constexpr const char* kWs = "w1";

  // Stores a team workspace with this member and the given roles and
  // members, and drops any cached copy.
  void store_team(Me me, std::vector<RoleRec> roles = {}, std::vector<MemberRec> members = {},
                  std::vector<EnvRec> envs = {}) {
    Workspace ws = Workspace::default_personal();
    ws.id = kWs;
    ws.team = true;
    ws.name = "Team";
    ws.me = std::move(me);
    ws.roles = std::move(roles);
    ws.members = std::move(members);
    // Team workspaces are usable only for the account that is their member.
    store_account_record(*core, AccountRec{"tok", "Ann", ws.me.email, "", ws.me.user_id});
    ASSERT_TRUE(save_workspace(*core, ws).has_value());
    for (const auto& env : envs) {
      ASSERT_TRUE(core->store
                      ->exec("INSERT INTO envs (ws, id, data, version, deleted) VALUES (?, ?, ?, "
                             "0, 0)",
                             {std::string_view(kWs), std::string_view(env.id),
                              std::string_view(to_text(Json{{"id", env.id}, {"name", env.name}}))})
                      .has_value());
    }
    forget_workspace(core->spaces, kWs);
  }

  // A team this computer's member leads as its Admin, whose roles this
  // computer confirmed: the policy in force makes it an Admin here.
  void store_admin_team() {
    RoleRec admin{"admin", "Admin", {}, 1, true, true};
    MemberRec me;
    me.id = admin_me().member_id;
    me.email = admin_me().email;
    me.user_id = admin_me().user_id;
    me.role_id = "admin";
    me.status = "active";
    store_team(admin_me(), {admin}, {me});
    auto doc = document_policy(*core, kWs);
    ASSERT_TRUE(doc);
    store_trusted_policy(*core, kWs, Trusted{0, std::move(*doc)});
    forget_workspace(core->spaces, kWs);
  }

  static Me admin_me() { return Me{"m-admin", "admin", "a@example.com", "u-a", true}; }
  static Me member_me() { return Me{"m-bob", "dev", "b@example.com", "u-b", false}; }

  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    (void)core->store->exec(sql, {}, [&n](const SqlRow& row) -> Result<void> {
      n = row.integer(0).value_or(-1);
      return {};
    });
    return n;
  }

  std::vector<Json> events_named(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : host->take_events())
      if (e["name"] == name) out.push_back(e);
    return out;
  }

  std::shared_ptr<ScriptedCloud> cloud = std::make_shared<ScriptedCloud>();
};

}  // namespace rz::testing
