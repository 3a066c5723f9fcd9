// The boot, preferences, application state, tabs, history and the arms the
// dispatcher carries out itself, driven through the call entry.
#include <fstream>

#include "base/lang.h"
#include "base/stop_request.h"
#include "core/browse/file_results.h"
#include "core/entry/app_overview.h"
#include "core/entry/methods.h"
#include "core/records/app_state.h"
#include "core/runtime/kv.h"
#include "core/runtime/prefs.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/tab_rows.h"
#include "core/runtime/version.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

using testing::CoreFixture;
using namespace std::chrono_literals;

// Iteration follows the order the members were put in, since this Json writes {a,b} and {b,a}
// differently. Comparing the result with a list therefore checks the order of the members as well
// as their names.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

class BootTest : public CoreFixture {};

TEST_F(BootTest, FirstStartIsPersonalChineseAndFileVault) {
  EXPECT_EQ(core->spaces.default_workspace->get(), "personal");
  EXPECT_EQ(ui_lang(), Lang::zh);
  EXPECT_EQ(core->vault.source, "file");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "rozuzover.sqlite"));
}

// The "en" case runs first on purpose: the next boot, with "EN" stored, must actively go back to
// Chinese, so a boot that merely left the language alone on a value it does not accept would fail
// here.
TEST_F(BootTest, LocaleOnlyExactEnSwitchesToEnglish) {
  struct Case {
    Json stored;
    Lang want;
  } cases[] = {{"en", Lang::en}, {"EN", Lang::zh}, {"en-US", Lang::zh}, {true, Lang::zh}};
  for (const auto& c : cases) {
    ASSERT_TRUE(kv_put_json(*core->store, "locale", c.stored));
    boot();
    EXPECT_EQ(ui_lang(), c.want) << c.stored;
  }
  // The language is set without naming a core, so it would outlast this fixture; tests that read
  // Chinese names rely on it being put back.
  set_ui_lang(Lang::zh);
}

// The first boot finds the old token, deletes it and leaves a flag for the note. Dismissing the
// note clears the flag, and the next boot finds no token and so raises no flag again.
TEST_F(BootTest, LegacyTokenIsRemovedOnceAndNoted) {
  ASSERT_TRUE(secret_write(*core->store, "claude_token", "x"));
  boot();
  EXPECT_FALSE(secret_read(*core->store, "claude_token"));
  EXPECT_EQ(kv_get<bool>(*core->store, "claude_token_removed"), true);
  ASSERT_TRUE(call("accounts.dismissNote").has_value());
  boot();
  // This tests that no value is stored at all. A stored false would still count as present and
  // fail the check.
  EXPECT_FALSE(kv_get<bool>(*core->store, "claude_token_removed"));
}

TEST_F(BootTest, StoredActiveWorkspaceThatIsNotUsableFallsBackToPersonal) {
  for (const char* stored : {"team-1", "personal:someone-else"}) {
    ASSERT_TRUE(kv_put(*core->store, "active_ws", std::string(stored)));
    boot();
    EXPECT_EQ(core->spaces.default_workspace->get(), "personal") << stored;
  }
}

TEST_F(BootTest, BrokenStorePrefsGiveDefaults) {
  // Raw SQL puts the text in place without going through the preference merge. It is valid JSON
  // with a member of the wrong type, which the boot has to survive by taking the default theme.
  ASSERT_TRUE(
      core->store->exec("INSERT OR REPLACE INTO kv (k, v) VALUES ('prefs', '{\"theme\":5}')"));
  boot();
  EXPECT_EQ(core->prefs.copy().theme, "system");
}

// Sealed secrets in the store and no key anywhere: the boot stops rather
// than seal on with a new key; the legacy token alone does not count.
TEST_F(BootTest, LostKeyFileWithSealedSecretsStopsTheBoot) {
  ASSERT_TRUE(secret_write(*core->store, "claude_token", "x"));
  // The core is let go before its key file is removed, so the next boot has to look for the key on
  // disk and cannot use one still held in memory.
  core.reset();
  std::filesystem::remove(dir.path() / "vault.key");
  boot();  // only the legacy token: a new key loses nothing
  // This secret is sealed with the key the last boot made. Unlike the token, it counts as
  // something a new key would lose, so removing the key file now has to stop the start.
  ASSERT_TRUE(secret_write(*core->store, "account", "sealed"));
  core.reset();
  std::filesystem::remove(dir.path() / "vault.key");
  // open_core is called directly, with no keyring and the file vault chosen, so that its error can
  // be looked at. With the key file gone there is then no place left to find a key.
  BootOptions options;
  options.keyring = std::make_shared<testing::NoKeyring>();
  options.vault_env = std::optional<std::string>("file");
  auto opened = open_core(dir.path(), options);
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message.find("ROZUZOVER_VAULT_NEW_KEY=1"), std::string::npos)
      << opened.error();
  // A refused boot must not leave a fresh key file behind: a later start would find a key that
  // cannot open the secrets already sealed in the store.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.key"));
}

