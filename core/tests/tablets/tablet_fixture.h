// A booted core whose remote host runs on the relay peer with a fixed
// relay ticket, and in-test tablets that pair with it, key a channel and
// register a signing key.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/access/approvals.h"
#include "core/runtime/kv.h"
#include "core/tablets/remote_host.h"
#include "core/tests/core_fixture.h"
#include "core/tests/tablets/signing_tablet.h"
#include "remote/tests/host_fixture.h"

namespace rz::testing {

class TabletHostTest : public CoreFixture {
 protected:
  void SetUp() override {
    RZ_NEED_RELAY_PEER();
    CoreFixture::SetUp();
    relay_hook("refuse", {{"what", "register"}, {"status", 0}});
    relay_hook("refuse", {{"what", "connect"}, {"status", 0}});
    relay_hook("push", Json::object());
    ::setenv("ROZUZOVER_RELAY", relay_peer().base().c_str(), 1);
    ::setenv("ROZUZOVER_ALLOW_ENV", "1", 1);
    store_account_record(*core, AccountRec{"site-token", "Ann", "a@x", "", "u1"});
    ASSERT_TRUE(kv_put(*core->store, "remote_enabled", true));
    auto started =
        start_remote_host(core, std::make_shared<FixedAuth>(remote::TicketAnswer{
                                    remote::TicketAnswer::Kind::ticket, ticket_for("ann")}));
    ASSERT_TRUE(started) << started.error();
    host = *started;
    host->set_enabled(true);
    ASSERT_TRUE(eventually([&] { return host->status().connected; }));
  }
  void TearDown() override {
    if (host) host->stop();
    host.reset();
    ::unsetenv("ROZUZOVER_RELAY");
    ::unsetenv("ROZUZOVER_ALLOW_ENV");
    CoreFixture::TearDown();
  }

  // Asks to pair and waits until the request is pending with its code.
  std::unique_ptr<TestTablet> asking(const std::string& device, const std::string& name) {
    auto t = std::make_unique<TestTablet>(device, name);
    EXPECT_TRUE(t->connect(relay_peer().base(), *host->host_id())) << t->error;
    auto commit = t->ask_to_pair();
    EXPECT_TRUE(commit && (*commit)["op"] == "pair-commit");
    EXPECT_TRUE(t->send_nonce());
    EXPECT_TRUE(eventually([&] {
      for (const auto& p : host->status().pairings)
        if (p.screen_id == device) return true;
      return false;
    }));
    return t;
  }
  std::string pairing_id(const std::string& device) {
    for (const auto& p : host->status().pairings)
      if (p.screen_id == device) return p.id;
    return {};
  }

  // A tablet allowed through tablets.allow, its channel keyed and greeted,
  // its signing key registered.
  SigningTablet paired(const std::string& device, const std::string& name = "Kitchen") {
    SigningTablet t;
    t.id = device;
    t.link = asking(device, name);
    auto allowed = call("tablets.allow", Json{{"id", pairing_id(device)}});
    EXPECT_TRUE(allowed) << allowed.error();
    t.open_channel(*host->host_id());
    return t;
  }

  std::shared_ptr<remote::RemoteHost> host;
};

}  // namespace rz::testing
