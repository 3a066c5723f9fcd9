// The Claude Code program's output records read into turn events, and the
// launch's pure parts: environment cleaning, PATH, fingerprint, arguments.
#include "agent/stream_json.h"

#include <gtest/gtest.h>

#include "agent/child.h"
#include "agent/cli.h"
#include "agent/session.h"
#include "base/lang.h"

namespace rz::agent {
namespace {

// One state runs through all the lines, as in a real turn, so later lines see the messages, tools
// and session id left by earlier ones. A second call with the same state carries on from there.
std::vector<TurnEvent> feed(ClaudeStreamState& st, std::initializer_list<std::string_view> lines) {
  std::vector<TurnEvent> out;
  for (auto l : lines)
    for (auto& e : cli_event(st, l)) out.push_back(std::move(e));
  return out;
}

// Blank lines, JSON that is not an object, text that is not JSON and unknown record types are
// skipped without an error, so one odd line cannot end a turn.
TEST(StreamJson, LinesThatYieldNothing) {
  ClaudeStreamState st;
  for (
      std::string_view line :
      {"   ", "[1,2]", "not json", "{\"type\":\"nope\"}",
       R"({"type":"assistant","parent_tool_use_id":"t1","session_id":"s9","message":{"content":[{"type":"text","text":"sub"}]}})"})
    EXPECT_TRUE(cli_event(st, line).empty()) << line;
  EXPECT_FALSE(st.session_id);  // a sub-agent's line changes nothing
  EXPECT_EQ(st.answer_text, "");
}

// The program can send a message twice: in pieces as stream events, then whole as an assistant
// record. The message id ties the two together.
TEST(StreamJson, PartialMessagesAreNotTakenTwice) {
  ClaudeStreamState st;
  auto ev = feed(
      st,
      {
          R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"message_start","message":{"id":"m"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}}})",
          R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"t1","name":"mcp__tlm__propose_query","input":{"a":1}}]}})",
      });
  // "Hel", "lo" and the tool. The assistant record for "m" repeats text that was already streamed,
  // so only its tool call is taken, and the empty thinking piece gives nothing. A null
  // parent_tool_use_id counts as the main conversation.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].as<TurnEvent::Text>()->delta, "Hel");
  EXPECT_EQ(ev[1].as<TurnEvent::Text>()->delta, "lo");
  EXPECT_EQ(ev[2].as<TurnEvent::ToolStart>()->name, "propose_query");
  EXPECT_EQ(st.answer_text, "Hello");

  // No pieces were seen for message "n", so its text and thinking are taken from the whole record.
  // The empty text block gives no event.
  ClaudeStreamState whole;
  auto ev2 = feed(
      whole,
      {R"({"type":"assistant","message":{"id":"n","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hi"},{"type":"text","text":""}]}})"});
  ASSERT_EQ(ev2.size(), 2u);
  EXPECT_EQ(ev2[0].as<TurnEvent::Thinking>()->delta, "hm");
  EXPECT_EQ(whole.answer_text, "Hi");
}

TEST(StreamJson, ToolResultsSessionsAndMcpStatus) {
  set_ui_lang(Lang::en);
  ClaudeStreamState st;
  auto ev = feed(
      st,
      {
          R"({"type":"system","subtype":"init","session_id":"s1","mcp_servers":[{"name":"other","status":"failed"},{"name":"tlm","status":"connected"}]})",
          R"({"type":"system","subtype":"init","session_id":"s2"})",
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"mcp__tlm_x"},{"type":"tool_use","id":"t1","name":"again"},{"type":"tool_use","id":"t2","name":"mcp__rozuzover__query"}]}})",
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"{\"connections\":[1,2]}"}]},{"type":"tool_result","tool_use_id":"t1","content":"x"},{"type":"tool_result","tool_use_id":"t9","content":"  plain words  ","is_error":true}]}})",
      });
  // One session start, two tool starts and two tool ends. The second init updates the stored id
  // without an event, and the repeated start and the repeated result for "t1" are ignored.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].as<TurnEvent::SessionStarted>()->session_id, "s1");
  EXPECT_EQ(st.session_id, "s2");
  // The name has one underscore after "tlm", not two, so it does not carry the server prefix and
  // stays whole. A call without input gets an empty object.
  EXPECT_EQ(ev[1].as<TurnEvent::ToolStart>()->name, "mcp__tlm_x");
  EXPECT_EQ(ev[1].as<TurnEvent::ToolStart>()->input, Json::object());
  // Both the mcp__tlm__ and the mcp__rozuzover__ prefixes are removed.
  EXPECT_EQ(ev[2].as<TurnEvent::ToolStart>()->name, "query");
  auto* end = ev[3].as<TurnEvent::ToolEnd>();
  // The tool's answer is JSON inside a text block. It is parsed before it is summed up, which is
  // how the two entries can be counted.
  EXPECT_EQ(end->summary, "2 connections");
  EXPECT_TRUE(end->ok);
  // No start was seen for "t9", so its end is still reported but has no name and no elapsed time.
  // Text that is not JSON is passed on with its spaces.
  auto* unknown = ev[4].as<TurnEvent::ToolEnd>();
  EXPECT_EQ(unknown->name, "");
  EXPECT_EQ(unknown->output, Json("  plain words  "));
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->elapsed_ms, 0u);
  // The server called "other" failed, but only the status of "tlm" is recorded here.
  EXPECT_FALSE(st.mcp_failure_status);
  // "t2" started and got no result, so it is still open.
  auto open = unfinished_tools(st);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].first, "t2");

  feed(
      st,
      {R"({"type":"system","subtype":"init","mcp_servers":[{"name":"tlm","status":"needs-auth"}]})"});
  EXPECT_EQ(st.mcp_failure_status, "needs-auth");

  // Text that looks like JSON but does not parse stays text, null becomes an empty string, and
  // other values pass through unchanged.
  EXPECT_EQ(tool_result_value(Json("[not json")), Json("[not json"));
  EXPECT_EQ(tool_result_value(Json(nullptr)), Json(""));
  EXPECT_EQ(tool_result_value(Json(true)), Json(true));
}