TEST(BootFailure, DataFolderThatCannotBeCreated) {
  testing::TempDir dir;
  // "file" is a regular file, so no folder can be made beneath it, whatever rights the test runs
  // with.
  std::ofstream(dir.path() / "file") << "x";
  Runtime rt(2, 1);
  BootOptions options;
  options.keyring = std::make_shared<testing::NoKeyring>();
  options.vault_env = std::optional<std::string>("file");
  auto opened = open_core(dir.path() / "file" / "sub", options);
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().message.empty());
}

// --- Preferences -----------------------------------------------------------

TEST(Prefs, DefaultJsonHoldsFourteenMembersInOrder) {
  Json j = prefs_to_json(Prefs::defaults());
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                            "theme", "lang", "accent", "autoLimit", "agentOpen", "sidebarCollapsed",
                            "model", "fastModel", "claudePath", "mcpPort", "mcpEnabled",
                            "confirmWritesInTest", "agentShell", "toolsPrompted"}));
  EXPECT_EQ(to_text(j["autoLimit"]), R"({"on":true,"rows":500})");
  EXPECT_TRUE(j["claudePath"].is_null());
  // This is the record's own form of the model, without an account. The answer of prefs.set
  // resolves it and adds one.
  EXPECT_EQ(to_text(j["model"]), R"({"kind":"claude","name":"opus"})");
}

// The table shows three outcomes. An unknown word for theme or lang becomes "system"; a row limit
// out of range is clamped, 0 to 1 and 250000 to 100000; a wrong type or an impossible number such
// as -1 rows or port 70000 refuses the whole patch. A port below 1024 is milder: it yields 7466,
// and 1024 is the first one taken.
TEST(Prefs, MergeClampsAndRefusals) {
  struct Case {
    const char* patch;
    const char* member;
    const char* want;  // compact JSON of the member after the merge
  } cases[] = {
      {R"({"theme":"dark"})", "theme", R"("dark")"},
      {R"({"theme":"Dark"})", "theme", R"("system")"},
      {R"({"lang":"fr"})", "lang", R"("system")"},
      {R"({"autoLimit":{"on":false,"rows":0}})", "autoLimit", R"({"on":false,"rows":1})"},
      {R"({"autoLimit":{"rows":250000}})", "autoLimit", R"({"on":true,"rows":100000})"},
      {R"({"mcpPort":80})", "mcpPort", "7466"},
      {R"({"mcpPort":1023})", "mcpPort", "7466"},
      {R"({"mcpPort":1024})", "mcpPort", "1024"},
      // One bad member discards the whole patch, good members included.
      {R"({"mcpPort":70000,"theme":"dark"})", "theme", R"("system")"},
      {R"({"mcpPort":2000,"theme":5})", "mcpPort", "7466"},
      {R"({"autoLimit":{"rows":-1}})", "autoLimit", R"({"on":true,"rows":500})"},
      {R"({"claudePath":"/bin/claude"})", "claudePath", R"("/bin/claude")"},
      {R"({"accent":[1,2]})", "accent", "[1,2]"},
      {R"({"notAPref":1})", "theme", R"("system")"},
      {"[1]", "theme", R"("system")"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one patch from showing in the next. It also means that a
    // wanted value of 7466 or "system" is both the default and what the record held before the
    // patch.
    Prefs p;
    read_prefs(p, *parse_json(c.patch));
    EXPECT_EQ(to_text(prefs_to_json(p)[c.member]), c.want) << c.patch;
  }
  // A value that could never be stored leaves the record as it was.
  Prefs p;
  // The accent takes any JSON, as the [1,2] case shows, so its type is no reason to refuse it. The
  // byte 0xff cannot occur in UTF-8, so the value could not be written as JSON text, and the good
  // theme beside it is dropped too.
  read_prefs(p, Json{{"accent", std::string("\xff")}, {"theme", "dark"}});
  EXPECT_EQ(p.theme, "system");
  EXPECT_EQ(p.accent, "azure");
}

class PrefsSet : public CoreFixture {};

TEST_F(PrefsSet, StoresMergedRecordAndAnswersResolvedModel) {
  auto r = call("prefs.set", Json{{"patch", {{"theme", "dark"}, {"bogus", 1}}}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["theme"], "dark");
  // The answer's model carries the account it resolves to, which the default record does not have.
  EXPECT_EQ(to_text((*r)["model"]), R"({"kind":"claude","name":"opus","account":"claude"})");
  auto stored = kv_get<Json>(*core->store, "prefs");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["theme"], "dark");
  EXPECT_FALSE(stored->contains("bogus"));
  // Without params it saves the unchanged record again and answers it.
  r = call("prefs.set");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["theme"], "dark");
}

// The calls run on several threads and may finish in any order, so no particular port is expected.
// If the store write and the change in memory were not kept in step, the store could end with one
// call's port and memory with another's.
TEST_F(PrefsSet, OverlappingChangesLeaveTheStoreEqualToTheLiveRecord) {
  std::vector<JoinHandle<Result<Json>>> calls;
  for (int i = 0; i < 64; ++i) {
    // Each call changes two members, with ports from 2000 to 2063 that are all valid and distinct,
    // so a record mixed from two calls or an older one left in the store shows up in the
    // comparison.
    Json params = Json{{"patch", {{"mcpPort", 2000 + i}, {"agentOpen", i % 2 == 0}}}};
    Ctx ctx;
    calls.push_back(spawn(runtime.executor(), core_call(core, ctx, "prefs.set", params)));
  }
  for (auto& c : calls) {
    // There are two layers to check: the outer result says that the task ran to its end, the inner
    // one that the call itself succeeded.
    auto joined = block(c.join());
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value());
  }
  auto stored = kv_get<Json>(*core->store, "prefs");
  ASSERT_TRUE(stored);
  EXPECT_EQ(to_text(*stored), to_text(prefs_to_json(core->prefs.copy())));
}

