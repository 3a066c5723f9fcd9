// The agent conversation's two hot paths.
//
// First text: the time from the start of an API-mode turn to its first
// streamed text event, against the local Messages API peer. The anchor is
// `curl -N` reading the same stream from the same peer up to its first
// text delta: what the server, loopback HTTP and a process start cost
// before the turn does any work of its own.
//
// Stream-json reading: the Claude Code output reader (line cutting, UTF-8
// decoding and cli_event) over a large session shaped like a captured one,
// in MB/s. The anchor is parsing the same lines with the JSON reader alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "agent/child.h"
#include "agent/host.h"
#include "agent/stream_json.h"
#include "agent/turn.h"
#include "base/text.h"
#include "tests/support/block_on.h"

namespace rz::agent {
namespace {

using Clock = std::chrono::steady_clock;
using rz::testing::block_on;
using rz::testing::test_runtime;

// `child` is held so that the peer process has an owner for as long as `base`, the address built
// from its port, is in use.
struct Peer {
  std::unique_ptr<Child> child;
  std::string base;
};

// Starts the peer on the first call and hands every later call the same one. Both benchmarks first
// call it outside their timed spans, so the start of Python is not in any figure. A peer that
// cannot be started, or that ends before printing a line, aborts the whole run.
Peer& peer() {
  static Peer p = [] {
    Peer out;
    Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {RZ_MESSAGES_PEER, "--port", "0"};
    cmd.env = current_environment();
    cmd.pipe_stderr = false;
    auto c = Child::start(test_runtime().executor(), cmd);
    if (!c) std::abort();
    LineReader lines(std::move((*c)->stdout_pipe));
    // Waits for the peer's first line, which carries the port it chose. The reader goes in as a
    // parameter, not a capture, because a coroutine's frame keeps its parameters but not the
    // captures of its lambda.
    auto first = block_on(test_runtime().executor(),
                          [](LineReader* r) -> Task<std::optional<LineSplitter::Line>> {
                            co_return co_await r->next();
                          }(&lines));
    if (!first) std::abort();
    // Drops the line's first five characters and takes the rest as the port, so the peer's
    // greeting and this offset have to change together.
    out.base = "http://127.0.0.1:" + first->bytes.substr(5);
    out.child = std::move(*c);
    return out;
  }();
  return p;
}

// Notes when the first text event of a turn leaves.
struct FirstTextEnv : TurnEnv {
  std::mutex m;
  // Empty until a turn emits text; the benchmark empties it again before each turn, or the first
  // turn's time would stay for all the later ones.
  std::optional<Clock::time_point> first;
  ApiEndpoint ep;
  // Offers no tools, so a turn has none to list to the model.
  struct NoTools : ToolHost {
    std::vector<ToolDef> list_tools(const McpCaller&) override { return {}; }
    Task<Result<Json>> call_tool(McpCaller, std::string, Json) override { co_return Json(); }
  };
  std::shared_ptr<NoTools> tools = std::make_shared<NoTools>();

