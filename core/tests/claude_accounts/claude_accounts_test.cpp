// Claude Code accounts: the accounts file's reading rules, folder names,
// labels and e-mail domains as tables; the guarded folder deletion; and the
// account methods end to end over a live core with a temporary HOME and
// the real Claude Code program (CLAUDE_CONFIG_DIR per account folder),
// with a scripted stand-in only for the interactive sign-in terminal.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "agent/tests/support.h"
#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/accounts_file.h"
#include "core/claude_accounts/custom_model_rows.h"
#include "core/runtime/kv.h"
#include "core/tests/core_fixture.h"
#include "core/workspace/scope.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

using agent::testing::claude_bin;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// HOME points at a fresh folder for the test's life.
class TempHome {
 public:
  TempHome() {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_{"rz-home"};
  std::optional<std::string> saved_;
};

TEST(AccountsFile, ReadingRefusesWhatItCouldNotRewriteSafely) {
  struct Case {
    const char* text;  // nullptr: no file
    bool readable;
  } cases[] = {
      {nullptr, true},
      {R"({"version":7})", true},
      {R"({"teams":{"t":5,"u":{"accounts":null}}})", true},
      {R"({"personal":{"accounts":[]},"teams":null})", true},
      {"[1,2]", false},
      {R"({"teams":[]})", false},
      {R"({"personal":3})", false},
      {R"({"personal":{"accounts":{}}})", false},
      {R"({"teams":{"t":{"accounts":"x"}}})", false},
      {"not json", false},
      {"{\"teams\":{},\"x\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.text) write(claude_accounts_path(home.path()), c.text);
    auto doc = read_claude_accounts(home.path());
    EXPECT_EQ(doc.has_value(), c.readable) << (c.text ? c.text : "(none)");
    if (doc) {
      EXPECT_TRUE((*doc)["teams"].is_object()) << (c.text ? c.text : "(none)");
    }
  }
  TempHome home;
  fs::create_directories(claude_accounts_path(home.path()));  // a folder in its place
  EXPECT_FALSE(read_claude_accounts(home.path()));
}

// The registry read again after another program changed it: replaced by a
// new file of the same size, written over in place, saved by this app, or
// removed.
TEST(AccountsFile, EveryReadSeesTheFileAsItIsNow) {
  TempHome home;
  const fs::path file = claude_accounts_path(home.path());
  const auto version = [&]() -> Json {
    auto doc = read_claude_accounts(home.path());
    return doc ? (*doc)["version"] : Json("unreadable");
  };
  write(file, R"({"version":1})");
  EXPECT_EQ(version(), 1);
  EXPECT_EQ(version(), 1);
  const fs::path other = file.string() + ".new";
  write(other, R"({"version":2})");
  fs::rename(other, file);
  EXPECT_EQ(version(), 2);
  write(file, R"({"version":345})");
  EXPECT_EQ(version(), 345);
  write(file, R"({"version":[})");
  EXPECT_EQ(version(), "unreadable");
  ASSERT_TRUE(claude_accounts_save(home.path(), Json{{"version", 6}}));
  EXPECT_EQ(version(), 6);
  fs::remove(file);
  EXPECT_EQ(version(), 1);  // no file: the default registry
}

TEST(AccountsFile, SavingKeepsUnknownKeysAndLeavesNoTemporaryFile) {
  TempHome home;
  write(claude_accounts_path(home.path()), R"({"version":7,"extra":{"k":1}})");
  auto doc = read_claude_accounts(home.path());
  ASSERT_TRUE(doc);
  ASSERT_TRUE(claude_accounts_save(home.path(), *doc));
  EXPECT_EQ(slurp(claude_accounts_path(home.path())),
            "{\n  \"version\": 7,\n  \"extra\": {\n    \"k\": 1\n  },\n  \"teams\": {}\n}\n");
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(claude_accounts_path(home.path()).parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(AccountsFile, AccountEntriesOfAScope) {
  const Json doc = parse_json(R"({"personal":{"accounts":[
      {"id":"a","label":"  Work  ","configDir":"/h/.claude-work"},
      {"id":"a","label":"dup","configDir":"/h/.claude-dup"},
      {"id":"b","configDir":"accounts\\b"},
      {"id":"c","label":"   ","configDir":"C:\\Users\\x\\.claude-c"},
      {"id":"","configDir":"/h/e"},
      {"id":"d","label":5,"configDir":"/h/d"},
      7]}})")
                       .value();
  auto got = scope_file_accounts(doc, std::nullopt);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].label, "Work");
  EXPECT_EQ(got[0].config_dir, "/h/.claude-work");
  EXPECT_EQ(got[1].id, "c");
  EXPECT_EQ(got[1].label, "c");
  EXPECT_EQ(got[2].label, "d");
  EXPECT_TRUE(scope_file_accounts(doc, std::string("t")).empty());
}

