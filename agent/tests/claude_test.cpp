// Claude Code mode against the real program from npm, pointed at the
// scripted Messages API peer (which also serves the MCP tools the program
// calls): discovery, version and sign-in status, whole turns with their
// stream-json events and tool summaries, kept children, --resume and the
// "No conversation found" retry, a hanging child that is stopped, and the
// launch's files. A scripted stand-in is used only for what the real
// program will not do on demand (flood its standard error, print broken
// lines).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "agent/cli.h"
#include "agent/session.h"
#include "agent/summary.h"
#include "agent/tests/support.h"
#include "agent/title.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"

namespace rz::agent {
namespace {

using namespace testing;
using rz::testing::TempDir;

// The temporary stream closes at the end of its statement, so the text is on disk before the
// permissions change and before a test runs the file. The default, owner_all, makes a written
// shell script executable; a test that needs a file it cannot run passes narrower permissions.
void write_file(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// Each test gets a fresh fixture, so kept children and recorded events do not carry over through
// maps or env. config is built from tmp.path(), so tmp has to stay declared before it.
struct ClaudeMode : ::testing::Test {
  EnglishTexts en;
  TempDir tmp{"rz-agent"};
  fs::path config = tmp.path() / "config";
  std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>();
  std::shared_ptr<AgentMaps> maps = std::make_shared<AgentMaps>();

  // TMPDIR is pointed into the test's own folder so that the folders made for a launch land there,
  // where turn_folders() counts them.
  void SetUp() override {
    RZ_NEED_CLAUDE();
    RZ_NEED_MESSAGES_PEER();
    fs::create_directories(config);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  // Later tests in this process must not go on using this fixture's folder.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Two calls with the same model give equal launches, which is what lets a second turn reuse the
  // kept child. The model name also picks how the scripted peer behaves: "tool" calls a tool,
  // "echo" answers with text, "hang" does not finish by itself.
  ClaudeLaunch launch(const std::string& model) {
    ClaudeLaunch l;
    l.program = claude_bin();
    l.config_dir = config;
    l.model = model;
    l.system_prompt = "You are a test.";
    l.user_text = "hello";
    l.mcp_address = messages_peer().mcp();
    l.session_token = "test-token";
    l.working_folder = tmp.path() / "work";
    // ANTHROPIC_BASE_URL sends the program's model requests to the scripted peer, so the key can
    // be a dummy.
    l.env = {{"MCP_TOOL_TIMEOUT", "660000"},
             {"ANTHROPIC_BASE_URL", messages_peer().base()},
             {"ANTHROPIC_API_KEY", "sk-test"},
             {"ENABLE_TOOL_SEARCH", "false"}};
    // With settings given here, LaunchFilesModesAndFailures expects a settings.json in the
    // launch's folder.
    l.settings = R"({"disableAllHooks":true})";
    return l;
  }
  // Blocks until the whole turn is over, so a test can read env and maps right after it. tab names
  // both the tab the events go to and the key of the kept child in maps->claude_sessions: calls
  // with the same tab compete for one child, and a different tab starts apart. The launch is taken
  // by value, so a caller can change its own copy and run it again.
  ClaudeTurnOutcome turn(ClaudeLaunch l, StopToken h = StopToken(), std::string tab = "tab-c") {
    TurnSink sink{"login", "Usual login", tab, "m1", maps, env};
    return block_on(test_runtime().executor(),
                    run_claude_code_session(std::move(l), std::move(h), sink, maps, tab));
  }
  // Looks directly under tmp, which works because SetUp points TMPDIR there. A kept child holds
  // one folder; zero means that no launch left anything behind.
  std::size_t turn_folders() {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(tmp.path()))
      n += e.path().filename().string().starts_with("rozuzover-agent-");
    return n;
  }
};

TEST_F(ClaudeMode, DiscoveryVersionAndStatus) {
  TempDir home{"rz-home"};
  const char* old_home = std::getenv("HOME");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after
  // setenv changes HOME.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  fs::create_directories(home.path() / ".local/bin");
  fs::create_symlink(claude_bin(), home.path() / ".local/bin/claude");
  auto find = [](std::optional<std::string> configured) {
    return block_on(test_runtime().executor(), find_claude_cli(std::move(configured)));
  };
  auto found = find(std::nullopt);
  ASSERT_TRUE(found) << found.error().text();
  // The result is the path of the link itself, not of the program it points to.
  EXPECT_EQ(*found, home.path() / ".local/bin/claude");
  // A configured value is trimmed, "~/" is expanded against HOME, and a folder stands for the
  // claude inside it.
  auto by_folder = find(std::string("  ~/.local/bin  "));
  ASSERT_TRUE(by_folder);
  EXPECT_EQ(*by_folder, home.path() / ".local/bin/claude");
  // A configured path that does not exist is an error, even though a claude could be found under
  // HOME. The message names the expanded path.
  auto missing = find(std::string("~/nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "claude not found at " + (home.path() / "nowhere").string());
  // A lone "~" is left as it is; the expansion needs the "~/" form.
  EXPECT_EQ(expand_home("~"), fs::path("~"));

  // The account folder is still empty, so the program reports nobody signed in. That is a normal
  // answer, so error stays null.
  auto st = block_on(test_runtime().executor(), claude_cli_status(std::nullopt, config));
  Json j = claude_status_json(st);
  EXPECT_EQ(j["installed"], true);
  EXPECT_EQ(j["path"], (home.path() / ".local/bin/claude").string());
  // Compared exactly, so installing another release of the program for the tests means changing
  // this string too.
  EXPECT_EQ(j["version"], "2.1.353");
  EXPECT_EQ(j["loggedIn"], false);
  EXPECT_EQ(j["authMethod"], "none");
  EXPECT_TRUE(j["error"].is_null()) << j.dump();
  // The key count catches a field that is added or dropped without this test being told.
  EXPECT_EQ(j.size(), 8u);

  // A program that cannot be found still gives a status: installed is false and error carries the
  // reason.
  auto gone =
      block_on(test_runtime().executor(), claude_cli_status(std::string("/no/claude"), config));
  EXPECT_FALSE(gone.installed);
  EXPECT_EQ(gone.error, "claude not found at /no/claude");
  ::setenv("HOME", saved.c_str(), 1);
}

// Odd outputs of the two status commands, from a stand-in.
TEST_F(ClaudeMode, StatusFromOddOutputs) {
  struct Case {
    const char* version;
    const char* auth;
    const char* auth_err;
    const char* error;
    bool logged_in;
  } cases[] = {
      {"1.2.3 (Claude Code)", "warning: old config\n{\"loggedIn\":true,\"email\":\"a@b.c\"}", "",
       nullptr, true},
      {"", "{\"email\":\"\"}", "", "unexpected `claude --version` output: ", false},
      {"9", "no json here", "broken pipe", "cannot read `claude auth status --json`: broken pipe",
       false},
      {"9", "  no json  ", "", "cannot read `claude auth status --json`: no json", false},
  };
  // In the first case the JSON is found after a warning line. In the second an empty version is an
  // error although the sign-in answer parses. The last two have no JSON: the message quotes
  // standard error when there is some ("broken pipe"), otherwise the trimmed standard output ("no
  // json").
  for (const auto& c : cases) {
    fs::path bin = tmp.path() / "standin" / "claude";
    // Called with --version the script exits 0; for the sign-in command it exits 1 even when it
    // printed good JSON, so the answer has to be read whatever the exit code. The case texts go
    // between single quotes in the script and must not contain one.
    write_file(bin, std::string("#!/bin/sh\nif [ \"$1\" = --version ]; then printf '%s' '") +
                        c.version + "'; exit 0; fi\nprintf '%s' '" + c.auth + "'\nprintf '%s' '" +
                        c.auth_err + "' >&2\nexit 1\n");
    auto st = block_on(test_runtime().executor(), claude_cli_status(bin.string(), std::nullopt));
    EXPECT_TRUE(st.installed);
    EXPECT_EQ(st.logged_in, c.logged_in) << c.auth;
    // The null check has to come first, since building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(st.error, c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.auth;
  }
  // The program would sleep for 30 seconds and is given 300 milliseconds, so the time limit is
  // what ends it.
  auto hang = block_on(
      test_runtime().executor(),
      run_claude(ClaudeCli{"/bin/sleep", std::nullopt}, {"30"}, std::chrono::milliseconds(300)));
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().text(), "timed out");
  // A program that cannot be started is told apart from a timeout: the error holds the path and
  // the system's own reason.
  auto nofile =
      block_on(test_runtime().executor(),
               run_claude(ClaudeCli{"/no/such/claude", std::nullopt}, {}, std::chrono::seconds(1)));
  ASSERT_FALSE(nofile);
  EXPECT_EQ(nofile.error().text(),
            "cannot start claude: /no/such/claude: No such file or directory");
}

// The steps depend on each other: each one uses the child, the process id or the session id left
// by the step before, so they cannot be reordered or split without rebuilding that state.
TEST_F(ClaudeMode, ATurnWithToolsThenAKeptChildThenResume) {
  auto out = turn(launch("tool"));
  // The streamed value is evaluated only when the check fails, which is when error holds something
  // to dereference.
  EXPECT_FALSE(out.error) << *out.error;
  auto types = env->types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "tool_start");
  EXPECT_EQ(types.back(), "done");
  auto ev = env->snapshot();
  EXPECT_EQ(ev[0]["name"], "list_connections");
  EXPECT_EQ(ev[1]["type"], "tool_end");
  EXPECT_EQ(ev[1]["summary"], "2 connections");
  EXPECT_EQ(ev.back()["stopReason"], "end_turn");
  EXPECT_TRUE(ev.back()["usage"].contains("cost_usd"));
  EXPECT_GT(ev.back()["usage"]["input_tokens"].get<int>(), 0);
  EXPECT_NE(out.text.find("Tool said: "), std::string::npos);
  ASSERT_TRUE(out.session_id);
  std::string first_id = *out.session_id;
  // The length of a UUID in text form: 32 hex digits and 4 hyphens, like the made-up id further
  // down.
  EXPECT_EQ(first_id.size(), 36u);

  // The child is kept; the next turn with the same settings writes to it.
  pid_t pid;
  {
    // Counted first, because operator[] would insert an empty entry for a missing tab and the next
    // line would then follow a null pointer.
    ASSERT_EQ(maps->claude_sessions.count("tab-c"), 1u);
    pid = maps->claude_sessions["tab-c"]->child->pid();
  }
  // The folder lives as long as the kept child, not just for one turn.
  EXPECT_EQ(turn_folders(), 1u);
  // The token's file is gone with the turn; the kept child still reaches
  // its tools.
  EXPECT_FALSE(fs::exists(maps->claude_sessions["tab-c"]->turn_folder / "mcp.json"));
  env->events.clear();
  auto tools_again = turn(launch("tool"));
  // An unchanged process id is the proof that the second turn wrote to the kept child and did not
  // start another.
  EXPECT_EQ(maps->claude_sessions["tab-c"]->child->pid(), pid);
  EXPECT_EQ(tools_again.session_id, first_id);
  ASSERT_GE(env->snapshot().size(), 2u);
  EXPECT_EQ(env->snapshot()[1]["summary"], "2 connections");
  env->events.clear();
  // The model is part of the fingerprint: a new child, resuming the stored
  // conversation as the driver asks.
  auto next = launch("echo");
  next.resume_session_id = first_id;
  auto again = turn(next);
  EXPECT_NE(maps->claude_sessions["tab-c"]->child->pid(), pid);
  EXPECT_EQ(again.session_id, first_id);
  EXPECT_EQ(env->types().back(), "done");
  pid = maps->claude_sessions["tab-c"]->child->pid();
  env->events.clear();
  // next still carries resume_session_id, but that field is not part of the fingerprint, so the
  // child started for the previous turn matches and is used again.
  auto third = turn(next);
  EXPECT_EQ(maps->claude_sessions["tab-c"]->child->pid(), pid);  // same child
  EXPECT_EQ(third.session_id, first_id);

  // A new child resumes the stored conversation.
  block_on(test_runtime().executor(), [](std::shared_ptr<AgentMaps> m) -> Task<bool> {
    // The maps come in as a parameter, so the coroutine's frame holds its own shared pointer while
    // it waits. block_on returns after the close is complete, which the two checks below rely on.
    co_await close_claude_session(m, "tab-c");
    co_return true;
  }(maps));
  // Signal 0 only asks whether the process exists. A child that ended but was not reaped would
  // still be found, so -1 shows that it was also waited for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(turn_folders(), 0u);
  auto l = launch("echo");
  l.resume_session_id = first_id;
  env->events.clear();
  auto resumed = turn(l);
  EXPECT_FALSE(resumed.error);
  EXPECT_EQ(resumed.session_id, first_id);
  EXPECT_EQ(env->types().back(), "done");

  // A conversation the program does not have: retried in a new one, and
  // the person sees only the retried turn.
  l.resume_session_id = "0b6f9c52-1111-4222-8333-444455556666";
  env->events.clear();
  // A tab of its own keeps the child still held for "tab-c" out of this turn.
  auto fresh = turn(l, StopToken(), "tab-d");
  EXPECT_FALSE(fresh.error) << *fresh.error;
  ASSERT_TRUE(fresh.session_id);
  EXPECT_NE(*fresh.session_id, *l.resume_session_id);
  // The exact list also rules out an error, or a second "done", coming from the first attempt.
  EXPECT_EQ(env->types(), (std::vector<std::string>{"text", "text", "done"}));
}

TEST_F(ClaudeMode, AHangingChildIsStoppedAndKilled) {
  StopToken h;
  // The token is captured by value, and the turn gets another copy: copies share one stop state,
  // so stopping this one reaches the turn. The delay lets the turn get under way first; a token
  // stopped beforehand takes the other path, tested below.
  std::thread stop([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    h.stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto out = turn(launch("hang"), h);
  stop.join();
  // The bound covers the 2.5 seconds before the stop as well as the time taken to end the child.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(env->snapshot().back()["stopReason"], "cancelled");
  // A stopped child is not kept for the next turn: its entry and its folder both go.
  EXPECT_EQ(maps->claude_sessions.count("tab-c"), 0u);
  EXPECT_EQ(turn_folders(), 0u);

  // Cancelled before it starts: nothing is launched.
  env->events.clear();
  StopToken h2;
  h2.stop();
  turn(launch("echo"), h2);
  // The turn still ends with "done", so whoever listens to the tab is not left waiting.
  EXPECT_EQ(env->types(), std::vector<std::string>{"done"});
  EXPECT_EQ(turn_folders(), 0u);
}

// What the real program cannot be made to do on demand: a stand-in floods
// standard error, prints a line that is not UTF-8 and one far over the line
// bound, and ends with or without a result.
TEST_F(ClaudeMode, FloodsBrokenLinesAndAMissingResult) {
  fs::path bin = tmp.path() / "standin" / "claude";
  // The script waits for the turn's message, then writes 200,000 bytes and "tail-end" to standard
  // error before any output. That is more than a pipe normally holds, so the script would block
  // here if standard error were not drained while the turn waits for output. printf turns \351
  // into the single byte 0xE9, which is not valid UTF-8 on its own. The sleep keeps the process up
  // after its result, so that it can be kept.
  write_file(bin,
             "#!/bin/sh\n"
             "read line\n"
             "head -c 200000 /dev/zero | tr '\\0' 'e' >&2\n"
             "printf 'tail-end' >&2\n"
             "if [ \"$RESULT\" = yes ]; then\n"
             "  printf "
             "'{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{"
             "\"type\":\"text_delta\",\"text\":\"caf\\351\"}}}\\n'\n"
             "  head -c 9000000 /dev/zero | tr '\\0' 'x'; printf '\\n'\n"
             "  printf '{\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s-1\"}\\n'\n"
             "  sleep 5\n"
             "fi\n");
  auto l = launch("echo");
  l.program = bin;
  // Added last, since env.back() further down switches this same variable to "no".
  l.env.emplace_back("RESULT", "yes");
  auto ok = turn(l);
  EXPECT_FALSE(ok.error);
  auto ev = env->snapshot();
  // One text and one "done": the line of 9,000,000 bytes gives no event and does not end the turn,
  // as the result after it is still read.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["delta"], "caf\xEF\xBF\xBD");  // decoded with a replacement character
  // The result record has no stop reason, so its subtype is reported instead.
  EXPECT_EQ(ev[1]["stopReason"], "success");
  ASSERT_EQ(maps->claude_sessions.count("tab-c"), 1u);
  {
    auto& tail = *maps->claude_sessions["tab-c"]->stderr_tail;
    // The child is still up and its standard error may still be arriving, so the bytes are read
    // under their mutex.
    std::lock_guard lock(tail.m);
    // 200,008 bytes were written and the last 16,384 are kept.
    EXPECT_EQ(tail.bytes.size(), 16384u);
  }

  env->events.clear();
  l.env.back().second = "no";
  auto failed = turn(l);
  ASSERT_TRUE(failed.error);
  std::string prefix = "claude exited without a result: ";
  // rfind with position 0 looks at the start of the string only, so this is a prefix check.
  EXPECT_EQ(failed.error->rfind(prefix, 0), 0u);
  // The message quotes 600 characters, far fewer than the tail holds.
  EXPECT_EQ(char_count(failed.error->substr(prefix.size())), 600u);
  // Neither the failed launch nor the child kept by the first turn leaves a folder.
  EXPECT_EQ(turn_folders(), 0u);
}

TEST_F(ClaudeMode, LaunchFilesModesAndFailures) {
  auto l = launch("echo");
  l.program = "/bin/cat";  // stays up reading its input
  // A prompt of spaces alone counts as no prompt, which is why system.md is expected to be absent
  // below.
  l.system_prompt = "   ";
  auto s = spawn_claude_code(test_runtime().executor(), l, std::nullopt);
  ASSERT_TRUE(s) << s.error();
  fs::path folder = (*s)->turn_folder;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // mcp.json holds the session token, so the folder and the file must be closed to other users.
  // The mask drops the file type bits that stat also returns.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(folder / "mcp.json");
  std::string mcp((std::istreambuf_iterator<char>(f)), {});
  // The whole text is compared, so key order and spacing count. The server name "tlm" must agree
  // with the mcp__tlm prefix used for the tool names and the --allowedTools argument.
  EXPECT_EQ(mcp, R"({"mcpServers":{"tlm":{"type":"http","url":")" + messages_peer().mcp() +
                     R"(","headers":{"Authorization":"Bearer test-token"}}}})");
  EXPECT_FALSE(fs::exists(folder / "system.md"));
  EXPECT_TRUE(fs::exists(folder / "settings.json"));
  // Taken before the reset, after which there is no session left to ask.
  pid_t pid = (*s)->child->pid();
  // Dropping the session is all the cleanup there is: by the time reset returns, the folder is
  // deleted and the child is ended and reaped.
  s->reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(::kill(pid, 0), -1);

