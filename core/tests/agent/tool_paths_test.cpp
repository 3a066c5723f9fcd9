// The command-line tool's files: the search path, the names its profiles
// get, the profile file's replacement (atomic, mode 0600, never over a file
// that could not be read), the link in ~/.local/bin and the MCP address
// a profile names.
#include "core/agent/tool_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/agent/cli_setup.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/workspace_record.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SearchPath, EmptyEntriesAndRepeatsDropped) {
  struct Case {
    std::optional<std::string_view> path;
    std::string_view want;
  };
  const Case cases[] = {
      {"/a::/b:/a", "/a:/b"},
      {":/usr/bin:/usr/bin/:/usr/bin:", "/usr/bin:/usr/bin/"},  // exact text counts
      {"", ""},
      {std::nullopt, ""},
      {"/ok:/bad\xff", ""},  // not UTF-8: no entries at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? std::string(*c.path) : "(unset)");
    EXPECT_EQ(compute_search_path(c.path), c.want);
  }
  EXPECT_EQ(search_path_entries("/a:/b"), (std::vector<std::string>{"/a", "/b"}));
}

TEST(ProfileNames, BaseNameFromTheDisplayName) {
  struct Case {
    std::string_view display;
    bool personal;
    std::string_view want;
  };
  const Case cases[] = {
      {"Acme Data Team", false, "acme-data-team"},
      {"  --Ops!!  ", false, "ops"},
      {"Sales & Ops", false, "sales-ops"},
      {"!!! ???", false, "team"},
      {"", false, "team"},
      {"数据 团队", false, "数据-团队"},
      {"ÄRZTE Über", false, "ärzte-über"},
      {"Team٣ Δ", false, "team٣-δ"},  // digits and letters of any script
      {"Acme Data Team", true, "personal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.display));
    EXPECT_EQ(profile_base_name(c.display, c.personal), c.want);
  }
}

TEST(ProfileNames, SpaceNameKeepsItsOwnAndAvoidsOthers) {
  const Json profiles = Json::parse(R"({
    "acme-data-team": {"workspaceId": "w1"},
    "acme-data-team-2": {"workspaceId": "w2"},
    "personal": {"workspaceId": "personal:copied-from-elsewhere"},
    "old-name": {"workspaceId": "w9"},
    "orphan": {"name": "no id"},
    "odd": {"workspaceId": 7}
  })");
  struct Case {
    std::string_view ws;
    std::string_view base;
    std::string_view want;
  };
  const Case cases[] = {
      {"w1", "acme-data-team", "acme-data-team"},
      {"w3", "acme-data-team", "acme-data-team-3"},
      {"w9", "renamed", "old-name"},  // a renamed workspace keeps its key
      {"personal", "personal", "personal-2"},
      {"w4", "orphan", "orphan-2"},  // no workspaceId: somebody else's
      {"7", "odd", "odd-2"},         // not text: somebody else's
      {"w5", "fresh", "fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ws));
    EXPECT_EQ(profile_space_name(profiles, c.ws, c.base), c.want);
  }
  EXPECT_EQ(profile_space_name(Json::array(), "w1", "x"), "x");
}

class McpAddressOf : public ::rz::testing::CoreFixture {};

TEST_F(McpAddressOf, PersonalOrTeamAtThePortOfThePreferences) {
  change_prefs([](Prefs& p) { p.mcp_port = 9123; });
  Workspace personal;
  Workspace team;
  team.id = "ws-1";
  team.team = true;
  EXPECT_EQ(mcp_address(*core, personal), "http://127.0.0.1:9123/mcp/personal");
  EXPECT_EQ(mcp_address(*core, team), "http://127.0.0.1:9123/mcp/t/ws-1");
  team.team_id = "team-7";
  EXPECT_EQ(mcp_address(*core, team), "http://127.0.0.1:9123/mcp/t/team-7");
}

TEST(ProfileFile, ReadForUpdate) {
  TempDir dir;
  const fs::path file = dir.path() / "rozuzover" / "tlm.json";
  // Missing, not JSON, not an object: start again from an empty object.
  EXPECT_EQ(read_profile_for_update(file).value(), Json::object());
  for (const char* text : {"{\"profiles\": ", "[1, 2]", "\"text\""}) {
    put(file, text);
    EXPECT_EQ(read_profile_for_update(file).value(), Json::object()) << text;
  }
  put(file, R"({"editor": "vi", "profiles": {}})");
  EXPECT_EQ(read_profile_for_update(file).value()["editor"], "vi");

  // A file that is there but cannot be read may hold other workspaces'
  // profiles: refused, never read as empty.
  fs::remove(file);
  fs::create_directories(file);
  auto refused = read_profile_for_update(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "internal");
  EXPECT_NE(refused.error().message.find(file.string()), std::string::npos)
      << refused.error().message;
}

TEST(ProfileFile, ReplacedWholeWithModeSixHundred) {
  TempDir dir;
  const fs::path file = dir.path() / "config" / "rozuzover" / "tlm.json";
  put(file, "old");
  ::chmod(file.c_str(), 0644);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  const Json profile = Json::parse(R"({"editor": "vi", "profiles": {"p": {"token": "t"}}})");
  ASSERT_TRUE(write_profile_file(file, profile).has_value());
  EXPECT_EQ(slurp(file), profile.dump(2) + "\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // A new file renamed into place, not the old one rewritten: a reader sees
  // the old content or the new, never a part.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // Missing folders are made.
  const fs::path fresh = dir.path() / "a" / "b" / "tlm.json";
  ASSERT_TRUE(write_profile_file(fresh, profile).has_value());
  EXPECT_EQ(parse_json(slurp(fresh)).value(), profile);
}

TEST(ProfileFile, FailedReplaceLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder where the file should be: the rename cannot replace it.
  const fs::path file = dir.path() / "tlm.json";
  fs::create_directories(file / "inside");
  auto r = write_profile_file(file, Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "internal");
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A file where its folder should be.
  put(dir.path() / "plain", "x");
  EXPECT_FALSE(write_profile_file(dir.path() / "plain" / "tlm.json", Json::object()).has_value());
  EXPECT_EQ(slurp(dir.path() / "plain"), "x");
}

TEST(ProfileFile, ALinkedProfileStaysLinked) {
  TempDir dir;
  const fs::path real = dir.path() / "dotfiles" / "tlm.json";
  const fs::path file = dir.path() / "rozuzover" / "tlm.json";
  put(real, "{}");
  fs::create_directories(file.parent_path());
  fs::create_symlink(real, file);
  ASSERT_TRUE(write_profile_file(file, Json{{"space", "x"}}).has_value());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(parse_json(slurp(real)).value()["space"], "x");
}

class TlmLink : public ::testing::Test {
 protected:
  void SetUp() override {
    put(tool, "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    put(other, "#!/bin/sh\n");
    fs::create_directories(bin);
  }
  TempDir dir;
  fs::path tool = dir.path() / "build" / "tlm";
  fs::path other = dir.path() / "elsewhere" / "tlm";
  fs::path bin = dir.path() / "home" / ".local" / "bin";
  fs::path link = bin / "tlm";
};

TEST_F(TlmLink, InstallMakesOrReplacesOnlyLinks) {
  // Nothing there, then the same again: one link, left as it is.
  ASSERT_TRUE(install_tlm_link(tool, link).has_value());
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::canonical(tool));
  struct stat first {};
  ::lstat(link.c_str(), &first);
  ASSERT_TRUE(install_tlm_link(tool, link).has_value());
  struct stat second {};
  ::lstat(link.c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino);

  // Links of earlier installations, to another tool or to nothing.
  for (const fs::path& old : {other, dir.path() / "gone" / "tlm"}) {
    fs::remove(link);
    fs::create_symlink(old, link);
    ASSERT_TRUE(install_tlm_link(tool, link).has_value());
    EXPECT_EQ(fs::read_symlink(link), fs::canonical(tool));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);

  // Somebody's own program of that name, or a folder: refused, untouched.
  fs::remove(link);
  put(link, "mine");
  auto refused = install_tlm_link(tool, link);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "bad_request");
  EXPECT_EQ(slurp(link), "mine");
  fs::remove(link);
  fs::create_directories(link);
  EXPECT_FALSE(install_tlm_link(tool, link).has_value());
  EXPECT_TRUE(fs::is_directory(link));
}

TEST_F(TlmLink, RemoveTakesOnlyLinksToTheTool) {
  const fs::path on_path = dir.path() / "on-path";
  fs::create_directories(on_path);
  fs::create_symlink(tool, on_path / "tlm");
  fs::create_symlink(tool, link);
  const std::string search = (dir.path() / "nothing").string() + ":" + on_path.string();
  remove_tlm_links(search, tool, link);
  EXPECT_FALSE(fs::exists(fs::symlink_status(on_path / "tlm")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // The tool itself on the search path, a copy, a link to another tool.
  fs::copy_file(tool, link);
  fs::create_symlink(other, on_path / "tlm");
  remove_tlm_links(tool.parent_path().string() + ":" + on_path.string(), tool, link);
  EXPECT_TRUE(fs::is_regular_file(tool));
  EXPECT_TRUE(fs::is_regular_file(link));
  EXPECT_TRUE(fs::is_symlink(on_path / "tlm"));
}

}  // namespace
}  // namespace rz