TEST(AccountsFile, FolderSlugs) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Acme  Data!", "acme-data"},
      {"Ünïcode Team", "n-code-team"},
      {"数据团队", "team"},
      {"--Lead-", "lead"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // the Kelvin sign lowercases to k
      {std::string(30, 'a') + " " + std::string(30, 'b'),
       std::string(30, 'a') + "-" + std::string(9, 'b')},
      {std::string(39, 'a') + " b", std::string(39, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_slug(c.text, "team"), c.want) << c.text;
}

TEST(AccountsFile, FolderNamesSkipWhatIsRecordedAndWhatIsOnDisk) {
  TempHome home;
  const fs::path h = home.path();
  std::vector<fs::path> taken{h / ".claude-acme", h / ".claude-acme-2"};
  EXPECT_EQ(unique_config_dir(h, "acme", taken), h / ".claude-acme-3");
  fs::create_directories(h / ".claude-solo");
  EXPECT_EQ(unique_config_dir(h, "solo", {}), h / ".claude-solo");
  EXPECT_EQ(free_account_folder(h, "solo", {}), h / ".claude-solo-2");
  fs::create_symlink(h / "nowhere", h / ".claude-solo-2");  // dangling still counts
  EXPECT_EQ(free_account_folder(h, "solo", {}), h / ".claude-solo-3");
}

TEST(AccountsFile, Labels) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {"  Work\t   Laptop ", "Work Laptop"},
      {"a\xC2\xA0\xE2\x80\xA8"
       "b",
       "a b"},  // no-break space, line separator
      {"   ", std::nullopt},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_account_label(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  std::string zh80;
  for (int i = 0; i < 80; ++i) zh80 += "字";
  EXPECT_TRUE(normalize_account_label(zh80));
  EXPECT_FALSE(normalize_account_label(zh80 + "字"));
}

TEST(AccountsFile, DomainMatching) {
  const std::vector<std::string> expected{"@Acme.COM", "data.io"};
  struct Case {
    std::optional<std::string> email;
    bool mismatch;
  } cases[] = {
      {"x@acme.com", false},    {"x@ACME.com", false},   {"x@eu.data.io", false},
      {"x@  acme.com ", false}, {"x@notacme.com", true}, {"x@acme.com.evil", true},
      {"x@other.org", true},    {"no-at-sign", false},   {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(email_domain_mismatch(c.email, expected), c.mismatch) << c.email.value_or("(none)");
  EXPECT_FALSE(email_domain_mismatch(std::string("x@other.org"), {}));
}

TEST(AccountsFile, FolderDeletionOnlyTakesOurOwnRealFolders) {
  TempHome home;
  const fs::path h = home.path();
  testing::TempDir outside{"rz-outside"};
  fs::create_directories(outside.path() / ".claude-x");
  write(outside.path() / "keep.txt", "x");
  fs::create_symlink(outside.path(), h / ".claude-link");
  fs::create_directories(h / "sub" / ".claude-deep");
  fs::create_directories(h / "plain");
  fs::create_directories(h / ".claude-");

  EXPECT_FALSE(delete_account_folder(h, h / ".claude-link"));
  EXPECT_FALSE(delete_account_folder(h, outside.path() / ".claude-x"));
  EXPECT_FALSE(delete_account_folder(
      h, h / "sub" / ".." / ".." / fs::path(outside.path()).filename() / ".claude-x"));
  EXPECT_FALSE(delete_account_folder(h, h / "sub" / ".claude-deep"));
  EXPECT_FALSE(delete_account_folder(h, h / "plain"));
  EXPECT_FALSE(delete_account_folder(h, h / ".claude-"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / ".claude-x"));

  // A real one goes, with a link inside it removed but not followed.
  fs::create_directories(h / ".claude-mine");
  fs::create_symlink(outside.path(), h / ".claude-mine" / "out");
  EXPECT_TRUE(delete_account_folder(h, h / "sub" / ".." / ".claude-mine"));
  EXPECT_FALSE(fs::exists(h / ".claude-mine"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
}

TEST(AccountsFile, UsualItemsAreLinkedIntoANewFolderOnly) {
  TempHome home;
  const fs::path usual = usual_claude_dir(home.path());
  write(usual / "CLAUDE.md", "rules");
  fs::create_directories(usual / "skills");
  fs::create_directories(usual / "agents");
  const fs::path dir = home.path() / ".claude-new";
  prepare_account_config_dir(dir);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((usual / "CLAUDE.md").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir / "CLAUDE.md").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // one file
  EXPECT_TRUE(fs::is_symlink(dir / "skills"));
  EXPECT_EQ(fs::read_symlink(dir / "agents"), usual / "agents");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "plugins")));
  fs::create_directories(usual / "commands");
  prepare_account_config_dir(dir);  // exists: nothing more is linked
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "commands")));
}

