// Computers as windowless hosts that start from empty data folders and do
// everything through the program's own calls: each signs in through
// `account.signIn` (the browser's step is an opener on PATH that follows
// the maker-site peer's sign-in page), makes or joins a team through the
// team methods, and pairs its keys the way a person does, by reading the
// code one computer shows and typing it on the other.
//
// The test only shapes the world outside: which person the site's sign-in
// page signs in, which addresses the site knows, and what the peer does
// when told to fail. The addresses reach each host through its own
// environment, never the test process's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "desktop/tests/host_process.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz::testing {

// One person at the site: the account token the site hands out, and who it
// says they are.
struct Person {
  std::string sub, name, email;
};

struct Computer {
  Person person;
  TempDir dir, bin;
  std::vector<std::string> extra_env;
  std::unique_ptr<HostProcess> host;

  fs::path data() const { return dir.path() / "data"; }
  HostProcess& operator*() { return *host; }
  HostProcess* operator->() { return host.get(); }
};

class FreshHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
    maker_site_call("/_peer/reset", Json::object());
  }
  void TearDown() override {
    for (Computer* c : computers_) stop(*c);
  }

  // A computer of `p`, started on an empty folder and not signed in yet.
  Computer& computer(const Person& p) { return computer_on(p, std::nullopt); }
  // A computer of `p` started on a copy of the data folder `folder` (one an
  // earlier version of the program left).
  Computer& computer_on(const Person& p, const std::optional<fs::path>& folder) {
    owned_.push_back(std::make_unique<Computer>());
    Computer& c = *owned_.back();
    c.person = p;
    computers_.push_back(&c);
    if (folder) {
      fs::create_directories(c.data());
      fs::copy(*folder, c.data(), fs::copy_options::recursive);
      // A checkout keeps no file modes but the executable bit: give the
      // files back the owner-only mode the program left them with.
      for (const auto& f : fs::recursive_directory_iterator(c.data()))
        if (f.is_regular_file())
          fs::permissions(f.path(), fs::perms::owner_read | fs::perms::owner_write);
    }
    start(c);
    return c;
  }

  std::vector<std::string> env_of(const Computer& c) const {
    std::vector<std::string> env{"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SITE=" + maker_site().base(),
                                 "ROZUZOVER_CLOUD=" + maker_site().base(), browser_on_path(c.bin)};
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    return env;
  }
  void start(Computer& c) {
    if (!c.host) c.host = std::make_unique<HostProcess>(headless_args(c.data()), env_of(c));
  }
  void stop(Computer& c) {
    if (!c.host) return;
    c.host->close_input();
    EXPECT_EQ(c.host->wait_exit(), 0) << c.host->error_text();
    c.host.reset();
  }
  void restart(Computer& c) {
    stop(c);
    start(c);
  }

  // The site's sign-in page signs in `c`'s person; the host signs in.
  static Json sign_in(Computer& c) {
    const Person& p = c.person;
    maker_site_call("/_peer_team/user", Json{{"sub", p.sub}, {"email", p.email}});
    maker_site_call("/_peer/signin", Json{{"mode", "normal"},
                                          {"token", "acct-" + p.sub},
                                          {"sub", p.sub},
                                          {"user", {{"name", p.name}, {"email", p.email}}}});
    Json state = result_of(c->call("account.signIn"));
    EXPECT_EQ(state["signedIn"], true) << to_text(state);
    return state;
  }

  struct Team {
    std::string id, recovery_code;
  };
  // `admin` makes a team workspace and confirms its first role policy.
  static Team create_team(Computer& admin, const std::string& name) {
    Json created = result_of(admin->call("ws.createTeam", Json{{"name", name}}));
    Team t;
    t.id = created["workspace"].value("id", "");
    t.recovery_code = created.value("recoveryCode", "");
    EXPECT_FALSE(t.id.empty()) << to_text(created);
    confirm_policy(admin);
    return t;
  }
  static void confirm_policy(Computer& admin) {
    Json review = result_of(admin->call("team.policy"));
    if (review["state"] == "review")
      result_of(admin->call("team.policyConfirm", Json{{"digest", review["digest"]}}));
  }

  static Json switch_to(Computer& c, const std::string& ws) {
    result_of(c->call("ws.list"));
    return result_of(c->call("ws.switch", Json{{"id", ws}}));
  }

  // A new role of the team with `access` ({environment id: "read" or
  // "write"}); answers its id.
  static std::string make_role(Computer& admin, const std::string& name,
                               Json access = Json::object()) {
    Json made = result_of(
        admin->call("team.roles.save", Json{{"role", {{"name", name}, {"access", access}}}}));
    EXPECT_TRUE(made.contains("id")) << to_text(made);
    return made.value("id", "");
  }

  // `admin` invites `member`'s person into `ws` with `role`; the member's
  // computer accepts, and the Admin types the code the member's computer
  // shows. Answers the member id.
  static std::string invite(Computer& admin, Computer& member, const std::string& ws,
                            const std::string& role) {
    switch_to(admin, ws);
    Json invited = result_of(
        admin->call("team.invite", Json{{"email", member.person.email}, {"roleId", role}}));
    const std::string member_id = invited.value("id", "");
    EXPECT_FALSE(member_id.empty()) << to_text(invited);
    std::string invite_id;
    for (const auto& i : result_of(member->call("team.invites")))
      if (i.value("workspaceId", "") == ws && i.value("kind", "") != "device")
        invite_id = i.value("id", "");
    EXPECT_FALSE(invite_id.empty()) << "no invitation to " << ws;
    Json accepted = result_of(member->call("team.acceptInvite", Json{{"inviteId", invite_id}}));
    // The Admin's member list advances the pairing: it reveals the Admin
    // computer's nonce, after which the member's computer shows the code.
    const std::string code = wait_code(member, invite_id, accepted,
                                       [&admin] { result_of(admin->call("team.members")); });
    result_of(admin->call("team.confirmPairing", Json{{"memberId", member_id}, {"code", code}}));
    // The member's computer takes its keys at its next sync.
    switch_to(member, ws);
    result_of(member->call("sync.now"));
    return member_id;
  }

  // The pairing code `c` shows for the invitation or pairing `id`.
  // `approver` runs before each look: what the approving computer does
  // that moves the pairing on.
  static std::string wait_code(Computer& c, const std::string& id, Json seen,
                               const std::function<void()>& approver) {
    for (int round = 0; round < 40; ++round) {
      if (seen.is_object() && seen.value("id", "") == id && seen["pairingCode"].is_string())
        return seen["pairingCode"].get<std::string>();
      seen = Json();
      approver();
      for (const auto& i : result_of(c->call("team.invites")))
        if (i.value("id", "") == id) seen = i;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "no pairing code for " << id << " on " << c.person.email;
    return "";
  }

  // A further computer of a member that already holds `ws`'s keys pairs:
  // `newcomer` (signed in with the same account) opens its pairing at its
  // sync, `holder` lists it and types the code `newcomer` shows.
  static void pair_own_computer(Computer& holder, Computer& newcomer, const std::string& ws) {
    switch_to(newcomer, ws);
    (void)newcomer->call("sync.now");
    switch_to(holder, ws);
    std::string pairing;
    std::string code;
    for (int round = 0; round < 40 && code.empty(); ++round) {
      for (const auto& p : result_of(holder->call("team.devicePairings"))) {
        if (!p.value("codeReady", false)) continue;
        pairing = p.value("id", "");
      }
      // The newcomer answers the commitment at its listing and shows the
      // code once the holder revealed its nonce.
      for (const auto& i : result_of(newcomer->call("team.invites")))
        if (i.value("workspaceId", "") == ws && i.value("kind", "") == "device" &&
            i["pairingCode"].is_string() && !pairing.empty() && i.value("id", "") == pairing)
          code = i["pairingCode"].get<std::string>();
      if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_FALSE(code.empty()) << "the pairing of " << newcomer.person.email << "'s computer";
    result_of(holder->call("team.confirmDevice", Json{{"pairingId", pairing}, {"code", code}}));
    result_of(newcomer->call("sync.now"));
  }

  // A PostgreSQL connection form with secrets that need the keys to open.
  static Json connection_form(const std::string& env_id, const std::string& name,
                              const std::string& password) {
    return Json{{"conn",
                 {{"envId", env_id},
                  {"name", name},
                  {"kind", "postgres"},
                  {"host", "db.internal"},
                  {"port", 5432},
                  {"database", "orders"},
                  {"readUser", "app"},
                  {"writeUser", "admin"}}},
                {"secrets", {{"readPassword", password}, {"writePassword", password + "-w"}}}};
  }

  // The connection entries of the host's tree.
  static std::vector<Json> connections(Computer& c) {
    std::vector<Json> out;
    const Json tree = result_of(c->call("tree.get"));
    for (const auto& env : tree.value("envs", Json::array()))
      for (const auto& conn : env.value("connections", Json::array())) out.push_back(conn);
    return out;
  }

 private:
  std::vector<std::unique_ptr<Computer>> owned_;
  std::vector<Computer*> computers_;
};

}  // namespace rz::testing
