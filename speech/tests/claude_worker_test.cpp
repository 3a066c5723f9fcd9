// The Claude Code children of the tidy-up, against the real program from
// npm talking to the scripted Messages API peer: one child per system
// prompt kept between questions and cleared after each, a cancelled
// question and the answers it leaves owed, a time-out, a child that stops
// and is replaced once, eviction of the least recently used of four, the
// idle close, and every child ended with its process group.
#include "speech/claude_worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/process.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace rz::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Messages API peer, started once for this program.
struct MessagesPeer {
  // Stays -1 when the start failed, and the destructor's check relies on that: kill with -1 would
  // signal every process this user may signal.
  pid_t pid = -1;
  int port = 0;
  ~MessagesPeer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};
MessagesPeer& peer() {
  static MessagesPeer p = [] {
    MessagesPeer out;
    ProcessSpec spec;
    spec.argv = {"/usr/bin/python3",
                 (rz::testing::source_dir() / "tests" / "peers" / "messages" / "peer.py").string(),
                 "--port", "0"};
    spec.out = ChildStream::pipe;
    spec.err = ChildStream::null;
    spec.die_with_parent = true;  // also when this program is killed
    auto started = start_process(spec);
    if (!started) return out;
    out.pid = started->pid;
    // Read one byte at a time up to the first newline, as the port is expected on the peer's first
    // line. If the pipe closes early the loop ends too, and the port stays 0.
    std::string line;
    char c;
    while (::read(started->out.get(), &c, 1) == 1 && c != '\n') line += c;
    // The offset 5 skips "port ", so "port 4312" gives 4312.
    if (line.starts_with("port ")) out.port = std::atoi(line.c_str() + 5);
    return out;
  }();
  return p;
}

// A path from RZ_CLAUDE_BIN is taken as it stands; only the npm copy is checked for being
// executable. An empty result means there is no program, which SetUp reports.
std::string claude_bin() {
  if (const char* b = std::getenv("RZ_CLAUDE_BIN"); b && *b) return b;
  auto p = rz::testing::npm_dir() / "node_modules" / "@anthropic-ai" / "claude-code-linux-x64" /
           "claude";
  return ::access(p.c_str(), X_OK) == 0 ? p.string() : std::string();
}

