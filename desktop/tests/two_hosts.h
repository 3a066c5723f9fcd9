// Two computers as two windowless hosts against the one maker-site peer
// (tests/peers/maker_site): each a `rozuzover --headless` process with its
// own data folder, and so its own vault, device id and X25519 device key,
// signed in with a maker account the peer knows. Before a host starts (and
// while it is stopped) the test may open a core of its own on the folder,
// to read the device's identity or to put records in place; the host then
// runs on what that core left.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/account/account.h"
#include "core/entry/boot.h"
#include "core/team/device.h"
#include "core/workspace/store.h"
#include "desktop/tests/host_process.h"
#include "tests/support/doubles.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"
#include "tests/support/team_peer.h"
#include "tests/support/temp_dir.h"

namespace rz::testing {

struct HostComputer {
  std::string user;
  TempDir dir;
  std::string device_id, public_key;  // this computer's device
  std::unique_ptr<HostProcess> host;

  fs::path data() const { return dir.path() / "data"; }
  HostProcess& operator*() { return *host; }
  HostProcess* operator->() { return host.get(); }
};

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_env = use_fresh_team_peer();
    prepare(laptop, "u-ann");
    prepare(desktop, "u-ann");
  }
  void TearDown() override {
    for (HostComputer* c : {&laptop, &desktop}) stop(*c);
    runtime.shutdown();
    // The peer's addresses leave with the test: later tests see the
    // environment as it was before.
    peer_env.restore();
  }

  ScopedEnv peer_env;

  // Signs the folder's computer in and reads its device identity.
  void prepare(HostComputer& c, std::string user) {
    c.user = std::move(user);
    const std::string token = "acct-" + c.user;
    maker_site_call("/_peer/account", Json{{"token", token}, {"sub", c.user}});
    with_core(c, [&](const CorePtr& core) {
      store_account_record(*core, AccountRec{token, "Ann", "ann@example.com", "", c.user});
      auto id = device_id(*core);
      auto pk = device_public_key_b64(*core);
      ASSERT_TRUE(id && pk);
      c.device_id = *id;
      c.public_key = *pk;
    });
  }

  // Runs `body` on a core of the test's own on the folder; the host must be
  // stopped (the store's folder lock refuses a second program).
  void with_core(HostComputer& c, const std::function<void(const CorePtr&)>& body) {
    ASSERT_FALSE(c.host) << "the host of " << c.data() << " is running";
    auto opened = open_core(c.data(), file_vault_boot(runtime, std::make_shared<NullHost>()));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    body(*opened);
  }

  void start(HostComputer& c) { c.host = std::make_unique<HostProcess>(headless_args(c.data())); }
  void stop(HostComputer& c) {
    if (!c.host) return;
    c.host->close_input();
    EXPECT_EQ(c.host->wait_exit(), 0) << c.host->error_text();
    c.host.reset();
  }

  // The connection entries of the host's tree.
  static std::vector<Json> connections(HostProcess& host) {
    std::vector<Json> out;
    const Json tree = result_of(host.call("tree.get"));
    for (const auto& env : tree.value("envs", Json::array()))
      for (const auto& c : env.value("connections", Json::array())) out.push_back(c);
    return out;
  }

  // The opened parts of a stored object of workspace `ws`, read on the
  // computer's own folder with its host stopped; nulls for a part that does
  // not open, or when the workspace is no longer on this computer.
  std::pair<Json, Json> opened_parts(HostComputer& c, const std::string& ws,
                                     const std::string& id) {
    stop(c);
    std::pair<Json, Json> parts;
    with_core(c, [&](const CorePtr& core) {
      auto loaded = load_workspace(*core, ws);
      if (!loaded) return;
      for (const auto& o : loaded->objects)
        if (o.id == id) parts = {o.read.value_or(Json()), o.write.value_or(Json())};
    });
    start(c);
    return parts;
  }

  Runtime runtime{2, 2};
  HostComputer laptop, desktop;
};

}  // namespace rz::testing