TEST(StreamJson, ResultRecords) {
  struct Case {
    const char* line;
    std::optional<double> cost;
    // The trimmed result text comes first ("bad"), then the errors joined with "; ", where an
    // object gives its message, and last a general sentence with the subtype in brackets.
    const char* error_text;
  } cases[] = {
      {R"({"type":"result","model_usage_since_last_result":{},"total_cost_usd":0.5,"usage":{"input_tokens":3,"output_tokens":-1}})",
       0.0, "claude reported an error ()"},
      {R"({"type":"result","model_usage_since_last_result":{"a":{"costUSD":0.25},"b":{"costUSD":0.5},"c":{}},"subtype":"s"})",
       0.75, "claude reported an error (s)"},
      {R"({"type":"result","total_cost_usd":0.5,"result":"  bad  "})", 0.5, "bad"},
      {R"({"type":"result","is_error":true,"result":"","errors":["one",{"message":"two"}]})",
       std::nullopt, "one; two"},
  };
  for (const auto& c : cases) {
    ClaudeStreamState st;
    // A result record gives no event; it is stored in the state for the caller to act on.
    EXPECT_TRUE(cli_event(st, c.line).empty());
    ASSERT_TRUE(st.result) << c.line;
    // Costs per model win over the total when the field is there, even if it is empty: the first
    // case gives 0, not 0.5. The second adds 0.25 and 0.5 and skips the model without a cost. With
    // neither field the cost stays unset, which is not the same as zero.
    EXPECT_EQ(st.result->usage.cost_usd, c.cost) << c.line;
    EXPECT_EQ(result_error_text(*st.result), c.error_text) << c.line;
  }
  ClaudeStreamState st;
  cli_event(st, cases[0].line);
  EXPECT_EQ(st.result->usage.input_tokens, 3u);
  // The record says -1; a negative count is read as zero, so it cannot wrap round in an unsigned
  // field.
  EXPECT_EQ(st.result->usage.output_tokens, 0u);
  EXPECT_EQ(cli_text_content("hi", {Json{{"type", "image"}}}).dump(),
            R"([{"type":"text","text":"hi"},{"type":"image"}])");
}

// Only some of these names count. "ANTHROPIC_" matches as a bare prefix while "ANTHROPIC" does
// not, the token name must match in full, and the lower-case name is passed over.
TEST(ClaudeSettings, SignInVariablesInOrder) {
  std::vector<std::string> names = {"ANTHROPIC",
                                    "ANTHROPIC_BASE_URL",
                                    "anthropic_api_key",
                                    "CLAUDE_CODE_OAUTH_TOKEN_X",
                                    "ANTHROPIC_",
                                    "PATH",
                                    "CLAUDE_CODE_OAUTH_TOKEN"};
  std::vector<std::string> found;
  // Each call moves pos past the name it returns, so repeated calls walk the list once and the
  // loop ends when nothing is left.
  std::size_t pos = 0;
  while (auto n = first_claude_auth_env_var(names, pos)) found.push_back(*n);
  EXPECT_EQ(found, (std::vector<std::string>{"ANTHROPIC_BASE_URL", "ANTHROPIC_",
                                             "CLAUDE_CODE_OAUTH_TOKEN"}));
}