// ---- the methods over a live core ----

class AccountMethods : public testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    set_ui_lang(Lang::en);
  }
  void use_real_program() {
    RZ_NEED_CLAUDE();
    change_prefs([](Prefs& p) { p.claude_path = claude_bin(); });
  }
  Json add(const std::string& label) {
    auto r = call("accounts.add", Json{{"label", label}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  Json personal_accounts() {
    auto list = call("accounts.list");
    EXPECT_TRUE(list) << list.error();
    return list ? (*list)["spaces"][0]["accounts"] : Json();
  }
  TempHome home;
};

TEST_F(AccountMethods, AddRenameAndListKeepTheFileAndTheFolder) {
  auto none = call("accounts.add", Json{{"label", "  "}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Give the account a name");

  Json a = add("  Work   Laptop ");
  EXPECT_EQ(a["label"], "Work Laptop");
  EXPECT_EQ(a["kind"], "added");
  EXPECT_EQ(a["loggedIn"], false);
  EXPECT_EQ(a["configDir"], (home.path() / ".claude-work-laptop").string());
  EXPECT_EQ(a["folder"], "~/.claude-work-laptop");
  EXPECT_TRUE(a["checkedAt"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(fs::is_directory(home.path() / ".claude-work-laptop"));
  Json b = add("工作");
  EXPECT_EQ(b["configDir"], (home.path() / ".claude-account").string());

  Json doc = parse_json(slurp(claude_accounts_path(home.path()))).value();
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["personal"]["accounts"].size(), 2u);
  EXPECT_EQ(doc["personal"]["accounts"][0].dump(),
            Json({{"id", a["id"].get<std::string>().substr(5)},
                  {"label", "Work Laptop"},
                  {"configDir", a["configDir"]}})
                .dump());

  auto renamed = call("accounts.rename", Json{{"account", a["id"]}, {"label", "Home"}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["label"], "Home");
  auto usual = call("accounts.rename", Json{{"account", "claude"}, {"label", "x"}});
  ASSERT_FALSE(usual);
  EXPECT_EQ(usual.error().message, "This account's name can't be changed");

  Json listed = personal_accounts();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "claude");
  EXPECT_EQ(listed[1]["label"], "Home");

  // A file this program cannot read is refused, named, and left alone.
  write(claude_accounts_path(home.path()), "[]");
  auto refused = call("accounts.add", Json{{"label", "More"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Couldn't record it in ~/.rivazeru/claude-accounts.json: " +
                                         claude_accounts_path(home.path()).string() +
                                         " isn't a registry this app can read");
  EXPECT_EQ(slurp(claude_accounts_path(home.path())), "[]");
  EXPECT_EQ(personal_accounts().size(), 1u);
}

// The state comes from the real program run in each account's folder: a
// key the program keeps itself is signed out; one that the folder's own
// settings carry survives `auth logout`, and that is never taken for a
// sign-out nor let the account be forgotten.
TEST_F(AccountMethods, StatusSignOutAndRemovalThroughTheProgram) {
  use_real_program();
  Json kept = add("Kept");
  Json sticky = add("Sticky");
  const fs::path kept_dir = kept["configDir"].get<std::string>();
  const fs::path sticky_dir = sticky["configDir"].get<std::string>();
  write(kept_dir / ".claude.json", R"({"primaryApiKey":"sk-ant-test-1"})");
  write(sticky_dir / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-test"}})");

  for (const Json* a : {&kept, &sticky}) {
    auto st = call("accounts.status", Json{{"account", (*a)["id"]}});
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ((*st)["loggedIn"], true) << st->dump();
  }
  EXPECT_EQ(personal_accounts()[1]["loggedIn"], true);

  auto out = call("accounts.signOut", Json{{"account", kept["id"]}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["loggedIn"], false);

  auto stuck = call("accounts.signOut", Json{{"account", sticky["id"]}});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().code, "sign_out_failed");
  EXPECT_EQ((*stuck.error().data)["loggedIn"], true);

  auto not_removed =
      call("accounts.remove", Json{{"account", sticky["id"]}, {"deleteFolder", true}});
  ASSERT_FALSE(not_removed);
  EXPECT_EQ(not_removed.error().code, "sign_out_failed");
  EXPECT_TRUE(fs::is_directory(sticky_dir));
  EXPECT_EQ(personal_accounts().size(), 3u);

  auto removed = call("accounts.remove", Json{{"account", kept["id"]}, {"deleteFolder", true}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(
      removed->dump(),
      Json({{"removed", kept["id"]}, {"folderDeleted", true}, {"configDir", kept_dir.string()}})
          .dump());
  EXPECT_FALSE(fs::exists(kept_dir));
  EXPECT_FALSE(kv_get<Json>(*core->store, claude_login_key(kept_dir)));
  EXPECT_EQ(personal_accounts().size(), 2u);

  auto usual = call("accounts.remove", Json{{"account", "claude"}});
  ASSERT_FALSE(usual);
  EXPECT_EQ(usual.error().message,
            "Your usual login can't be removed — sign out of it in Claude Code");
}

// A folder recorded by hand outside the home folder, or replaced by a link,
// loses its record but is never deleted.
TEST_F(AccountMethods, RemovalKeepsFoldersItDoesNotOwn) {
  use_real_program();
  testing::TempDir outside{"rz-outside"};
  const fs::path far = outside.path() / ".claude-far";
  fs::create_directories(far);
  write(far / "keep", "x");
  fs::create_directories(outside.path() / ".claude-target");
  fs::create_symlink(outside.path() / ".claude-target", home.path() / ".claude-linked");
  write(claude_accounts_path(home.path()),
        Json({{"personal",
               {{"accounts",
                 Json::array({{{"id", "far00001"}, {"configDir", far.string()}},
                              {{"id", "lnk00001"},
                               {"configDir", (home.path() / ".claude-linked").string()}}})}}}})
            .dump());
  for (const char* id : {"acct:far00001", "acct:lnk00001"}) {
    auto r = call("accounts.remove", Json{{"account", id}, {"deleteFolder", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["folderDeleted"], false) << id;
  }
  EXPECT_TRUE(fs::exists(far / "keep"));
  EXPECT_TRUE(fs::is_directory(outside.path() / ".claude-target"));
  EXPECT_EQ(personal_accounts().size(), 1u);
}

// The terminal gets the program and its arguments as separate arguments and
// the folder only in its environment, whatever characters the recorded
// folder holds; without a terminal the person gets the quoted line.
TEST_F(AccountMethods, SignInOpensTheConsoleWithoutAShell) {
  use_real_program();
  testing::TempDir bin{"rz-term"};
  const fs::path log = bin.path() / "log";
  write(bin.path() / "x-terminal-emulator",
        "#!/bin/sh\n{ printf '%s\\n' \"$@\"; printf 'DIR=%s\\n' \"$CLAUDE_CONFIG_DIR\"; } > '" +
            log.string() + ".tmp'\nmv '" + log.string() + ".tmp' '" + log.string() + "'\n");
  fs::permissions(bin.path() / "x-terminal-emulator", fs::perms::owner_all);
  const std::string odd = (home.path() / ".claude-a'; touch pwned; '$(id)").string();
  write(
      claude_accounts_path(home.path()),
      Json({{"personal", {{"accounts", Json::array({{{"id", "odd00001"}, {"configDir", odd}}})}}}})
          .dump());
  const char* old_path = std::getenv("PATH");
  std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
  ::setenv("DISPLAY", ":99", 1);
  auto r = call("accounts.signIn", Json{{"account", "acct:odd00001"}});
  rz::testing::eventually([&] { return fs::exists(log); }, std::chrono::milliseconds(4000),
                          std::chrono::milliseconds(20));
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["command"], "CLAUDE_CONFIG_DIR='" + home.path().string() +
                                 "/.claude-a'\\''; touch pwned; '\\''$(id)' '" + claude_bin() +
                                 "' auth login");
  EXPECT_EQ(slurp(log),
            "-T\nClaude sign-in\n-e\n" + claude_bin() + "\nauth\nlogin\nDIR=" + odd + "\n");
  EXPECT_TRUE(fs::is_directory(odd));
  EXPECT_FALSE(fs::exists(home.path() / "pwned"));

  // No display: nothing is started and the line is handed over.
  auto none = call("accounts.signIn", Json{{"account", "claude"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Couldn't open a terminal. Run this in one yourself: '" +
                                      claude_bin() + "' auth login");
}

TEST_F(AccountMethods, TargetsAndRefusals) {
  struct Case {
    const char* method;
    Json params;
    const char* code;
    const char* message;
  } cases[] = {
      {"accounts.status", Json::object(), "bad_request", "missing account"},
      {"accounts.status", Json{{"workspaceId", "nope"}}, "not_found", "Workspace not found"},
      {"accounts.status", Json{{"account", "acct:zzzzzzzz"}}, "not_found",
       "Claude account not found"},
      {"accounts.status", Json{{"account", "team:t1"}}, "not_found", "Claude account not found"},
      {"accounts.signOut", Json{{"account", ""}, {"workspaceId", "personal"}}, "bad_request",
       "Your usual login is Claude Code's own — sign out of it in Claude Code"},
      {"accounts.add", Json{{"label", std::string(81, 'x')}}, "bad_request",
       "The name can be at most 80 characters"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    ASSERT_FALSE(r) << c.method << " " << c.params.dump();
    EXPECT_EQ(r.error().code, c.code) << c.params.dump();
    EXPECT_EQ(r.error().message, c.message) << c.params.dump();
  }
}

// Two workspaces of one online team share one scope: the list names it
// once, current first, and both get the team's one folder.
TEST_F(AccountMethods, TwoWorkspacesOfOneTeamListTheirAccountsOnce) {
  // Without a maker account no team workspace loads from the store, so the
  // two are put in the workspace cache as a signed-in member would have them.
  for (const char* id : {"w1", "w2"}) {
    Workspace ws;
    ws.id = id;
    ws.team = true;
    ws.name = std::string("Acme ") + id;
    ws.team_id = "t1";
    ws.team_name = "Acme Data";
    core->spaces.put(id, make_workspace_handle(std::move(ws)));
  }
  std::string folder;
  for (const char* id : {"w2", "w1"}) {
    auto list = accounts_list(core, Ctx{}.in_workspace(id));
    ASSERT_TRUE(list) << list.error();
    const Json& spaces = (*list)["spaces"];
    ASSERT_EQ(spaces.size(), 2u) << spaces.dump();
    EXPECT_EQ(spaces[0]["key"], "team:t1");
    EXPECT_EQ(spaces[0]["current"], true);
    EXPECT_EQ(spaces[0]["name"], "Acme Data");
    EXPECT_EQ(spaces[0]["workspaceId"], id);
    EXPECT_EQ(spaces[1]["key"], "personal");
    if (folder.empty()) folder = spaces[0]["accounts"][0]["configDir"];
    EXPECT_EQ(spaces[0]["accounts"][0]["configDir"], folder);
  }
  EXPECT_EQ(folder, (home.path() / ".claude-acme-data").string());
  Json doc = parse_json(slurp(claude_accounts_path(home.path()))).value();
  EXPECT_EQ(doc["teams"]["t1"].dump(),
            Json({{"name", "Acme Data"}, {"slug", "acme-data"}, {"configDir", folder}}).dump());
}

// Added accounts of a team are named after the team's stored slug and kept
// in the file; those of a team workspace without an online team are kept in
// the store, named after the workspace, skipping a name taken on the disk.
TEST_F(AccountMethods, AddedAccountsOfTeamAndWorkspaceScopes) {
  auto put = [&](const char* id, std::optional<std::string> team) {
    Workspace ws;
    ws.id = id;
    ws.team = true;
    ws.name = "Acme Data";
    ws.team_id = team;
    core->spaces.put(id, make_workspace_handle(std::move(ws)));
  };
  put("w1", "t1");
  put("w3", std::nullopt);
  write(claude_accounts_path(home.path()),
        R"({"teams":{"t1":{"name":"Acme","slug":"acme","configDir":"/x/.claude-acme"}}})");
  auto team = block(accounts_add(core, Ctx{}.in_workspace("w1"), std::nullopt, "Data Team", false));
  ASSERT_TRUE(team) << team.error();
  EXPECT_EQ((*team)["configDir"], (home.path() / ".claude-acme-data-team").string());
  EXPECT_EQ((*team)["space"], "team:t1");
  Json doc = parse_json(slurp(claude_accounts_path(home.path()))).value();
  EXPECT_EQ(doc["teams"]["t1"]["name"], "Acme Data");  // follows the team's name
  EXPECT_EQ(doc["teams"]["t1"]["configDir"], "/x/.claude-acme");
  ASSERT_EQ(doc["teams"]["t1"]["accounts"].size(), 1u);
  EXPECT_FALSE(doc.contains("personal"));

  fs::create_directories(home.path() / ".claude-acme-data-work");
  auto ws = block(accounts_add(core, Ctx{}.in_workspace("w3"), std::nullopt, "Work", true));
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ((*ws)["configDir"], (home.path() / ".claude-acme-data-work-2").string());
  EXPECT_EQ((*ws)["space"], "ws:w3");
  auto list = kv_get<Json>(*core->store, "claude_ws_accounts:w3");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], (*ws)["id"].get<std::string>().substr(5));
  EXPECT_EQ((*list)[0]["label"], "Work");
  EXPECT_EQ(kv_get<std::string>(*core->store, "claude_ws_dir:w3"),
            (home.path() / ".claude-acme-data").string());
}

// The default choice follows the sign-in: a signed-in added account wins
// over the usual login that is not; a stored choice naming a removed
// account keeps its model name but not its account.
TEST_F(AccountMethods, ModelChoiceFollowsTheAccounts) {
  Json a = add("Work");
  EXPECT_EQ(resolve_agent_choice(core, Ctx{})["account"], "claude");
  ASSERT_TRUE(kv_put_json(*core->store, claude_login_key(a["configDir"].get<std::string>()),
                          Json{{"loggedIn", true}}));
  EXPECT_EQ(resolve_agent_choice(core, Ctx{}).dump(),
            Json({{"kind", "claude"}, {"name", "opus"}, {"account", a["id"]}}).dump());

  Json stored{{"kind", "claude"}, {"name", "sonnet"}, {"account", a["id"]}, {"extra", 1}};
  ASSERT_TRUE(kv_put_json(*core->store, "agent_choice:personal", stored));
  EXPECT_EQ(resolve_agent_choice(core, Ctx{}), stored);
  ASSERT_TRUE(
      kv_put_json(*core->store, "agent_choice:personal",
                  Json{{"kind", "claude"}, {"name", "sonnet"}, {"account", "acct:gone0000"}}));
  EXPECT_EQ(resolve_agent_choice(core, Ctx{}).dump(),
            Json({{"kind", "claude"}, {"name", "sonnet"}, {"account", a["id"]}}).dump());
}

// The choice app.state shows is kept between calls, and follows each thing
// it rests on when only that one changes: the accounts file rewritten by
// another program, the usual login's status, a custom model saved.
TEST_F(AccountMethods, TheKeptModelChoiceFollowsWhatItRestsOn) {
  auto model = [&] {
    auto state = call("app.state");
    EXPECT_TRUE(state) << state.error();
    if (state) expand_text_values(*state);
    return state ? (*state)["prefs"]["model"] : Json();
  };
  const Json usual{{"kind", "claude"}, {"name", "opus"}, {"account", "claude"}};
  EXPECT_EQ(model().dump(), usual.dump());
  EXPECT_EQ(model().dump(), usual.dump());

  // A signed-in folder the file does not list yet changes nothing; the
  // file that lists it, written by another program, does.
  const fs::path dir = home.path() / ".claude-elsewhere";
  ASSERT_TRUE(kv_put_json(*core->store, claude_login_key(dir), Json{{"loggedIn", true}}));
  EXPECT_EQ(model().dump(), usual.dump());
  Json doc = default_claude_accounts();
  doc["personal"]["accounts"] =
      Json::array({{{"id", "0badc0de"}, {"label", "Elsewhere"}, {"configDir", dir.string()}}});
  ASSERT_TRUE(claude_accounts_save(home.path(), doc));
  EXPECT_EQ(model()["account"], "acct:0badc0de");

  // The usual login signed in comes first again.
  core->claude_status.set(Json{{"installed", true}, {"loggedIn", true}});
  EXPECT_EQ(model()["account"], "claude");

  // A stored custom choice stands once its model exists.
  const Json custom{{"kind", "custom"}, {"id", "m-1"}};
  ASSERT_TRUE(kv_put_json(*core->store, "agent_choice:personal", custom));
  EXPECT_EQ(model()["kind"], "claude");
  ASSERT_TRUE(save_custom_model(*core->store, "m-1", Json{{"id", "m-1"}, {"name", "Local"}}));
  EXPECT_EQ(model().dump(), custom.dump());
}

// The preferences app.state shows are kept between calls and follow each
// change made through the program's own call, the model choice with them.
TEST_F(AccountMethods, TheKeptPreferencesFollowEachChange) {
  auto state_prefs = [&] {
    auto state = call("app.state");
    EXPECT_TRUE(state) << state.error();
    if (state) expand_text_values(*state);
    return state ? (*state)["prefs"] : Json();
  };
  const Json before = state_prefs();
  EXPECT_EQ(state_prefs(), before);
  EXPECT_EQ(before["theme"], "system");
  for (const char* theme : {"dark", "light"}) {
    ASSERT_TRUE(call("prefs.set", Json{{"patch", {{"theme", theme}}}}));
    EXPECT_EQ(state_prefs()["theme"], theme);
  }
  ASSERT_TRUE(
      call("prefs.set", Json{{"patch", {{"model", {{"kind", "claude"}, {"name", "sonnet"}}}}}}));
  EXPECT_EQ(state_prefs()["model"]["name"], "sonnet");
}

}  // namespace
}  // namespace rz
