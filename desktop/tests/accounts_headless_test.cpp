// Claude Code accounts through the windowless host: an account is added,
// read through the real program in its own folder (by the sign-in refresh and by accounts.status),
// signed out and removed with its folder, with HOME pointing at a fresh folder.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/tests/support.h"
#include "desktop/tests/host_process.h"

namespace rz {
namespace {

using agent::testing::claude_bin;
using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::result_of;
using rz::testing::TempDir;

TEST(HeadlessAccounts, AddReadSignOutAndRemove) {
  RZ_NEED_CLAUDE();
  TempDir dir, home{"rz-home"};
  HostProcess host(headless_args(dir.path()), {"HOME=" + home.path().string()});
  host.call("app.locale", Json{{"lang", "en"}});
  result_of(host.call("prefs.set", Json{{"patch", {{"claudePath", claude_bin()}}}}));
  Json usual = result_of(host.call("claude.refresh"));
  EXPECT_EQ(usual["installed"], true) << to_text(usual);
  EXPECT_EQ(usual["loggedIn"], false);

  Json added = result_of(host.call("accounts.add", Json{{"label", "Work"}}));
  const std::string id = added["id"];
  const std::filesystem::path folder = home.path() / ".claude-work";
  EXPECT_EQ(added["configDir"], folder.string());
  std::ofstream(folder / ".claude.json") << R"({"primaryApiKey":"sk-ant-test-1"})";

  // The sign-in refresh reads every account folder, not only the usual one.
  result_of(host.call("claude.refresh"));
  Json list = result_of(host.call("accounts.list"));
  ASSERT_EQ(list["spaces"].size(), 1u);
  EXPECT_EQ(list["spaces"][0]["accounts"][1]["loggedIn"], true) << to_text(list);

  Json status = result_of(host.call("accounts.status", Json{{"account", id}}));
  EXPECT_EQ(status["loggedIn"], true) << to_text(status);
  list = result_of(host.call("accounts.list"));
  ASSERT_EQ(list["spaces"].size(), 1u);
  EXPECT_EQ(list["spaces"][0]["accounts"][1]["loggedIn"], true);

  EXPECT_EQ(result_of(host.call("accounts.signOut", Json{{"account", id}}))["loggedIn"], false);
  Json removed =
      result_of(host.call("accounts.remove", Json{{"account", id}, {"deleteFolder", true}}));
  EXPECT_EQ(removed["folderDeleted"], true);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(result_of(host.call("accounts.list"))["spaces"][0]["accounts"].size(), 1u);
}

}  // namespace
}  // namespace rz
