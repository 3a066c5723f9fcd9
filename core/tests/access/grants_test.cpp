// Application grants: the listing and edits of the front end, revocation,
// and the use stamp of an authorization, which must never bring back a
// grant that was revoked or denied meanwhile.
#include "core/access/grants.h"

#include <gtest/gtest.h>

#include "core/access/grant_rows.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

class Grants : public testing::CoreFixture {
 protected:
  Json ok(const std::string& method, Json params) {
    auto got = call(method, std::move(params));
    EXPECT_TRUE(got) << method << ": " << got.error();
    return got ? *got : Json();
  }
  Json add(const std::string& client, const std::string& ws = "personal", bool allowed = true) {
    Json g = new_grant_record(client, app_name_from_client_id(client), ws, allowed, nullptr);
    EXPECT_TRUE(save_mcp_grant(*core->store, g));
    return g;
  }
  int rows() {
    int n = -1;
    // A failed read leaves -1, which the checks catch.
    (void)core->store->exec("SELECT count(*) FROM mcp_grants", {},
                            [&n](const SqlRow& r) -> Result<void> {
                              n = static_cast<int>(*r.integer(0));
                              return {};
                            });
    return n;
  }
};

TEST_F(Grants, ListingAndEdits) {
  std::string dev = ok("env.save", Json{{"env", {{"name", "Dev"}}}})["id"];
  Json a = add("https://app.example/cb");
  add("other-app");
  add("foreign", "personal:someone-else");  // not usable here

  Json list = ok("mcp.grants", nullptr);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].contains("grantIds"));
  EXPECT_EQ(list[0]["clientName"], "app.example");
  EXPECT_EQ(list[0]["workspace"]["id"], "personal");
  EXPECT_EQ(ok("mcp.grants", Json{{"workspaceId", "personal:someone-else"}}), Json::array());

  Json changed = ok("mcp.grants.update", Json{{"id", a["id"]},
                                              {"envIds", {dev, "no-such-env", 3}},
                                              {"readOnly", true},
                                              {"state", "maybe"}});
  EXPECT_EQ(changed["envIds"], Json::array({dev}));
  EXPECT_EQ(changed["readOnly"], true);
  EXPECT_EQ(changed["state"], "allowed");
  EXPECT_EQ(changed["decidedAt"], a["decidedAt"]);
  changed =
      ok("mcp.grants.update", Json{{"id", a["id"]}, {"envIds", nullptr}, {"state", "denied"}});
  EXPECT_EQ(changed["envIds"], nullptr);
  EXPECT_EQ(changed["state"], "denied");
  EXPECT_EQ(changed["readOnly"], true);  // untouched members stay
  // Key order of the stored record survives the edits.
  auto stored = load_mcp_grant(*core, a["id"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->begin().key(), "id");
  EXPECT_EQ(std::prev(stored->end()).key(), "email");

  EXPECT_EQ(call("mcp.grants.update", Json{{"id", "nope"}}).error().code, "not_found");
  EXPECT_EQ(call("mcp.grants.update", Json{{"id", 1}}).error().code, "bad_request");
  EXPECT_EQ(call("mcp.grants.update", Json::object()).error().message, "missing id");
}

TEST_F(Grants, UseStampNeverRevivesARevokedOrDeniedGrant) {
  Json a = add("app");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(record_grant_use(*core, a["id"], "site-" + std::to_string(i)));
  }
  ASSERT_TRUE(record_grant_use(*core, a["id"], "site-0"));  // already there: not appended
  auto g = load_mcp_grant(*core, a["id"]);
  ASSERT_EQ((*g)["grantIds"].size(), kMaxSiteGrantIds);
  EXPECT_EQ((*g)["grantIds"][0], "site-0");
  EXPECT_TRUE((*g)["lastUsedAt"].is_string());

  // Denied while the authorization ran: its stamp does not re-allow it.
  ok("mcp.grants.update", Json{{"id", a["id"]}, {"state", "denied"}});
  EXPECT_FALSE(record_grant_use(*core, a["id"], "late"));
  EXPECT_EQ((*load_mcp_grant(*core, a["id"]))["state"], "denied");

  // Revoked while it ran: nothing is written back.
  Json b = add("app2");
  ok("mcp.grants.revoke", Json{{"id", b["id"]}});
  EXPECT_FALSE(record_grant_use(*core, b["id"], "late"));
  EXPECT_FALSE(load_mcp_grant(*core, b["id"]));
  EXPECT_EQ(rows(), 1);
}

TEST_F(Grants, RevokeDeletesLocallyEvenWhenTheSiteCannotBeAsked) {
  Json a = add("app");
  ASSERT_TRUE(record_grant_use(*core, a["id"], "site-1"));  // not signed in: the site is not asked
  host->take_events();
  EXPECT_EQ(ok("mcp.grants.revoke", Json{{"id", a["id"]}}), Json::object());
  EXPECT_EQ(rows(), 0);
  bool announced = false;
  for (const Json& e : host->take_events()) {
    announced |= e.dump().find("mcp.grants") != std::string::npos;
  }
  EXPECT_TRUE(announced);
  EXPECT_EQ(call("mcp.grants.revoke", Json{{"id", a["id"]}}).error().code, "not_found");
}

TEST(GrantHelpers, AppNamesAndEndedGrants) {
  const std::pair<const char*, const char*> names[] = {
      {"https://app.example/cb", "app.example"},
      {"https://app.example", "app.example"},
      {"https:///x", ""},
      {"https://", ""},
      {"http://app.example/x", "http://app.example/x"},
      {"", ""}};
  for (auto [id, name] : names) EXPECT_EQ(app_name_from_client_id(id), name) << id;
}