// No process is left in the child's group (killed ones may take a moment
// to be reaped).
bool gone(pid_t pid) {
  // Forty looks 50 ms apart, so a group that lingers for about two seconds makes this false.
  for (int i = 0; i < 40; ++i) {
    // The negative pid addresses the whole group, and signal 0 only asks whether it exists. ESRCH
    // is the one error that proves it empty; this needs the child to lead its own group.
    if (::kill(-pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Gives each test a fresh temporary folder, while the peer is shared: the first SetUp that reaches
// peer() starts it, and a port of 0 marks a failed start.
class ClaudeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (claude_bin().empty())
      RZ_MISSING_PEER("the Claude Code program (npm @anthropic-ai/claude-code-linux-x64)");
    if (peer().port == 0) RZ_MISSING_PEER("the Messages API peer did not start");
  }
  // The model name picks how the peer behaves: with "say:Fine." the tests expect the answer
  // "Fine.", while "slow" and "hang" serve the cancel and the time-out. The configuration folder
  // lies in the temporary folder, so an inherited one is not used.
  std::shared_ptr<ClaudeWorker> worker(const std::string& model, ClaudeTiming timing = {}) {
    fs::create_directories(dir.path() / "config");
    EnvList env{{"ANTHROPIC_API_KEY", "sk-test"},
                {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(peer().port)},
                {"CLAUDE_CONFIG_DIR", (dir.path() / "config").string()}};
    return ClaudeWorker::create(claude_bin(), env, dir.path() / "speech-claude", model, timing);
  }
  rz::testing::TempDir dir{"rz-speech-claude"};
  StopToken token;
};

// Needs neither the program nor the peer, so it is a plain test outside the fixture.
TEST(ClaudeRunner, LinesArgumentsAndAnswers) {
  EXPECT_EQ(claude_message_line("a\n\"b\" 中"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
            "\"text\":\"a\\n\\\"b\\\" 中\"}]}}\n");
  auto args = claude_speech_arguments("haiku", "line one\nline \"two\"");
  // The positions are part of the check: the model is at 7 and the system prompt is the last
  // argument, passed whole with its newline and quotes unescaped.
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args[7], "haiku");
  EXPECT_EQ(args[10], "");
  EXPECT_EQ(args[13], "");
  EXPECT_EQ(args[15], "line one\nline \"two\"");
  struct Case {
    Json result;
    std::expected<std::string, std::string> answer;
  };
  // An answer is trimmed, an error text is cut from 300 characters to 200, and an error without
  // text gets a fixed message. Only a boolean is_error counts, so the string "true" still leaves
  // "ok" as an answer; a missing result reads as empty.
  const std::vector<Case> cases = {
      {Json{{"result", "  hi \n"}}, "hi"},
      {Json{{"result", std::string(300, 'x')}, {"is_error", true}},
       std::unexpected(std::string(200, 'x'))},
      {Json{{"result", ""}, {"is_error", true}},
       std::unexpected("Claude Code answered with an error")},
      {Json{{"result", "ok"}, {"is_error", "true"}}, "ok"},
      {Json{{"type", "result"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_claude_answer(c.result), c.answer) << c.result;
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CODE_ENTRYPOINT", "x", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/inherited", 1);
  // The variables set just above in this process play the inherited ones: the first two must not
  // reach the child, while the configuration folder passes through unless the caller gives one.
  auto env = claude_child_environment({{"PATH", "/p"}});
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  EXPECT_FALSE(has("CLAUDECODE=1"));
  EXPECT_FALSE(has("CLAUDE_CODE_ENTRYPOINT=x"));
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=/inherited"));
  EXPECT_TRUE(has("PATH=/p"));
  // The caller's value has to replace the inherited one, not stand beside it as a second entry.
  env = claude_child_environment({{"CLAUDE_CONFIG_DIR", "/mine"}});
  EXPECT_FALSE(has("CLAUDE_CONFIG_DIR=/inherited"));
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=/mine"));
  ::unsetenv("CLAUDECODE");
  ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  auto config = tidy_run_config("claude", {{"PATH", "/p"}, {"CLAUDE_CONFIG_DIR", "/c"}}, "");
  EXPECT_EQ(config.model, "haiku");
  // PATH was given first, yet CLAUDE_CONFIG_DIR comes out first: the environment is sorted, so the
  // order in which a caller lists it does not change the worker key.
  EXPECT_EQ(config.environment.front().first, "CLAUDE_CONFIG_DIR");
  std::string key = "claude";
  // The NUL is added as a character; as a string literal it would count as empty and the parts
  // would run together.
  for (const char* part : {"haiku", "CLAUDE_CONFIG_DIR=/c", "PATH=/p"})
    key += '\0' + std::string(part);
  EXPECT_EQ(claude_worker_key(config), key);
}

TEST_F(ClaudeWorkerTest, OneChildPerPromptClearedBetweenQuestions) {
  auto w = worker("say:Tidied.");
  auto first = w->ask("You tidy.", "check the century logs", token);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "Tidied.");
  auto pids = w->child_pids();
  ASSERT_EQ(pids.size(), 1u);
  // The second question reads the answer to "/clear" first, then its own.
  auto second = w->ask("You tidy.", "again", token);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "Tidied.");
  // The same pid shows that the second question went to the child already running.
  EXPECT_EQ(w->child_pids(), pids);
  EXPECT_EQ(w->session_count(), 1u);
  // A cancel token set before the call touches no session.
  StopToken set;
  set.stop();
  EXPECT_EQ(w->ask("Another prompt.", "x", set).error().kind, FastModelError::Kind::Cancelled);
  EXPECT_EQ(w->session_count(), 1u);
  // Destroying the worker closes its children with their groups.
  w.reset();
  // The pid was copied before the reset, since the worker can no longer be asked for it.
  EXPECT_TRUE(gone(pids[0]));
}

TEST_F(ClaudeWorkerTest, ACancelledQuestionLeavesTwoAnswersOwed) {
  auto w = worker("slow");
  StopToken cancel;
  // ask blocks its caller until it has a result, so the cancel has to come from another thread.
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    cancel.stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto cancelled = w->ask("You tidy.", "slowly", cancel);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, FastModelError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto pids = w->child_pids();
  ASSERT_EQ(pids.size(), 1u);
  // The next question throws the two owed answers away and gets its own.
  auto next = w->ask("You tidy.", "again", token);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, "Hello from the peer");
  EXPECT_EQ(w->child_pids(), pids);
}

TEST_F(ClaudeWorkerTest, ATimeOutKillsTheChildAndItsGroup) {
  ClaudeTiming timing;
  timing.answer = 4s;
  auto w = worker("hang", timing);
  // Starts the child before there is a question, so its pid can be noted; after the time-out the
  // worker no longer lists it.
  w->prepare("You tidy.");
  auto pids = w->child_pids();
  ASSERT_EQ(pids.size(), 1u);
  auto r = w->ask("You tidy.", "x", token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FastModelError::Kind::TimedOut);
  EXPECT_EQ(r.error().text(), "the fast model did not answer in time");
  EXPECT_TRUE(w->child_pids().empty());
  EXPECT_TRUE(gone(pids[0]));
}

TEST_F(ClaudeWorkerTest, AStoppedChildIsReplacedOnce) {
  auto w = worker("say:Fine.");
  ASSERT_TRUE(w->ask("You tidy.", "x", token));
  auto pids = w->child_pids();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  // kill does not wait for the child to die, so its end may show before or during this question;
  // either way the answer must come from a new child.
  auto r = w->ask("You tidy.", "y", token);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "Fine.");
  auto now = w->child_pids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], pids[0]);
  // A child that stops at once, twice: the question fails.
  auto quits = ClaudeWorker::create("/bin/false", {}, dir.path() / "q", "haiku");
  // /bin/false exits whatever its arguments, so the replacement stops as well and the error
  // reaches the caller.
  auto failed = quits->ask("You tidy.", "x", token);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Claude Code stopped: ")) << failed.error().text();
  // A path that does not exist fails at the start itself, which has a message of its own, apart
  // from that of a child that ran and stopped.
  auto missing = ClaudeWorker::create((dir.path() / "no-such-program").string(), {},
                                      dir.path() / "m", "haiku");
  auto not_started = missing->ask("You tidy.", "x", token);
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().text().starts_with("Claude Code could not be started: "))
      << not_started.error().text();
}