// Every later write to the key-value table fails the way a full disk does.
void fill_the_disk(LocalStore& store) {
  // Both kinds of write need a trigger, because saving a key may insert its row or update the one
  // already there. Reads still work, so a test can compare the store with memory afterwards.
  for (const char* when : {"INSERT", "UPDATE"}) {
    // The triggers live in the database until they are dropped, and creating one that exists is an
    // error. This helper can therefore run only once per store unless the triggers are removed in
    // between.
    auto made = store.exec(std::string("CREATE TRIGGER disk_full_") + when + " BEFORE " + when +
                           " ON kv BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    ASSERT_TRUE(made.has_value()) << made.error();
  }
}

TEST_F(PrefsSet, AFailedSaveChangesNothingInMemory) {
  fill_the_disk(*core->store);
  auto r = call("prefs.set", Json{{"patch", {{"theme", "dark"}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "local store: database or disk is full");
  EXPECT_EQ(core->prefs.copy().theme, "system");
  auto state = call("app.state");
  ASSERT_TRUE(state.has_value());
  // The answer holds some parts as text that is already written. They have to be expanded before a
  // member inside them, such as the theme, can be read.
  expand_text_values(*state);
  EXPECT_EQ((*state)["prefs"]["theme"], "system");

  // The language, kept in memory and in the store as well.
  r = call("app.locale", Json{{"lang", "en"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "local store: database or disk is full");
  // The store is written first, so a refused write leaves the language on screen as it was too.
  EXPECT_EQ(ui_lang(), Lang::zh);
}

// With this finished task to return, the server step below can be a plain lambda: its body runs
// when it is called, and what it records is the record at that moment.
Task<void> applied() { co_return; }

// mcp.configure stores the change before the server sees it, and puts the
// old port back when the new one is taken. Whichever store write fails, the
// preferences in memory end as the store holds them, and the server is
// applied only records that were stored. Each case switches the server on,
// on port 9000 unless it names a port or none.
TEST_F(PrefsSet, McpConfigureWithAFailedSaveChangesNothingInMemory) {
  // full refuses the first save. full_once_applied lets the first save through and starts failing
  // when the server is applied, so it hits the second save, the one that puts the old port back.
  enum class Disk { fine, full, full_once_applied };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> port;
    bool port_in_use;
    Disk disk;
    // For "port in use" the trace is: store 9000 and apply it, find the port taken, store 7466 and
    // apply that, with the server still switched on. For "same port in use" there is no other port
    // to go back to, so the server is applied once.
    std::vector<std::pair<std::uint16_t, bool>> want_applied;  // port, enabled
    // When the old port's save fails, 9000 stays in memory because the store still holds it. The
    // error is then the store's, not the taken port.
    std::pair<std::uint16_t, bool> want_kept;
    const char* want_error;  // the code, or nothing
  } cases[] = {
      {"saved", 9000, false, Disk::fine, {{9000, true}}, {9000, true}, nullptr},
      {"save fails", 9000, false, Disk::full, {}, {7466, false}, "internal"},
      {"switch only", std::nullopt, false, Disk::full, {}, {7466, false}, "internal"},
      {"port in use",
       9000,
       true,
       Disk::fine,
       {{9000, true}, {7466, true}},
       {7466, true},
       "port_in_use"},
      {"old port's save fails",
       9000,
       true,
       Disk::full_once_applied,
       {{9000, true}},
       {9000, true},
       "internal"},
      {"same port in use", 7466, true, Disk::fine, {{7466, true}}, {7466, true}, "port_in_use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one core, so each begins by storing the same port and switch again. This has
    // to come before the disk is filled, or the save would fail here.
    Json start = {{"mcpPort", 7466}, {"mcpEnabled", false}};
    ASSERT_TRUE(call("prefs.set", Json{{"patch", start}}).has_value());
    if (c.disk == Disk::full) fill_the_disk(*core->store);
    std::vector<std::pair<std::uint16_t, bool>> seen;
    McpServerSteps server{[&seen, &c](CorePtr core, Ctx) {
                            // The step reads the preferences from the core as a server would, so
                            // the list shows what was in memory at each apply and not what the
                            // caller asked for.
                            Prefs p = core->prefs.copy();
                            seen.emplace_back(p.mcp_port, p.mcp_enabled);
                            // A second apply would come here again and fail on triggers that exist
                            // already. None is expected, since the save before it is refused.
                            if (c.disk == Disk::full_once_applied) fill_the_disk(*core->store);
                            return applied();
                          },
                          [&c](const Core&) { return c.port_in_use; }};
    // A case without a port passes none, which changes only the switch and leaves the port at
    // 7466.
    auto r = block(mcp_configure(core, Ctx{}, c.port, true, server));
    if (c.want_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.want_error);
      if (c.disk != Disk::fine) {
        EXPECT_EQ(r.error().message, "local store: database or disk is full");
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    EXPECT_EQ(seen, c.want_applied);
    Prefs kept = core->prefs.copy();
    EXPECT_EQ(std::pair(kept.mcp_port, kept.mcp_enabled), c.want_kept);
    auto stored = kv_get<Json>(*core->store, "prefs");
    ASSERT_TRUE(stored);
    // The rule that holds for every case, whatever failed: memory and store end with the same
    // record, compared as written text.
    EXPECT_EQ(to_text(*stored), to_text(prefs_to_json(kept)));
    // The triggers have to go before the next case stores its starting record. IF EXISTS covers
    // the cases that never filled the disk.
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(core->store->exec(std::string("DROP TRIGGER IF EXISTS disk_full_") + when));
    }
  }
}

TEST_F(PrefsSet, ModelIsStoredForTheScopeAndNameFollowsIt) {
  auto r =
      call("prefs.set", Json{{"patch", {{"model", {{"kind", "claude"}, {"name", "sonnet"}}}}}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["model"]["name"], "sonnet");
  // The chosen model is also written under a key that ends in the workspace, apart from the
  // preference record.
  auto choice = kv_get<Json>(*core->store, "agent_choice:personal");
  ASSERT_TRUE(choice);
  EXPECT_EQ((*choice)["name"], "sonnet");
}

// --- Application state, tabs, history ------------------------------------

class AppState : public CoreFixture {};

TEST_F(AppState, EightMembersInOrder) {
  auto r = call("app.state");
  ASSERT_TRUE(r.has_value()) << r.error();
  expand_text_values(*r);
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"version", "platform", "account", "workspace",
                                                   "mcp", "prefs", "claude", "vault"}));
  EXPECT_EQ((*r)["version"], kAppVersion);
  EXPECT_EQ((*r)["platform"], "linux");
  EXPECT_EQ(to_text((*r)["account"]), R"({"signedIn":false})");
  // The workspace has no name of its own yet, so it shows the Chinese phrase for "this computer";
  // it follows the language, as the English name in the tests below shows.
  EXPECT_EQ(
      to_text((*r)["workspace"]),
      R"({"id":"personal","name":"这台电脑","kind":"personal","scope":"computer","role":"Admin","isAdmin":true,"memberCount":1,"auditOn":false,"canExport":true,"teamId":null,"teamName":null})");
  EXPECT_EQ((*r)["prefs"].size(), 14u);
  EXPECT_EQ(to_text((*r)["claude"]), R"({"installed":false,"loggedIn":false})");
  EXPECT_EQ((*r)["vault"], "file");
  EXPECT_EQ((*r)["mcp"]["addresses"][0]["url"], "http://127.0.0.1:7466/mcp/personal");
}

// A kept part's text is reused only for a part written exactly as it was:
// values the JSON library counts as equal but writes apart are apart.
TEST(AppStateParts, TheSameWrittenJsonIsTheSameText) {
  struct Case {
    Json a, b;
  } cases[] = {
      {Json(1), Json(1.0)},
      {Json(0.0), Json(-0.0)},
      {Json(true), Json(1)},
      {Json(nullptr), Json::object()},
      {Json::array(), Json::object()},
      {Json{{"a", 1}, {"b", 2}}, Json{{"b", 2}, {"a", 1}}},
      {Json{{"a", Json{{"x", 1}}}}, Json{{"a", Json{{"x", 1.0}}}}},
      {Json::array({1, "x"}), Json::array({1, "y"})},
      {Json::array({1}), Json::array({1, 1})},
      {Json{{"a", 1}}, Json{{"a", 1}, {"b", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_text(c.a) + " / " + to_text(c.b));
    // A guard on the table itself: a pair that is written as the same text would prove nothing in
    // the checks that follow.
    ASSERT_NE(to_text(c.a), to_text(c.b));
    EXPECT_FALSE(same_written_json(c.a, c.b));
    // Both directions matter. A comparison that walked only the members of its first argument
    // would take [1] and [1,1], or {a} and {a,b}, as the same one way round and not the other.
    EXPECT_FALSE(same_written_json(c.b, c.a));
    EXPECT_TRUE(same_written_json(c.a, Json(c.a)));
  }
  const Json nested{{"id", "p"}, {"n", -3}, {"f", 2.5}, {"l", {1u, nullptr, "é"}}};
  // Going through text must lose nothing: the negative number, the fraction, the null and the
  // accented letter come back as values that are written the same. A failed parse would give null
  // and so fail the check.
  EXPECT_TRUE(same_written_json(nested, parse_json(to_text(nested)).value_or(Json())));
}

// The answer's kept parts are written as the parts read now: each change
// made through the program's own calls shows in the next answer, and an
// unchanged answer is written as the same text.
TEST_F(AppState, KeptPartsFollowEachChange) {
  auto state_text = [&] {
    auto r = call("app.state");
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? to_text(*r) : std::string();
  };
  auto state = [&] { return parse_json(state_text()).value_or(Json()); };
  const std::string first = state_text();
  // Nothing changed between the two calls, so the second answer must match byte for byte, whether
  // its parts were reused or written anew.
  EXPECT_EQ(state_text(), first);
  ASSERT_TRUE(call("prefs.set", Json{{"patch", {{"theme", "dark"}, {"accent", 1.0}}}}));
  Json after = state();
  EXPECT_EQ(after["prefs"]["theme"], "dark");
  EXPECT_EQ(to_text(after["prefs"]["accent"]), "1.0");
  // 1 and 1.0 are equal as numbers, so a kept part checked with plain equality would go on
  // answering "1.0" after this change.
  ASSERT_TRUE(call("prefs.set", Json{{"patch", {{"accent", 1}}}}));
  EXPECT_EQ(to_text(state()["prefs"]["accent"]), "1");
  ASSERT_TRUE(call("app.locale", Json{{"lang", "en"}}));
  after = state();
  EXPECT_EQ(after["workspace"]["name"], "This computer");
  // The address takes its name from the workspace, so a change of language has to reach the mcp
  // part as well, though no port or switch has changed.
  EXPECT_EQ(after["mcp"]["addresses"][0]["name"], "This computer");
  // The status is set on the core itself and not through a call, so the answer has to notice the
  // new value without being told by a method.
  core->claude_status.set(Json{{"installed", true}, {"loggedIn", false}});
  EXPECT_EQ(to_text(state()["claude"]), R"({"installed":true,"loggedIn":false})");
  ASSERT_TRUE(call("app.locale", Json{{"lang", "zh"}}));
  // The workspace renamed in place shows in its view and in its address.
  const std::string before_rename = state_text();
  // Asking twice before the rename makes sure that the answer is settled and its parts are kept,
  // so the rename is tested against kept text and not against a first answer.
  EXPECT_EQ(state_text(), before_rename);
  ASSERT_TRUE(call("ws.rename", Json{{"name", "Lab"}}));
  after = state();
  EXPECT_EQ(after["workspace"]["name"], "Lab");
  EXPECT_EQ(after["mcp"]["addresses"][0]["name"], "Lab");
  // A status set again to what it was is still the same text.
  core->claude_status.set(Json{{"installed", true}, {"loggedIn", false}});
  EXPECT_EQ(to_text(state()["claude"]), R"({"installed":true,"loggedIn":false})");
}

TEST_F(AppState, TabsRoundTripPerScreen) {
  auto empty = call("tabs.load");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(to_text(*empty), R"({"tabs":[],"activeId":null})");
  ASSERT_TRUE(call("tabs.save", Json{{"tabs", {1, 2}}, {"activeId", "a"}}).has_value());
  EXPECT_EQ(to_text(*call("tabs.load")), R"({"tabs":[1,2],"activeId":"a"})");

  // A tablet screen has its own tabs in the same workspace.
  Ctx tablet;
  tablet.caller = CallerContext{"screen-1", Json::object()};
  EXPECT_EQ(to_text(*call("tabs.load", nullptr, tablet)), R"({"tabs":[],"activeId":null})");
  // Saving without params stores a document whose tabs are null. That differs from a screen that
  // has saved nothing, which reads as an empty list.
  ASSERT_TRUE(call("tabs.save", Json::object(), tablet).has_value());
  EXPECT_EQ(to_text(*call("tabs.load", nullptr, tablet)), R"({"tabs":null,"activeId":null})");
  // The screen's tabs are stored under the workspace's key with the screen's id added, which keeps
  // them apart from the tabs saved without a screen.
  EXPECT_EQ(load_tabs(*core->store, "personal#screen:screen-1")->value(),
            R"({"tabs":null,"activeId":null})");

  // A stored text that is not JSON reads as the default document.
  ASSERT_TRUE(save_tabs(*core->store, "personal", "{not json"));
  EXPECT_EQ(to_text(*call("tabs.load")), R"({"tabs":[],"activeId":null})");
}

TEST_F(AppState, HistoryListLimitsOrderAndDamagedRows) {
  auto add = [&](const char* id, const char* at, const char* conn, const char* extra_sql = "") {
    // The rows are inserted with SQL so that their times are fixed and their columns can hold
    // damaged values, which recording a run would not allow.
    std::string sql =
        std::string(
            "INSERT INTO history (id, ws, at, conn_id, db, statement, source, ok, rows, "
            "elapsed_ms, error, screen, approved_on) VALUES ('") +
        id + "', 'personal', '" + at + "', '" + conn +
        "', NULL, 'select 1', 'UI', 1, NULL, 3, NULL, '{\"a\":1}', 'not json')" + extra_sql;
    ASSERT_TRUE(core->store->exec(sql));
  };
  add("h1", "2026-01-01T00:00:00.000Z", "c1");
  add("h2", "2026-01-02T00:00:00.000Z", "c2");
  add("h3", "2026-01-03T00:00:00.000Z", "c1");
  // A row with NULLs and wrong types where values belong must not break the list.
  ASSERT_TRUE(core->store->exec(
      "INSERT INTO history (id, ws, at, conn_id, statement, ok, elapsed_ms) VALUES "
      "('h4', 'personal', '2026-01-04T00:00:00.000Z', NULL, NULL, 'yes', 'slow')"));
  // This row belongs to another workspace and has the newest time of all. If the list did not
  // filter by workspace, it would come first.
  ASSERT_TRUE(core->store->exec(
      "INSERT INTO history (id, ws, at) VALUES ('other', 'team-x', '2026-01-05T00:00:00.000Z')"));

  auto all = call("history.list");
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0]["id"], "h4");
  EXPECT_EQ((*all)[3]["id"], "h1");
  EXPECT_EQ(keys_of((*all)[1]),
            (std::vector<std::string>{"id", "at", "connId", "db", "statement", "source", "ok",
                                      "rows", "elapsedMs", "error", "screen", "approvedOn"}));
  EXPECT_EQ(to_text((*all)[1]["screen"]), R"({"a":1})");
  // The stored text 'not json' reads as null, while the screen column, which holds valid JSON,
  // comes back as an object.
  EXPECT_TRUE((*all)[1]["approvedOn"].is_null());
  EXPECT_TRUE((*all)[1]["rows"].is_null());
  EXPECT_EQ((*all)[1]["ok"], true);
  // The elapsed time was stored as the text 'slow'; it reads as 0 and the row stays in the list.
  EXPECT_EQ((*all)[0]["elapsedMs"], 0);

  // Zero is a real limit and gives no rows. A negative, fractional or text limit is ignored, so
  // four rows come back, and an empty connId means no filter. "c1" matches h1 and h3; h4 has no
  // connection and is left out.
  struct Case {
    Json params;
    std::size_t want;
  } cases[] = {
      {Json{{"limit", 2}}, 2},   {Json{{"limit", 0}}, 0},    {Json{{"limit", -1}}, 4},
      {Json{{"limit", 2.5}}, 4}, {Json{{"limit", "1"}}, 4},  {Json{{"connId", "c1"}}, 2},
      {Json{{"connId", ""}}, 4}, {Json{{"limit", 5000}}, 4},
  };
  for (const auto& c : cases) {
    auto r = call("history.list", c.params);
    ASSERT_TRUE(r.has_value()) << c.params;
    EXPECT_EQ(r->size(), c.want) << c.params;
  }
}

// --- Inline arms -------------------------------------------------------------

class InlineArms : public CoreFixture {};

TEST_F(InlineArms, OpenUrlOnlyForWebAndMail) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {{"https://example.com/a", true}, {"HTTP://example.com", true},
               {"mailto:a@b.c", true},          {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},  {"rozuzover://x", false},
               {"/usr/bin/xterm", false},       {"", false}};
  for (const auto& c : cases) {
    auto r = call("app.openUrl", Json{{"url", c.url}});
    EXPECT_EQ(r.has_value(), c.opened) << c.url;
    if (!c.opened) {
      EXPECT_EQ(r.error().code, "bad_request") << c.url;
    }
  }
  // The count equals the number of allowed cases, so the refused addresses were stopped before
  // they reached the host. "HTTP" in capitals is among the three: the scheme is compared without
  // regard to case.
  EXPECT_EQ(host->opened.size(), 3u);
}

TEST_F(InlineArms, LocaleEmitsThreeEventsOnceAndPersists) {
  // Events from the boot are taken out first, so the count below holds only what the change of
  // language sent.
  host->take_events();
  ASSERT_TRUE(call("app.locale", Json{{"lang", "en"}}).has_value());
  auto events = host->take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(to_text(events[0]), R"({"name":"locale","payload":{"lang":"en"}})");
  EXPECT_EQ(events[1]["name"], "mcp");
  EXPECT_EQ(events[2]["name"], "workspace");
  EXPECT_EQ(events[2]["payload"]["name"], "This computer");
  EXPECT_EQ(kv_get<std::string>(*core->store, "locale"), "en");
  // Asking for the current language writes and emits nothing.
  ASSERT_TRUE(call("app.locale", Json{{"lang", "en"}}).has_value());
  EXPECT_TRUE(host->take_events().empty());
  // Anything but exactly "en" asks for Chinese.
  ASSERT_TRUE(call("app.locale", Json{{"lang", "EN"}}).has_value());
  // This also leaves the language at Chinese for the tests that follow.
  EXPECT_EQ(ui_lang(), Lang::zh);
}

TEST_F(InlineArms, UpdateActions) {
  EXPECT_EQ((*call("app.update"))["action"], "status");
  // The action is matched exactly, so the capital letter makes it unknown, and the error repeats
  // the word as it was given.
  auto bad = call("app.update", Json{{"do", "Install"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "app.update: do Install?");
  // The host gives the same answer to both actions. install turns its error member into a failed
  // call, while check passes the whole object through as a success.
  host->update_answer = Json{{"error", "disk full"}};
  auto install = call("app.update", Json{{"do", "install"}});
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().code, "update");
  EXPECT_EQ(install.error().message, "disk full");
  // check answers an error text unchanged
  EXPECT_EQ((*call("app.update", Json{{"do", "check"}}))["error"], "disk full");
}

TEST_F(InlineArms, DialogsAndFileText) {
  // No path was chosen, which is an ordinary answer with a null path and not an error.
  EXPECT_EQ(to_text(*call("app.saveDialog")), R"({"path":null})");
  // The filters reach the host as read: a name and the extensions that
  // are texts; an element that is no object is left out, and filters that
  // are no list are none.
  host->dialogs.clear();
  // Traced through: the first filter loses the 3 and keeps "csv" and "txt"; the second has a
  // number for its name and a text where a list belongs, so it stays as an empty name with no
  // extensions; 7 and null are dropped. Two filters remain.
  ASSERT_TRUE(call("app.saveDialog", Json::parse(R"({"defaultName": "rows.csv", "filters": [
                     {"name": "CSV", "extensions": ["csv", 3, "txt"]},
                     {"extensions": "csv", "name": 5, "other": true}, 7, null]})")));
  ASSERT_TRUE(call("app.openDialog", Json{{"filters", "csv"}}));
  ASSERT_EQ(host->dialogs.size(), 2u);
  EXPECT_EQ(host->dialogs[0].name, "rows.csv");
  EXPECT_EQ(host->dialogs[0].filters,
            (std::vector<DialogFilter>{{"CSV", {"csv", "txt"}}, {"", {}}}));
  EXPECT_EQ(host->dialogs[1].name, std::nullopt);
  EXPECT_TRUE(host->dialogs[1].filters.empty());
  auto small = dir.path() / "small.txt";
  std::ofstream(small) << "hello";
  auto big = dir.path() / "big.txt";
  // The two sizes stand on either side of the limit: 4194304 bytes (4 MiB) is already too large
  // for the text to be read, and one byte less is still read.
  std::ofstream(big) << std::string(4194304, 'a');
  auto just_below = dir.path() / "below.txt";
  std::ofstream(just_below) << std::string(4194303, 'a');
  auto binary = dir.path() / "bin.dat";
  // These two bytes are not valid UTF-8, so the file counts as binary although it is tiny.
  std::ofstream(binary) << "\xff\xfe";
  struct Case {
    std::filesystem::path file;
    bool has_text;
  } cases[] = {{small, true},
               {big, false},
               {just_below, true},
               {binary, false},
               {dir.path() / "missing", false}};
  for (const auto& c : cases) {
    host->open_path_answer = c.file.string();
    auto r = call("app.openDialog");
    ASSERT_TRUE(r.has_value());
    // The chosen path is answered in each case, even for a file that is missing. Only the text is
    // left out when it cannot be given.
    EXPECT_EQ((*r)["path"], c.file.string());
    EXPECT_EQ((*r)["text"].is_string(), c.has_text) << c.file;
  }
}

TEST_F(InlineArms, TeamSettingsOfPersonalWorkspace) {
  EXPECT_EQ(to_text(*call("team.settings")),
            R"({"audit":false,"retentionDays":90,"maxRows":10000,"maxExport":100000})");
}

TEST_F(InlineArms, AFailedRunLeavesNoEntry) {
  auto r = call("run", Json{{"tabId", "t1"}, {"connId", "c"}, {"stmt", "select 1"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "not_found");
  // A run is entered under its tab so that it can be cancelled. The entry must go when the run
  // fails too, or the tab would seem to be running for good.
  EXPECT_EQ(core->statement_runs.running("t1"), 0u);
  // Cancelling a tab with nothing running succeeds with an empty answer; only a missing tabId is
  // an error.
  EXPECT_EQ(to_text(*call("cancel", Json{{"tabId", "t1"}})), "{}");
  EXPECT_EQ(call("cancel").error().message, "missing tabId");
}

TEST_F(InlineArms, McpTokenRevokeDeletesTheRow) {
  ASSERT_TRUE(
      core->store->exec("INSERT INTO mcp_tokens (id, hash, data) VALUES ('t1', 'h', '{}')"));
  ASSERT_TRUE(call("mcp.tokens.revoke", Json{{"id", "t1"}}).has_value());
  // Starting at -1 keeps a query whose row callback never ran from passing as an empty table.
  std::int64_t left = -1;
  ASSERT_TRUE(core->store->exec("SELECT count(*) FROM mcp_tokens", {}, [&](const SqlRow& row) {
    left = row.integer(0).value_or(-1);
    return Result<void>{};
  }));
  EXPECT_EQ(left, 0);
}

TEST_F(InlineArms, EnvReorderReadsAListOfTexts) {
  // One number among the texts refuses the whole list, and so does leaving the list out. An id
  // that no environment has, like the "a" below, is accepted.
  auto bad = call("env.reorder", Json{{"ids", {"a", 1}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "bad_request");
  EXPECT_TRUE(bad.error().message.starts_with("invalid data: "));
  EXPECT_TRUE(call("env.reorder").error().message.starts_with("invalid data: "));
  EXPECT_TRUE(call("env.reorder", Json{{"ids", {"a"}}}).has_value());
}

// --- Statement runs ------------------------------------------------------------

Task<Result<Json>> slow_run(std::atomic<int>* finished) {
  // The sleep is far longer than the checks need, so a run that shows as finished was aborted and
  // did not reach its end.
  co_await sleep_for(10s);
  ++*finished;
  co_return Json::object();
}

TEST(StatementRunsTest, CancelStopsEveryRunOfTheTabEvenAfterTheFirstEnded) {
  Runtime rt(2, 1);
  StatementRuns runs;
  std::atomic<int> finished{0};
  auto first = spawn(rt.executor(), slow_run(&finished));
  auto second = spawn(rt.executor(), slow_run(&finished));
  // The id tells two runs of one tab apart, so a run that ends can take out its own entry and
  // leave the other's.
  auto id1 = runs.add("tab", first.abort_handle());
  runs.add("tab", second.abort_handle());
  EXPECT_EQ(runs.running("tab"), 2u);
  // The first run ends: only its own entry goes, the second stays cancellable.
  runs.remove("tab", id1);
  EXPECT_EQ(runs.running("tab"), 1u);
  EXPECT_EQ(runs.cancel("tab"), 1u);
  EXPECT_TRUE(second.finished());
  // The first task is in fact still sleeping. Since its entry was removed, cancel has no hold on
  // it, which shows that only listed runs are stopped.
  EXPECT_FALSE(first.finished());
  // The cancelled run is no longer counted, so asking again stops nothing, just as for a tab that
  // had no runs.
  EXPECT_EQ(runs.cancel("tab"), 0u);
  EXPECT_EQ(runs.cancel("other"), 0u);
}

// A run that can end its statement on the server is asked to, not aborted:
// it answers what became of the statement. The program's stop asks every
// run still listed, whatever its caller, and none that has ended.
TEST(StatementRunsTest, CancelAndTheStopAskRunsThatCanEndOnTheirServer) {
  Runtime rt(2, 1);
  StatementRuns runs;
  std::atomic<int> finished{0};
  auto run = spawn(rt.executor(), slow_run(&finished));
  auto tab_stop = std::make_shared<StopRequest>();
  // Passing a stop request changes what cancel does: it sets the request and leaves the task
  // running, but still counts it as one run cancelled.
  runs.add("tab", run.abort_handle(), tab_stop);
  EXPECT_EQ(runs.cancel("tab"), 1u);
  EXPECT_TRUE(tab_stop->requested());
  EXPECT_FALSE(run.finished()) << "a run that can answer for itself was aborted";
  // Nothing here acts on the request, so the test ends the sleeping task itself.
  run.abort();

  auto listed_stop = std::make_shared<StopRequest>();
  auto ended_stop = std::make_shared<StopRequest>();
  // The returned value keeps the run listed for as long as it lives, so it has to be held in a
  // variable. The one in the inner block below is gone at the closing brace, and its run with it.
  auto listed = runs.list(listed_stop);
  { auto ended = runs.list(ended_stop); }
  EXPECT_EQ(runs.listed(), 1u);
  EXPECT_EQ(runs.stop_all(), 1u);
  EXPECT_TRUE(listed_stop->requested());
  EXPECT_FALSE(ended_stop->requested());
}

// --- File results ---------------------------------------------------------------

TEST(FileResults, NamesAndMimeTypes) {
  EXPECT_EQ(sanitize_file_name("a/b\\c\td\ne"), "a_b_c_d_e");
  EXPECT_EQ(sanitize_file_name("报表 ü.csv"), "报表 ü.csv");
  // The two bytes are one character, the control U+0085, so they become a single underscore and
  // not two.
  EXPECT_EQ(sanitize_file_name("x\xc2\x85y"), "x_y");
  EXPECT_EQ(mime_for_extension("csv"), "text/csv");
  EXPECT_EQ(mime_for_extension("json"), "application/json");
  EXPECT_EQ(mime_for_extension("xlsx"), "application/octet-stream");
  EXPECT_EQ(audit_file_name(std::nullopt), "rozuzover-audit.csv");
  // An empty name that was given is kept as it is; the default name is used only when there is
  // none.
  EXPECT_EQ(audit_file_name(std::string()), "");
}

class InlineFiles : public CoreFixture {};

TEST_F(InlineFiles, AnswerCarriesTheFileAndCleansUp) {
  FileWriter writer = [](std::string path) -> Task<Result<Json>> {
    std::ofstream(path) << "a,b\n1,2\n";
    // The writer reports the path it wrote to, but the answer leaves that member out, since the
    // file is temporary and gone by the time the caller reads it. The other members keep their
    // order before the ones added.
    co_return Json{{"rows", 1}, {"path", path}, {"truncated", false}};
  };
  auto r = block(inline_file_answer(core, "", "csv", writer));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(keys_of(*r),
            (std::vector<std::string>{"rows", "truncated", "name", "mime", "size", "data"}));
  EXPECT_EQ((*r)["name"], "");
  // Four characters on each of two lines, line breaks included, make 8 bytes; the data is the same
  // bytes in Base64.
  EXPECT_EQ((*r)["size"], 8);
  EXPECT_EQ((*r)["data"], "YSxiCjEsMgo=");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tmp"));

  FileWriter too_big = [](std::string path) -> Task<Result<Json>> {
    std::ofstream out(path, std::ios::binary);
    // Moving to the limit and writing one byte makes a file of one byte more than is allowed,
    // without writing out the content before it.
    out.seekp(static_cast<std::streamoff>(kInlineFileLimit));
    out.put('x');
    co_return Json::object();
  };
  set_ui_lang(Lang::en);
  auto big = block(inline_file_answer(core, "big.csv", "csv", too_big));
  // The language is put back before the checks, because a failed ASSERT leaves the test at once
  // and would keep it English for the tests after it.
  set_ui_lang(Lang::zh);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, "too_large");
  EXPECT_TRUE(big.error().message.starts_with("The file is 48 MB"));
  // The temporary file is removed on the refused path too, not just after an answer.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tmp"));
}

}  // namespace
}  // namespace rz
