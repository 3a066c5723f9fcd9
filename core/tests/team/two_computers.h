// Two computers against the one cloud peer (tests/peers/maker_site): two
// booted cores, each with its own data folder, vault and X25519 device key,
// each signed in with a maker account the peer knows and reaching the
// peer's cloud through the account's own cloud client (session exchange
// included). Both ends of a pairing and of a key grant run inside one test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/account/account.h"
#include "core/entry/boot.h"
#include "core/team/cloud.h"
#include "core/tests/core_fixture.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"
#include "tests/support/team_peer.h"

namespace rz::testing {

struct Computer {
  std::string user;
  TempDir dir;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  CorePtr core;
  std::shared_ptr<TeamCloud> cloud;
};

class TwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_env = use_fresh_team_peer();
    boot(laptop, "u-ann");
    boot(desktop, "u-ann");
  }
  void TearDown() override {
    laptop.core.reset();
    desktop.core.reset();
    runtime.shutdown();
    peer_env.restore();
  }

  // The peer's addresses, set for this test only.
  ScopedEnv peer_env;

  void boot(Computer& c, std::string user) {
    c.user = std::move(user);
    auto opened = open_core(c.dir.path(), file_vault_boot(runtime, c.host));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    c.core = *opened;
    const std::string token = "acct-" + c.user;
    maker_site_call("/_peer/account", Json{{"token", token}, {"sub", c.user}});
    store_account_record(*c.core, AccountRec{token, "Ann", "ann@example.com", "", c.user});
    c.cloud = account_cloud(c.core);
  }

  template <typename T>
  T block(Task<T> task) {
    return block_on(runtime.executor(), std::move(task));
  }

  Runtime runtime{4, 2};
  Computer laptop, desktop;
};

}  // namespace rz::testing