  l.program.clear();
  auto none = spawn_claude_code(test_runtime().executor(), l, std::nullopt);
  EXPECT_EQ(none.error(), "Claude Code CLI not found");
  l.program = "/bin/cat";
  // This plain file serves twice: no folder can be created beneath it, and it has no execute
  // permission, so it cannot be started as a program.
  write_file(tmp.path() / "file", "x", fs::perms::owner_read | fs::perms::owner_write);
  l.working_folder = tmp.path() / "file" / "sub";
  auto nodir = spawn_claude_code(test_runtime().executor(), l, std::nullopt);
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().rfind("cannot create working directory ", 0), 0u);
  l.working_folder = tmp.path() / "work";
  l.program = tmp.path() / "file";  // not executable
  auto noexec = spawn_claude_code(test_runtime().executor(), l, std::nullopt);
  ASSERT_FALSE(noexec);
  EXPECT_EQ(noexec.error(), "cannot start claude: " + l.program.string() + ": Permission denied");
  // Launches that fail partway also clean up after themselves.
  EXPECT_EQ(turn_folders(), 0u);
}

TEST_F(ClaudeMode, TabTitleThroughTheProgram) {
  // The program reads its key and address from the account's settings.
  write_file(config / "settings.json", R"({"env":{"ANTHROPIC_BASE_URL":")" +
                                           messages_peer().base() +
                                           R"(","ANTHROPIC_API_KEY":"sk-test"}})");
  auto title = block_on(test_runtime().executor(),
                        tab_title(ClaudeCli{claude_bin(), config}, "select 1", "orders"));
  // The peer answers "Hello from the peer"; the title is its first 16 characters.
  EXPECT_EQ(title, "Hello from the p");
  // Title runs use a folder prefix of their own, which turn_folders() does not count.
  std::size_t left = 0;
  for (auto& e : fs::directory_iterator(tmp.path()))
    left += e.path().filename().string().starts_with("rozuzover-title-");
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace rz::agent

