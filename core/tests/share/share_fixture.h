// A booted core whose cache holds one team workspace built in the test
// (objects already opened, as the loader would leave them), with the team
// key and object keys the test gives it.
#pragma once

#include <mutex>
#include <string>

#include "core/runtime/core.h"
#include "core/tests/team/team_fixture.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/secret_bytes.h"

namespace rz::testing {

inline WorkspaceObject connection(std::string id, std::string env_id, std::string owner, Json read,
                                  Json shares = Json::object(),
                                  std::optional<std::string> share_all = std::nullopt) {
  WorkspaceObject o;
  o.id = std::move(id);
  o.env_id = std::move(env_id);
  o.type = "connection";
  o.meta = ObjMeta{};
  o.meta->owner = std::move(owner);
  o.meta->shares = std::move(shares);
  o.meta->share_all = std::move(share_all);
  o.read = std::move(read);
  o.epoch = 1;
  o.version = 1;
  return o;
}

class ShareFixture : public TeamFixture {
 protected:
  // Puts the workspace into the cache as it stands (the store keeps the
  // workspace row only, so that the account check of a team workspace holds).
  void cache(const Workspace& ws) {
    store_account_record(*core, AccountRec{"tok", "Ann", ws.me.email, "", ws.me.user_id});
    ASSERT_TRUE(save_workspace(*core, ws).has_value());
    auto handle = make_workspace_handle(ws);
    core->spaces.put(ws.id, handle);
  }

  static Workspace team_ws(Me me) {
    Workspace ws = Workspace::default_personal();
    ws.id = kWs;
    ws.team = true;
    ws.name = "Team";
    ws.me = std::move(me);
    ws.envs.push_back(EnvRec{});
    ws.envs.back().id = "e1";
    ws.envs.back().name = "Prod";
    return ws;
  }

  seal::SecretBytes give_team_key(std::int64_t epoch = 1) {
    auto key = seal::SecretBytes::random(32);
    EXPECT_TRUE(save_key(*core, kWs, "", "team", epoch, key));
    return key;
  }

  Ctx in_team() const { return Ctx{}.in_workspace(kWs); }
};

}  // namespace rz::testing
