// Two computers against the one cloud peer (tests/peers/maker_site): two
// booted cores, each with its own data folder, vault and X25519 device key,
// each signed in as its own maker account and reaching the peer's cloud
// paths with a session token the peer minted for that account. Both ends of
// a pairing and of a key grant run inside one test.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/team/cloud.h"
#include "core/tests/core_fixture.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"

namespace rz::testing {

// The cloud paths of the peer, with this account's session token.
class PeerCloud : public TeamCloud {
 public:
  explicit PeerCloud(std::string token) : token_(std::move(token)) {}

  Task<Result<Json>> call(std::string method, std::string path, std::optional<Json> body) override {
    std::string out;
    long status = 0;
    CURL* h = curl_easy_init();
    const std::string url = maker_site().base() + path;
    const std::string text = body ? to_text(*body) : "";
    const std::string auth = "Authorization: Bearer " + token_;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    auto sink = +[](char* d, size_t s, size_t n, void* o) {
      static_cast<std::string*>(o)->append(d, s * n);
      return s * n;
    };
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) co_return fail(team_error("network", curl_easy_strerror(rc)));
    Json answer = parse_json(out).value_or(Json(nullptr));
    if (status >= 200 && status < 300) co_return answer;
    co_return fail(team_cloud_error(static_cast<int>(status), answer));
  }

 private:
  std::string token_;
};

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
    if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
    // The team paths are a route module of the peer; an older peer lacks them.
    if (!parse_json(maker_site_call("/_peer_team/workspace?id="))
             .value_or(Json())
             .contains("grants"))
      RZ_MISSING_PEER("the maker-site peer has no team paths");
    maker_site_call("/_peer/reset", Json::object());
    boot(laptop, "u-ann");
    boot(desktop, "u-ann");
  }
  void TearDown() override {
    laptop.core.reset();
    desktop.core.reset();
    runtime.shutdown();
  }

  void boot(Computer& c, std::string user) {
    c.user = std::move(user);
    auto opened = open_core(c.dir.path(), file_vault_boot(runtime, c.host));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    c.core = *opened;
    store_account_record(*c.core, AccountRec{"acct", "Ann", "ann@example.com", "", c.user});
    auto minted = parse_json(maker_site_call("/_peer/mint", Json{{"sub", c.user}}));
    ASSERT_TRUE(minted && minted->contains("jwt"));
    c.cloud = std::make_shared<PeerCloud>((*minted)["jwt"].get<std::string>());
  }

  template <typename T>
  T block(Task<T> task) {
    return block_on(runtime.executor(), std::move(task));
  }

  Runtime runtime{4, 2};
  Computer laptop, desktop;
};

}  // namespace rz::testing