  void emit_event(std::string_view, Json payload) override {
    std::lock_guard l(m);
    // Only the first text event sets the time; later ones leave it alone. A payload without a
    // "type" reads as "" and is passed over.
    if (!first && payload.value("type", "") == "text") first = Clock::now();
  }
  // From here on the environment answers from memory: an empty chat, saves that keep nothing, one
  // endpoint for any id. No storage work enters the measured time.
  Result<ChatRow> load_chat(std::string_view) override { return ChatRow{}; }
  void save_chat(std::string_view, const std::vector<Json>&, const std::optional<std::string>&,
                 const std::vector<Json>*) override {}
  void set_auth_identity(std::string_view, std::string_view) override {}
  Result<ApiEndpoint> load_endpoint(std::string_view) override { return ep; }
  std::optional<std::string> mcp_address() override { return std::nullopt; }
  Task<void> claude_refresh() override { co_return; }
  std::shared_ptr<ToolHost> tool_host() override { return tools; }
};

// The measured span ends inside the turn, at its first text, while `block_on` returns only when
// the turn is over. Manual time is what keeps the rest of the stream out of the figure.
void BM_FirstText_Turn(benchmark::State& state) {
  auto env = std::make_shared<FirstTextEnv>();
  env->ep = ApiEndpoint{peer().base, "k", "echo", {}};
  for (auto _ : state) {
    env->first.reset();
    TurnRequest r;
    r.tab_id = "bench";
    r.message_id = "m";
    r.text = "hello";
    r.env = env;
    // New maps and a new stop token for each turn, so that nothing registered or stopped by one
    // turn reaches the next.
    r.maps = std::make_shared<AgentMaps>();
    r.turn_handle = StopToken();
    auto t0 = Clock::now();
    block_on(test_runtime().executor(), [](TurnRequest r) -> Task<bool> {
      co_await run_agent_turn(std::move(r));
      co_return true;
    }(std::move(r)));
    // The library takes seconds here; 0.012 is shown as 12 ms because of the unit set at
    // registration.
    state.SetIterationTime(std::chrono::duration<double>(*env->first - t0).count());
  }
}
BENCHMARK(BM_FirstText_Turn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_FirstText_CurlAnchor(benchmark::State& state) {
  // Same model name and same user text as the turn above; if one changes, the other must too, or
  // the two figures no longer compare.
  std::string body =
      R"({"model":"echo","max_tokens":8192,"messages":[{"role":"user","content":[{"type":"text","text":"hello"}]}],"stream":true})";
  for (auto _ : state) {
    Command cmd;
    cmd.program = "/usr/bin/curl";
    // `-N` turns off curl's output buffering; without it the first delta could sit in curl while
    // the clock runs.
    cmd.args = {"-s",
                "-N",
                "-X",
                "POST",
                peer().base + "/v1/messages",
                "-H",
                "content-type: application/json",
                "-H",
                "accept: text/event-stream",
                "-d",
                body};
    cmd.env = current_environment();
    cmd.pipe_stderr = false;
    // Taken after the command is built and before the process starts, so the start, the connection
    // and the request all count.
    auto t0 = Clock::now();
    auto c = Child::start(test_runtime().executor(), cmd);
    if (!c) std::abort();
    LineReader lines(std::move((*c)->stdout_pipe));
    // Stops at the first line holding a text delta and leaves the rest of the stream unread; false
    // means that the output ended without one.
    auto until_text = [](LineReader* r) -> Task<bool> {
      while (auto l = co_await r->next())
        if (l->bytes.find("text_delta") != std::string::npos) co_return true;
      co_return false;
    };
    bool found = block_on(test_runtime().executor(), until_text(&lines));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!found) state.SkipWithError("no text delta");
  }
}
BENCHMARK(BM_FirstText_CurlAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// A session of `turns` turns shaped like the program's real output: an
// init record, partial-message deltas, whole assistant records, tool uses
// and results with JSON content, and a result record per turn.
std::string captured_session(int turns) {
  std::string sid = "6f157935-9d84-4fde-8ede-69aeaf11b727";
  std::string out;
  out +=
      R"({"type":"system","subtype":"init","cwd":"/tmp/w","session_id":")" + sid +
      R"(","tools":["mcp__tlm__query"],"mcp_servers":[{"name":"tlm","status":"connected"}],"model":"sonnet"})"
      "\n";
  for (int t = 0; t < turns; ++t) {
    std::string mid = "msg_" + std::to_string(t);
    out +=
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":")" + mid +
        R"(","type":"message","role":"assistant","content":[],"usage":{"input_tokens":10}}},"parent_tool_use_id":null,"session_id":")" +
        sid + "\"}\n";
    // The é in the delta takes two bytes, which gives the decoder text beyond ASCII on most lines.
    for (int d = 0; d < 40; ++d)
      out +=
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Rows of the orders table, grouped by région "}},"parent_tool_use_id":null,"session_id":")" +
          sid +
          R"(","uuid":"b81697b3-f14c-4cff-95ce-d7510424ccdb"})"
          "\n";
    out +=
        R"({"type":"assistant","message":{"id":")" + mid +
        R"(","type":"message","role":"assistant","content":[{"type":"text","text":"Rows of the orders table"},{"type":"tool_use","id":"toolu_)" +
        std::to_string(t) +
        R"(","name":"mcp__tlm__query","input":{"connection":"c1","sql":"select region, count(*) from orders group by 1"}}]},"parent_tool_use_id":null,"session_id":")" +
        sid + "\"}\n";
    std::string rows;
    // The quotes are escaped because these rows sit in JSON that is itself a string inside the
    // record. The comma goes before every row but the first.
    for (int r = 0; r < 50; ++r) rows += (r ? "," : "") + std::string(R"([\"eu-west\",12345])");
    out +=
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
        std::to_string(t) +
        R"(","type":"tool_result","content":[{"type":"text","text":"{\"columns\":[\"region\",\"count\"],\"rows\":[)" +
        rows + R"(]}"}]}]},"parent_tool_use_id":null,"session_id":")" + sid + "\"}\n";
    out +=
        R"({"type":"result","subtype":"success","is_error":false,"stop_reason":"end_turn","session_id":")" +
        sid +
        R"(","total_cost_usd":0.0002908,"usage":{"input_tokens":20,"output_tokens":10,"cache_read_input_tokens":4,"cache_creation_input_tokens":2}})"
        "\n";
  }
  return out;
}

// Built once and shared by both readers below, which fetch it before their loops, so building it
// is not timed.
const std::string& session_text() {
  static const std::string s = captured_session(400);
  return s;
}

void BM_StreamJsonReader(benchmark::State& state) {
  const std::string& text = session_text();
  std::size_t events = 0;
  for (auto _ : state) {
    // The stream state and the splitter start anew for each pass but live across its pieces, since
    // a record can begin in one piece and end in the next.
    ClaudeStreamState st;
    LineSplitter split;
    std::vector<LineSplitter::Line> lines;
    // Fed in pipe-sized pieces, as the child's output arrives.
    for (std::size_t pos = 0; pos < text.size(); pos += 65536) {
      lines.clear();
      // `substr` clips the last piece: 150,000 bytes would go in as 65,536, 65,536 and 18,928.
      split.feed(std::string_view(text).substr(pos, 65536), lines);
      for (const auto& l : lines) {
        auto ev = cli_event(st, utf8_lossy(l.bytes));
        events += ev.size();
        // Clears a finished turn's result before the next line is read, as one session here holds
        // many turns.
        if (st.result) st.result.reset();
      }
    }
    benchmark::DoNotOptimize(events);
  }
  // Iterations times the text's size, the same sum as in the anchor, so the two rates divide
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamJsonReader)->Unit(benchmark::kMillisecond);

// Cuts the whole text at once, with no pieces, no UTF-8 decoding and no events, so the gap to the
// reader above is the cost of those steps.
void BM_StreamJsonParseAnchor(benchmark::State& state) {
  const std::string& text = session_text();
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto line : split_lines(text)) {
      auto v = parse_json(line);
      // Adds 1 for each line that parses; using the outcome keeps the compiler from dropping the
      // parse.
      n += v.has_value();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamJsonParseAnchor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rz::agent

BENCHMARK_MAIN();