namespace rz::agent {
namespace {

using namespace testing;

// Goes through run_turn, which builds the launch from the request, where the other tests pass a
// launch of their own.
TEST_F(ClaudeMode, TheDriverInClaudeCodeMode) {
  // Gives a request that would succeed, so each failure below comes from the one thing its case
  // changes.
  auto request = [&](std::string tab) {
    auto r = turn_request(env, maps, std::move(tab), true);
    r.conversation_folder = tmp.path() / "conv";
    r.system_prompt = "You are a test.";
    r.claude = ClaudeReady{
        ClaudeCli{claude_bin(), config},
        "echo",
        {{"ANTHROPIC_BASE_URL", messages_peer().base()}, {"ANTHROPIC_API_KEY", "sk-test"}}};
    return r;
  };
  auto run = [](TurnRequest r) { block_on(test_runtime().executor(), run_turn(std::move(r))); };

  // The driver takes the address of the MCP service from env; the last case below clears it to
  // make the turn fail.
  env->address = messages_peer().mcp();
  run(request("t1"));
  EXPECT_EQ(env->types().back(), "done");
  ASSERT_TRUE(env->rows["t1"].session_id);
  EXPECT_EQ(env->rows["t1"].session_id->size(), 36u);
  EXPECT_EQ(env->identities["t1"], "login");
  EXPECT_TRUE(env->rows["t1"].data.back()["error"].is_null());
  // The answer is stored with the tab's row as well as streamed, so it can be read back after the
  // turn.
  EXPECT_EQ(env->rows["t1"].data.back()["parts"][0]["text"], "Hello from the peer");

  // An empty std::monostate stands for a program that was not found, and address says whether the
  // MCP service has one.
  struct Case {
    ClaudeResolution claude;
    bool address;
    const char* message;
  } cases[] = {
      {ClaudeFailed{"the account folder is missing"}, true, "the account folder is missing"},
      {std::monostate{}, true,
       "Claude Code wasn't found on this computer. Install it, or set its path in Settings → "
       "Models."},
      {ClaudeReady{ClaudeCli{claude_bin(), config}, "echo", {}}, false,
       "The built-in MCP service isn't running"},
  };
  int i = 0;
  for (auto& c : cases) {
    env->events.clear();
    // A new tab for each case ("f0", "f1", "f2") keeps its saved messages apart from those of the
    // case before.
    std::string tab = "f" + std::to_string(i++);
    auto r = request(tab);
    r.claude = c.claude;
    if (!c.address) env->address.reset();
    run(std::move(r));
    // Put back after each run, or the cases after a cleared address would fail for the wrong
    // reason.
    env->address = messages_peer().mcp();
    // The turn ends with a single "error" and no "done", and the same wording is both sent and
    // saved.
    EXPECT_EQ(env->types(), std::vector<std::string>{"error"});
    EXPECT_EQ(env->snapshot()[0]["message"], c.message);
    EXPECT_EQ(env->rows[tab].data.back()["error"], c.message);
  }

  // A program path that went away: the failure is worded for the person and
  // the sign-in states are refreshed.
  env->events.clear();
  // Unlike the std::monostate case, the program was resolved here and is missing only when it is
  // launched. The person still reads the same sentence.
  auto r = request("t-gone");
  r.claude = ClaudeReady{ClaudeCli{tmp.path() / "gone/claude", std::nullopt}, "echo", {}};
  run(std::move(r));
  EXPECT_EQ(env->snapshot().back()["message"],
            "Claude Code wasn't found on this computer. Install it, or set its path in Settings → "
            "Models.");
  // The count covers the whole test, so the good turn and the three failures above asked for no
  // refresh.
  EXPECT_EQ(env->refreshes, 1);
}

// An init record with an empty session id never replaces the conversation's.
TEST_F(ClaudeMode, AnEmptySessionIdKeepsTheStoredOne) {
  fs::path bin = tmp.path() / "standin" / "claude";
  write_file(bin,
             "#!/bin/sh\nread line\n"
             "printf '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"\"}\\n'\n"
             "printf '{\"type\":\"result\",\"subtype\":\"success\"}\\n'\nsleep 5\n");
  auto l = launch("echo");
  l.program = bin;
  l.resume_session_id = "keep-me";
  auto out = turn(l);
  // The init record has an empty id and the result record has none. If the empty one were taken,
  // the next turn would have no conversation to resume.
  EXPECT_EQ(out.session_id, "keep-me");
}

}  // namespace
}  // namespace rz::agent

namespace rz::agent {
namespace {

using namespace testing;

// The real program's own flood: its debug log on standard error, more than
// the kept tail, while the turn goes on normally.
TEST_F(ClaudeMode, TheProgramsDebugLogOnStandardError) {
  auto l = launch("echo");
  l.extra_args = {"--debug-to-stderr"};
  auto out = turn(l);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(env->types().back(), "done");
  ASSERT_EQ(maps->claude_sessions.count("tab-c"), 1u);
  auto& tail = *maps->claude_sessions["tab-c"]->stderr_tail;
  // Declared outside the block so that tail.m is released before captured_output_text is given the
  // same tail.
  std::size_t kept;
  {
    std::lock_guard lock(tail.m);
    kept = tail.bytes.size();
  }
  EXPECT_LE(kept, 16384u);
  // The size of the log varies from run to run, so it is held between two bounds: the upper one is
  // the cap, and the lower one shows that a real amount of log was collected.
  EXPECT_GT(kept, 4096u);
  EXPECT_NE(captured_output_text(tail).find("[DEBUG]"), std::string::npos);
}

}  // namespace
}  // namespace rz::agent
