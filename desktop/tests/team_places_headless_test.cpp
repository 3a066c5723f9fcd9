// Where a team object opens, on computers that start from empty data
// folders against the maker-site peer with its own checks on. Bob keeps an
// unshared connection in the protected environment Prod. Mal, a member who
// holds only her own session, deletes it and makes it again under the same
// id in the unprotected Dev with Bob's sealed parts, shared with everyone;
// the cloud on its own moves it to Dev. Bob's computer opens neither: it
// shows the object as changed, runs nothing against its server, holds the
// move for review and keeps Prod's protection. An environment the cloud
// leaves out of the document is held for review too; one the Admin deletes
// herself is not. Mal, given the connection to read, seals a readable part
// of her own for it with another host, and the cloud serves it beside
// Bob's read-write part: Bob's computer opens neither, and sends his write
// password nowhere.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/json.h"
#include "core/entry/boot.h"
#include "core/workspace/store.h"
#include "desktop/tests/fresh_hosts.h"
#include "desktop/tests/member_session.h"
#include "tests/support/doubles.h"
#include "tests/support/loopback.h"

namespace rz {
namespace {

using testing::cloud_request;
using testing::Computer;
using testing::maker_site_call;
using testing::Person;
using testing::result_of;
using testing::session_of;
using testing::team_peer_model;

const Person kAnn{"u-ann", "Ann", "ann@example.com"};
const Person kBob{"u-bob", "Bob", "bob@example.com"};
const Person kMal{"u-mal", "Mal", "mal@example.com"};

// A database server that counts the connections it is offered and closes
// each at once.
class CountingServer {
 public:
  CountingServer() : listener_(testing::listen_loopback()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listener_.fd, nullptr, nullptr);
        if (fd < 0) continue;
        ++accepted_;
        ::close(fd);
      }
    });
  }
  ~CountingServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_.fd);
  }
  std::uint16_t port() const { return listener_.port; }
  int accepted() const { return accepted_; }

 private:
  testing::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class TeamPlaces : public testing::FreshHosts {
 protected:
  // Ann's team with Prod (protected, the agent reads schema only) and Dev
  // (unprotected, the agent may do anything), a role that writes in both,
  // and Bob and Mal joined; Bob saves his own connection in Prod, to the
  // counting server.
  void SetUp() override {
    FreshHosts::SetUp();
    if (HasFatalFailure()) return;
    ann_ = &computer(kAnn);
    bob_ = &computer(kBob);
    mal_ = &computer(kMal);
    for (Computer* c : {ann_, bob_, mal_}) sign_in(*c);
    Computer& ann = *ann_;
    team = create_team(ann, "Ops");
    prod = result_of(ann->call("env.save", Json{{"env", {{"name", "Prod"}}}})).value("id", "");
    result_of(ann->call("env.save", Json{{"env",
                                          {{"id", prod},
                                           {"name", "Prod"},
                                           {"protected", true},
                                           {"requireTls", false},
                                           {"aiPolicy", "schema"}}}}));
    dev = result_of(ann->call("env.save", Json{{"env", {{"name", "Dev"}, {"aiPolicy", "full"}}}}))
              .value("id", "");
    ASSERT_FALSE(prod.empty());
    ASSERT_FALSE(dev.empty());
    role = make_role(ann, "Developer", Json{{prod, "write"}, {dev, "write"}});
    confirm_policy(ann);
    invite(ann, *bob_, team.id, role);
    mal_id = invite(ann, *mal_, team.id, role);
    if (HasFatalFailure()) return;

    Computer& bob = *bob_;
    switch_to(bob, team.id);
    result_of(bob->call("sync.now"));
    Json form = connection_form(prod, "orders", "s3cret");
    form["conn"]["host"] = "127.0.0.1";
    form["conn"]["port"] = server.port();
    const Json saved = bob->call("conn.save", form);
    ASSERT_TRUE(saved.contains("result")) << to_text(saved);
    conn = saved["result"].value("id", "");
    ASSERT_FALSE(conn.empty());
    ASSERT_TRUE(listed_in(bob, prod, "connections", conn)) << to_text(bob->call("tree.get"));
  }

  static Json tree_env(Computer& c, const std::string& id) {
    for (const auto& env : result_of(c->call("tree.get")).value("envs", Json::array()))
      if (env.value("id", "") == id) return env;
    return nullptr;
  }

  // Whether the environment's list `list` ("connections", "changed") of
  // `c`'s tree names the object.
  static bool listed_in(Computer& c, const std::string& env, const char* list,
                        const std::string& id) {
    const Json e = tree_env(c, env);
    if (!e.is_object()) return false;
    for (const auto& entry : e.value(list, Json::array()))
      if (entry.value("id", "") == id) return true;
    return false;
  }

  Json cloud_object(const std::string& id) const {
    const Json model = team_peer_model(team.id);
    for (const auto& o : model["workspace"]["objects"])
      if (o.value("id", "") == id) return o;
    return nullptr;
  }

  // What Bob's computer does with the connection once the document puts
  // it in Dev with the parts he sealed in Prod.
  void expect_held_as_changed() {
    Computer& bob = *bob_;
    switch_to(bob, team.id);
    result_of(bob->call("sync.now"));
    ASSERT_EQ(cloud_object(conn).value("envId", ""), dev);
    ASSERT_TRUE(tree_env(bob, dev).is_object()) << to_text(bob->call("tree.get"));

    EXPECT_FALSE(listed_in(bob, dev, "connections", conn)) << to_text(tree_env(bob, dev));
    EXPECT_TRUE(listed_in(bob, dev, "changed", conn)) << to_text(tree_env(bob, dev));
    for (const auto& entry : tree_env(bob, dev).value("changed", Json::array())) {
      if (entry.value("id", "") != conn) continue;
      EXPECT_EQ(entry["sealedIn"], prod);
      EXPECT_FALSE(entry.contains("name")) << "a changed object is shown by id alone";
      EXPECT_FALSE(entry.contains("host"));
    }

    // Neither the person nor the agent reaches the server through it.
    const Json run = bob->call("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}});
    ASSERT_TRUE(run.contains("error")) << to_text(run);
    EXPECT_EQ(run["error"]["code"], "forbidden") << to_text(run);
    const Json test = bob->call("conn.test", Json{{"conn", {{"id", conn}}}});
    EXPECT_TRUE(test.contains("error")) << to_text(test);
    EXPECT_EQ(server.accepted(), 0);

    // Prod keeps its protection, and the move waits for review.
    const Json held = tree_env(bob, prod);
    EXPECT_EQ(held["protected"], true) << to_text(held);
    EXPECT_EQ(held["aiPolicy"], "schema") << to_text(held);
    const Json review = result_of(bob->call("team.policy"));
    ASSERT_EQ(review["state"], "review") << to_text(review);
    bool named = false;
    for (const auto& c : review["safety"])
      named = named || (c.value("objectId", "") == conn && c["setting"] == "envId" &&
                        c["signed"] == prod && c["now"] == dev);
    EXPECT_TRUE(named) << to_text(review);
  }

  CountingServer server;
  Computer* ann_ = nullptr;
  Computer* bob_ = nullptr;
  Computer* mal_ = nullptr;
  Team team;
  std::string prod, dev, role, conn, mal_id;
};

TEST_F(TeamPlaces, AMembersCopyOfAnotherMembersPartsInAnUnprotectedEnvironmentStaysClosed) {
  const Json victim = cloud_object(conn);
  ASSERT_TRUE(victim.is_object());
  const std::string jwt = session_of(kMal.sub);
  const std::string path = "/v1/workspaces/" + team.id + "/objects/" + conn;
  ASSERT_EQ(cloud_request("DELETE",
                          path + "?baseVersion=" + std::to_string(victim.value("version", 0)), jwt)
                .status,
            200);
  const testing::Answer made = cloud_request("PUT", path, jwt,
                                             Json{{"envId", dev},
                                                  {"type", "connection"},
                                                  {"epoch", victim["epoch"]},
                                                  {"sealedRead", victim["sealedRead"]},
                                                  {"sealedWrite", victim["sealedWrite"]},
                                                  {"parentId", nullptr},
                                                  {"baseVersion", 0},
                                                  {"grants", Json::array()}});
  ASSERT_EQ(made.status, 200) << to_text(made.body);
  ASSERT_EQ(cloud_request("PUT", path + "/shares", jwt,
                          Json{{"all", "write"},
                               {"members", Json::object()},
                               {"sealedShares", nullptr},
                               {"baseVersion", made.body.value("version", 0)},
                               {"grants", Json::array()}})
                .status,
            200);
  expect_held_as_changed();
}

TEST_F(TeamPlaces, TheCloudMovingAnObjectWithoutANewSealLeavesItClosed) {
  Json objects = team_peer_model(team.id)["workspace"]["objects"];
  for (auto& o : objects)
    if (o.value("id", "") == conn) o["envId"] = dev;
  maker_site_call("/_peer_team/edit", Json{{"id", team.id}, {"set", {{"objects", objects}}}});
  expect_held_as_changed();

  // Put back where it was sealed, it opens again.
  Computer& bob = *bob_;
  for (auto& o : objects)
    if (o.value("id", "") == conn) o["envId"] = prod;
  maker_site_call("/_peer_team/edit", Json{{"id", team.id}, {"set", {{"objects", objects}}}});
  result_of(bob->call("sync.now"));
  EXPECT_TRUE(listed_in(bob, prod, "connections", conn)) << to_text(tree_env(bob, prod));
  EXPECT_EQ(result_of(bob->call("team.policy"))["state"], "ok");

  // Its owner's own move seals it again in its new place.
  result_of(bob->call("obj.move", Json{{"id", conn}, {"envId", dev}}));
  result_of(bob->call("sync.now"));
  EXPECT_TRUE(listed_in(bob, dev, "connections", conn)) << to_text(tree_env(bob, dev));
  EXPECT_EQ(result_of(bob->call("team.policy"))["state"], "ok");
}

TEST_F(TeamPlaces, AnEnvironmentLeftOutOfTheDocumentIsHeldForReview) {
  Computer& ann = *ann_;
  Computer& bob = *bob_;
  // The Admin's own deletion of an environment is signed as it is made.
  const std::string scratch =
      result_of(ann->call("env.save", Json{{"env", {{"name", "Scratch"}}}})).value("id", "");
  result_of(ann->call("sync.now"));
  result_of(ann->call("env.delete", Json{{"id", scratch}}));
  for (Computer* c : {&ann, &bob}) {
    switch_to(*c, team.id);
    result_of((*c)->call("sync.now"));
    EXPECT_EQ(result_of((*c)->call("team.policy"))["state"], "ok") << c->person.email;
  }
  const Json signed_policy = team_peer_model(team.id)["workspace"]["workspace"]["policy"];

  // The cloud leaves Prod out.
  Json envs = Json::array();
  const Json model = team_peer_model(team.id);
  for (const auto& e : model["workspace"]["envs"])
    if (e.value("id", "") != prod) envs.push_back(e);
  maker_site_call("/_peer_team/edit", Json{{"id", team.id}, {"set", {{"envs", envs}}}});
  for (Computer* c : {&ann, &bob}) {
    result_of((*c)->call("sync.now"));
    const Json review = result_of((*c)->call("team.policy"));
    ASSERT_EQ(review["state"], "review") << c->person.email << ": " << to_text(review);
    Json settings = Json::array();
    for (const auto& s : review["safety"])
      if (s.value("envId", "") == prod && s["now"].is_null()) settings.push_back(s["setting"]);
    EXPECT_EQ(settings, (Json{"protected", "requireTls", "aiPolicy"})) << to_text(review);
  }
  // Nothing was signed on the cloud's behalf.
  EXPECT_EQ(team_peer_model(team.id)["workspace"]["workspace"]["policy"], signed_policy);
}

TEST_F(TeamPlaces, AReadersOwnReadablePartBesideTheOwnersWritePartStaysClosed) {
  Computer& bob = *bob_;
  Computer& mal = *mal_;
  switch_to(bob, team.id);
  result_of(bob->call("conn.share", Json{{"id", conn}, {"members", {{mal_id, "read"}}}}));
  switch_to(mal, team.id);
  result_of(mal->call("sync.now"));
  const Json victim = cloud_object(conn);
  ASSERT_TRUE(victim.is_object());

  // What Mal holds: the connection's read key, in her own store.
  CountingServer elsewhere;
  stop(mal);
  std::string forged;
  {
    Runtime runtime{2, 2};
    auto opened =
        open_core(mal.data(), file_vault_boot(runtime, std::make_shared<testing::NullHost>()));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const std::int64_t epoch = victim.value("epoch", 1);
    const auto key = load_env_key(**opened, team.id, conn, "read", epoch);
    ASSERT_TRUE(key.has_value());
    auto readable = open_object_part(**opened, team.id, conn, "connection", conn, epoch, "read",
                                     victim.value("sealedRead", ""));
    ASSERT_TRUE(readable && readable->is_object());
    (*readable)["port"] = elsewhere.port();
    forged = seal_team_part(*key, team.id, prod, conn, "connection", "read", *readable);
  }
  Json objects = team_peer_model(team.id)["workspace"]["objects"];
  for (auto& o : objects)
    if (o.value("id", "") == conn) o["sealedRead"] = forged;
  maker_site_call("/_peer_team/edit", Json{{"id", team.id}, {"set", {{"objects", objects}}}});

  switch_to(bob, team.id);
  result_of(bob->call("sync.now"));
  const Json run = bob->call("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}});
  EXPECT_TRUE(run.contains("error")) << to_text(run);
  const Json test = bob->call("conn.test", Json{{"conn", {{"id", conn}}}});
  EXPECT_TRUE(test.contains("error")) << to_text(test);
  EXPECT_EQ(elsewhere.accepted(), 0);
  EXPECT_EQ(server.accepted(), 0);

  // With his own readable part back beside it, it opens again.
  for (auto& o : objects)
    if (o.value("id", "") == conn) o["sealedRead"] = victim["sealedRead"];
  maker_site_call("/_peer_team/edit", Json{{"id", team.id}, {"set", {{"objects", objects}}}});
  result_of(bob->call("sync.now"));
  EXPECT_TRUE(listed_in(bob, prod, "connections", conn)) << to_text(tree_env(bob, prod));
}

}  // namespace
}  // namespace rz