TEST_F(Grants, EndedSiteGrants) {
  EXPECT_FALSE(site_grant_ended(*core, "g1"));
  ASSERT_TRUE(kv_put_json(*core->store, kEndedGrantsKey, Json::array({"g0", "g1"})));
  EXPECT_TRUE(site_grant_ended(*core, "g1"));
  EXPECT_FALSE(site_grant_ended(*core, "G1"));
  EXPECT_FALSE(site_grant_ended(*core, std::nullopt));
  ASSERT_TRUE(kv_put_json(*core->store, kEndedGrantsKey, Json::array({"g1", 2})));
  EXPECT_FALSE(site_grant_ended(*core, "g1"));
}

}  // namespace
}  // namespace rz

#include "core/access/consent.h"

namespace rz {
namespace {

class Consent : public Grants {
 protected:
  void SetUp() override {
    Grants::SetUp();
    table->now = [this] { return clock; };
  }
  std::shared_ptr<ConsentTable> table = make_consent_table();
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

TEST_F(Consent, OneRequestPerAppAndWorkspaceAnsweredOnce) {
  host->take_events();
  auto first = raise_consent(core, *table, "app", "App", "personal");
  auto second = raise_consent(core, *table, "app", "App", "personal");  // joins
  auto other = raise_consent(core, *table, "other", "Other", "personal");
  Json pending = consent_pending_json(*table);
  ASSERT_EQ(pending.size(), 2u);
  int raised = 0;
  for (const Json& e : host->take_events())
    raised += e.dump().find("\"mcp.consent\"") != std::string::npos;
  EXPECT_EQ(raised, 2);

  std::string id;
  for (const Json& p : pending)
    if (p["clientId"] == "app") id = p["id"];
  auto view = answer_consent(core, *table, id, true);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["state"], "allowed");
  EXPECT_FALSE(view->contains("grantIds"));
  EXPECT_EQ((*view)["workspace"]["id"], "personal");
  EXPECT_EQ(first->get(), std::optional<bool>(true));
  EXPECT_EQ(second->get(), std::optional<bool>(true));
  EXPECT_EQ(answer_consent(core, *table, id, true).error().code, "not_found");
  EXPECT_TRUE(find_mcp_grant(*core, "app", "personal"));

  // 599 seconds old: still there; 600: dropped, and its waiter hears no.
  clock += std::chrono::seconds(599);
  EXPECT_EQ(consent_pending_json(*table).size(), 1u);
  clock += std::chrono::seconds(1);
  EXPECT_EQ(consent_pending_json(*table), Json::array());
  bool closed_without_answer =
      block(other->wait_until([](const std::optional<bool>& v) { return v.has_value(); })) ==
      std::nullopt;
  EXPECT_TRUE(closed_without_answer);
  EXPECT_FALSE(find_mcp_grant(*core, "other", "personal"));
}

TEST_F(Consent, DeniedAnswerStoresADeniedGrant) {
  auto waiter = raise_consent(core, *table, "app", "App", "personal");
  std::string id = consent_pending_json(*table)[0]["id"];
  auto view = answer_consent(core, *table, id, false);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["state"], "denied");
  EXPECT_EQ(waiter->get(), std::optional<bool>(false));
}

}  // namespace
}  // namespace rz

#include "core/access/write_recheck.h"

namespace rz {
namespace {

TEST_F(Grants, AWaitedWriteRechecksTheCallerFirst) {
  Json g = add("app");
  auto put_token = [this](const std::string& id, Json data) {
    data["id"] = id;
    if (!data.contains("workspaceId")) data["workspaceId"] = "personal";
    ASSERT_TRUE(core->store->exec("INSERT INTO mcp_tokens (id, hash, data) VALUES (?, ?, ?)",
                                  {id, "hash-" + id, to_text(data)}));
  };
  put_token("t-ok", Json{{"readOnly", false}, {"envIds", nullptr}});
  put_token("t-ro", Json{{"readOnly", true}});
  put_token("t-old", Json{{"expiresAt", "2001-01-01T00:00:00Z"}});
  put_token("t-env", Json{{"envIds", {"env-other"}}});
  put_token("t-away", Json{{"workspaceId", "personal:someone-else"}});
  auto token = [](const char* id) {
    ToolCaller c;
    c.mcp = true;
    c.token_id = id;
    return c;
  };
  ToolCaller grant;
  grant.mcp = true;
  grant.grant_id = g["id"].get<std::string>();
  ToolCaller agent;
  agent.agent = true;

  struct Case {
    const char* what;
    ToolCaller caller;
    bool ok;
  };
  const Case cases[] = {
      {"live token", token("t-ok"), true},
      {"token made read-only", token("t-ro"), false},
      {"token expired", token("t-old"), false},
      {"token narrowed to another environment", token("t-env"), false},
      {"token revoked", token("t-gone"), false},
      {"token of an account no longer signed in here", token("t-away"), false},
      {"allowed grant", grant, true},
      {"agent", agent, false},
      {"the person", ToolCaller{}, true},
  };
  for (const Case& c : cases) {
    auto got = recheck_write_access(*core, c.caller, "env1");
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (!got) {
      EXPECT_EQ(got.error().code, "forbidden") << c.what;
    }
  }
  ok("mcp.grants.update", Json{{"id", g["id"]}, {"readOnly", true}});
  EXPECT_FALSE(recheck_write_access(*core, grant, "env1"));
  ok("mcp.grants.update", Json{{"id", g["id"]}, {"readOnly", false}, {"state", "denied"}});
  EXPECT_FALSE(recheck_write_access(*core, grant, "env1"));
  ok("mcp.grants.revoke", Json{{"id", g["id"]}});
  EXPECT_FALSE(recheck_write_access(*core, grant, "env1"));
}

}  // namespace
}  // namespace rz