TEST(ChildCommand, EnvironmentAndPath) {
  EnvPairs inherited = {{"anthropic_api_key", "x"},
                        {"ANTHROPIC", "keep"},
                        {"CLAUDE_CODE_GIT_BASH_PATH", "keep"},
                        {"CLAUDE_CODE_ENTRYPOINT", "x"},
                        {"CLAUDE_CONFIG_DIRX", "keep"},
                        {"CLAUDE_CONFIG_DIR", "x"},
                        {"CLAUDECODE", "1"},
                        {"Claude_Pid", "1"},
                        {"HOME", "/h"},
                        {"PATH", "/opt/npm/bin/:/usr/bin::/opt/npm/bin"}};
  Command cmd = claude_command(ClaudeCli{"/opt/npm/bin/claude", std::nullopt}, inherited);
  std::map<std::string, std::string> env(cmd.env.begin(), cmd.env.end());
  // Five of the ten inherited variables are dropped, whatever their letter case: anthropic_api_key
  // and Claude_Pid go too. Near misses such as ANTHROPIC and CLAUDE_CONFIG_DIRX stay, and so does
  // CLAUDE_CODE_GIT_BASH_PATH.
  EXPECT_EQ(env.size(), 5u);
  EXPECT_TRUE(env.contains("ANTHROPIC") && env.contains("CLAUDE_CODE_GIT_BASH_PATH") &&
              env.contains("CLAUDE_CONFIG_DIRX") && env.contains("HOME"));
  EXPECT_FALSE(env.contains("CLAUDE_CONFIG_DIR"));
  // The program's own folder goes first. The inherited entry with a trailing slash counts as the
  // same folder and is not repeated, and the empty entry is dropped.
  EXPECT_EQ(env["PATH"], "/opt/npm/bin:/usr/bin");

  Command with = claude_command(ClaudeCli{"/x/claude", fs::path("/acc")}, inherited);
  std::map<std::string, std::string> env2(with.env.begin(), with.env.end());
  // The inherited value "x" must not win, or the child would use another account's folder.
  EXPECT_EQ(env2["CLAUDE_CONFIG_DIR"], "/acc");
  // "/x" is put in front, and of the two spellings of /opt/npm/bin the first one is kept as
  // written.
  EXPECT_EQ(env2["PATH"], "/x:/opt/npm/bin/:/usr/bin");
}

TEST(ClaudeLaunchParts, FingerprintAndArguments) {
  ClaudeLaunch a;
  a.program = "/bin/claude";
  a.model = "sonnet";
  a.session_token = "tok1";
  a.env = {{"A", "b\"c"}};
  ClaudeLaunch b = a;
  EXPECT_EQ(launch_fingerprint(a), launch_fingerprint(b));
  EXPECT_EQ(launch_fingerprint(a).size(), 64u);
  b.user_text = "different text";
  b.resume_session_id = "s";
  // The user's text and the resume id change from turn to turn. If they counted, a kept child
  // would hardly ever match and each turn would start a new process.
  EXPECT_EQ(launch_fingerprint(a), launch_fingerprint(b));
  b.session_token = "tok2";
  // A child started with one session token must not serve a launch that has another.
  EXPECT_NE(launch_fingerprint(a), launch_fingerprint(b));
  ClaudeLaunch c = a, d = a;
  c.model = "sonnetX";
  c.system_prompt = "";
  d.model = "sonnet";
  d.system_prompt = "X";
  // Joined without a boundary, both pairs read "sonnetX": "sonnetX" with an empty prompt, and
  // "sonnet" with "X". The fingerprint has to keep the fields apart, or a child could be reused
  // with the wrong model.
  EXPECT_NE(launch_fingerprint(c), launch_fingerprint(d));

  ClaudeLaunch l;
  // A blank model falls back to "sonnet" in the list below.
  l.model = "  ";
  l.extra_args = {"--extra"};
  auto args = launch_arguments(l, "/t/mcp.json", std::nullopt, fs::path("/t/system.md"),
                               std::string("sid"));
  // The user's text is not in the list: it goes to the program's standard input, which is what
  // lets a kept child take further turns. The comparison covers order too, with the extra
  // arguments last.
  std::vector<std::string> want = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--input-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--model",
                                   "sonnet",
                                   "--tools",
                                   "",
                                   "--mcp-config",
                                   "/t/mcp.json",
                                   "--strict-mcp-config",
                                   "--allowedTools",
                                   "mcp__tlm",
                                   "--permission-prompts",
                                   "none",
                                   "--disable-slash-commands",
                                   "--append-system-prompt-file",
                                   "/t/system.md",
                                   "--resume",
                                   "sid",
                                   "--extra"};
  EXPECT_EQ(args, want);
}

}  // namespace
}  // namespace rz::agent