TEST_F(ClaudeWorkerTest, TheFifthPromptEvictsTheLeastRecentlyUsed) {
  auto w = worker("say:Ok.");
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(w->ask("prompt " + std::to_string(i), "x", token));
    // The pause keeps the last-use times apart, so that which prompt is oldest is never a tie.
    std::this_thread::sleep_for(10ms);
  }
  auto before = w->child_pids();
  ASSERT_EQ(before.size(), 4u);
  // Using prompt 0 again makes prompt 1 the oldest.
  ASSERT_TRUE(w->ask("prompt 0", "x", token));
  ASSERT_TRUE(w->ask("prompt 4", "x", token));
  EXPECT_EQ(w->session_count(), 4u);
  auto after = w->child_pids();
  EXPECT_EQ(after.size(), 4u);
  int evicted = 0;
  // Pids do not tell their prompts, so the lists are compared: exactly one of the first four
  // children must be gone, with its group, and the other three must have stayed.
  for (pid_t p : before)
    if (std::find(after.begin(), after.end(), p) == after.end()) {
      ++evicted;
      EXPECT_TRUE(gone(p));
    }
  EXPECT_EQ(evicted, 1);
}

TEST_F(ClaudeWorkerTest, AnIdleChildIsClosed) {
  ClaudeTiming timing;
  // With a sweep every 200 ms, the child should close roughly a second after its last use; the
  // loop below allows about five seconds before the check fails.
  timing.idle = 800ms;
  timing.sweep = 200ms;
  auto w = worker("say:Ok.", timing);
  ASSERT_TRUE(w->ask("You tidy.", "x", token));
  auto pids = w->child_pids();
  ASSERT_EQ(pids.size(), 1u);
  for (int i = 0; i < 50 && !w->child_pids().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(w->child_pids().empty());
  EXPECT_TRUE(gone(pids[0]));
  EXPECT_EQ(w->session_count(), 1u);  // the session stays, without a child
  // The session that was kept has to start a new child for this question.
  auto again = w->ask("You tidy.", "x", token);
  ASSERT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace rz::speech
