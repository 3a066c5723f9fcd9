// The request checks, the session table, the JSON-RPC dispatcher and the
// tool catalogue of the MCP server, without a socket.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/exec.h"
#include "core/mcp/catalogue.h"
#include "core/mcp/request_checks.h"
#include "core/mcp/rpc.h"
#include "core/mcp/sessions.h"
#include "tests/support/block_on.h"

namespace rz {
namespace {

TEST(McpChecks, HostAndOriginAllowList) {
  struct Case {
    // An origin needs the http or https scheme, a loopback host and no user part; a path after it
    // is ignored. Its port may be empty or carry a plus sign, so ":" and ":+8080" pass, while a
    // lone "+", "-1", "8a" and 65536, one past the largest port, are refused.
    std::optional<std::string> host, origin;
    std::optional<std::string> refused;
  } cases[] = {
      {"LOCALHOST:8123", std::nullopt, std::nullopt},
      {"[::1]:8123", std::nullopt, std::nullopt},
      {"127.0.0.1", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"127.0.0.2", std::nullopt, "host not allowed"},
      {"localhost.", std::nullopt, "host not allowed"},
      {"example.test", std::nullopt, "host not allowed"},
      {"", std::nullopt, "host not allowed"},
      {"localhost\x01", std::nullopt, "host not allowed"},
      // A page of a rebinding name still sends its own origin.
      {"localhost:7466", "http://evil.test", "origin not allowed"},
      {"localhost", "null", "origin not allowed"},
      {"localhost", "file://x", "origin not allowed"},
      {"localhost", "ws://localhost", "origin not allowed"},
      {"localhost", "http://user@localhost", "origin not allowed"},
      {"localhost", "HTTPS://LocalHost:443", std::nullopt},
      {"localhost", "http://localhost:", std::nullopt},
      {"localhost", "http://[::1]", std::nullopt},
      {"localhost", "http://localhost:65536", "origin not allowed"},
      {"localhost", "http://localhost:+", "origin not allowed"},
      {"localhost", "http://localhost:-1", "origin not allowed"},
      {"localhost", "http://localhost:8a", "origin not allowed"},
      {"localhost", "http://localhost:+8080", std::nullopt},
      {"localhost", "http://127.0.0.1:7466/path", std::nullopt},
  };
  for (const auto& c : cases) {
    // An unset optional stands for a header that was not sent, which the checks tell apart from an
    // empty one.
    RequestHeaders h;
    h.host = c.host;
    h.origin = c.origin;
    EXPECT_EQ(check_origin(h), c.refused) << c.host.value_or("-") << " " << c.origin.value_or("-");
  }
}

// The scheme matches in any case and exactly one space after it is dropped; the rest is kept as it
// is, so "Bearer  x " yields " x " with both its spaces. An empty token, a missing space or a
// control character such as 0x7f yields no token.
TEST(McpChecks, BearerTokenAndChallenge) {
  struct Case {
    std::optional<std::string> header, token;
  } cases[] = {
      {"Bearer", std::nullopt},    {"Bearer ", std::nullopt},      {"Basic abc", std::nullopt},
      {"bEaReR abc", "abc"},       {"Bearer  x ", " x "},          {std::nullopt, std::nullopt},
      {"Bearerabc", std::nullopt}, {"Bearer t\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.header), c.token) << c.header.value_or("-");

  // With the flag set, the request path is appended to the well-known metadata address, and scope
  // and error follow. With it unset, as in the next check, only the realm is named and the path
  // does not appear.
  EXPECT_EQ(bearer_challenge("http://127.0.0.1:9", "/mcp/t/team-1", true, "invalid_token"),
            "Bearer resource_metadata=\"http://127.0.0.1:9/.well-known/oauth-protected-resource"
            "/mcp/t/team-1\", scope=\"rozuzover:read rozuzover:write\", error=\"invalid_token\"");
  EXPECT_EQ(bearer_challenge("http://x", "/mcp", false, std::nullopt),
            "Bearer realm=\"rozuzover\"");

  RequestHeaders none;
  EXPECT_EQ(request_base_url(none, 7466), "http://127.0.0.1:7466");
  RequestHeaders with;
  with.host = "LocalHost:81";
  EXPECT_EQ(request_base_url(with, 7466), "http://LocalHost:81");
  // The query is cut off, and an empty target reads as the root path.
  EXPECT_EQ(request_path("/mcp?x=1"), "/mcp");
  EXPECT_EQ(request_path(""), "/");
}

TEST(McpSessionTable, OnlyLiveIdsAndTheirBound) {
  McpSessions table;
  std::string first = table.create();
  // The id is laid out like a version 4 UUID without its dashes. The first two groups hold 8 + 4
  // digits, so the version digit is at index 12; another 4 digits on, at index 16, is the variant
  // digit, which is 8, 9, a or b.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first[12], '4');  // version nibble
  EXPECT_NE(std::string("89ab").find(first[16]), std::string::npos);
  std::string second = table.create();
  EXPECT_NE(first, second);
  EXPECT_TRUE(table.is_live(first));
  // Ending an id reports true only while it is live, so the second call for the same id gives
  // false, just as for an id that was never made.
  EXPECT_TRUE(table.end(first));
  EXPECT_FALSE(table.end(first));
  EXPECT_FALSE(table.is_live(first));
  EXPECT_FALSE(table.end("never-seen"));
  EXPECT_FALSE(table.is_live("never-seen"));
  EXPECT_EQ(table.size(), 1u) << "an ended or unknown id leaves nothing behind";

  // Beyond the bound the oldest live id ends; an id ended before stays
  // ended however many sessions follow.
  for (std::size_t i = 0; i < McpSessions::kLimit; ++i) table.create();
  // Only the second session was live before the loop, so the table was offered kLimit + 1 live
  // sessions and had to end exactly one. That is the second, the oldest, because the first had
  // already ended and took up no place.
  EXPECT_EQ(table.size(), McpSessions::kLimit);
  EXPECT_FALSE(table.is_live(second));
  EXPECT_FALSE(table.is_live(first));
}

// A host whose tools are `echo` (answers its arguments), `fail`, and
// `rows`, which answers a large text value and keeps where its bytes are.
class EchoHost : public McpHost {
 public:
  std::vector<ToolDef> list_tools(const McpPrincipal&) override {
    return {
        {"echo", "", Json::object()}, {"fail", "", Json::object()}, {"rows", "", Json::object()}};
  }
  Task<Result<Json>> call_tool(McpPrincipal, std::string name, Json args,
                               std::shared_ptr<GiveUpAnswer>,
                               std::shared_ptr<AfterAnswer>) override {
    // Counts every call that reaches the host, the failing tool included. The counter is atomic
    // because calls may run on the runtime's threads.
    ++calls;
    if (name == "fail") co_return fail(ErrorCode::forbidden, "M");
    if (name == "rows") {
      // The payload is one JSON array holding a single number of 1048576 digits. It travels as a
      // text value, whose bytes sit in the binary storage of the Json.
      Json rows = text_value(R"({"rows":[)" + std::string(1 << 20, '1') + "]}");
      std::lock_guard l(m);
      // The address is noted before the value is moved into the result. A move hands over the same
      // storage, so the address still identifies the bytes in the final answer, whereas a copy
      // would sit elsewhere. The lock covers the vector because two calls of a batch may overlap.
      rows_bytes.push_back(rows.get_binary().data());
      Json out = Json::object();
      out.get_ref<Json::object_t&>().reserve(2);  // else the second member copies the first
      out["results"] = Json::array({std::move(rows)});
      out["summary"] = "rows";
      co_return out;
    }
    // Reached by echo and by every other name not handled above, so a wrongly admitted tool would
    // look like a success; the call counter is what gives it away.
    co_return args;
  }
  // Never yields a principal, while authorize below accepts every request with a default one.
  std::optional<McpPrincipal> authenticate(const std::string&) override { return std::nullopt; }
  Task<std::expected<McpPrincipal, AuthRefusal>> authorize(std::optional<std::string>,
                                                           RequestAddress) override {
    co_return McpPrincipal{};
  }
  std::optional<Json> protected_resource(const RequestAddress&) override { return std::nullopt; }
  std::atomic<int> calls{0};
  std::mutex m;
  std::vector<const std::uint8_t*> rows_bytes;
};

class McpDispatch : public ::testing::Test {
 protected:
  // Runs one request body as the server would see it: an array becomes a batch with one message
  // for each element, anything else a batch of one. The call blocks until the whole batch is
  // answered.
  DispatchResult run(const Json& body) {
    std::vector<Json> messages;
    if (body.is_array()) {
      for (const auto& m : body) messages.push_back(m);
    } else {
      messages.push_back(body);
    }
    // The sessions must be created first, because they are derived from the messages and the
    // dispatch call then moves both lists away.
    auto sessions = create_batch_sessions(messages, *state);
    return testing::block_on(
        runtime.executor(),
        mcp_dispatch_batch(std::move(messages), std::move(sessions), std::nullopt, {}, state));
  }
  // Members are built in this order and destroyed in reverse, so the runtime outlives the host and
  // the state. The host must stay above the state, whose initializer reads it.
  Runtime runtime{2, 1};
  std::shared_ptr<EchoHost> host = std::make_shared<EchoHost>();
  McpStatePtr state = [this] {
    auto s = std::make_shared<McpState>();
    s->host = host;
    return s;
  }();
};

// A message without an id is a notification and gets no answer, not even an error for a missing
// version, while an id of null is still answered. A message that carries a result is itself a
// response and is dropped. A body that is no object is refused under a null id.
TEST_F(McpDispatch, MessageKindsAndErrors) {
  // A failing tool is a normal result with isError set; JSON-RPC errors are kept for bad requests,
  // such as a missing or unknown tool name. An object result appears both as text and as
  // structuredContent, a string or an array as text only. Null arguments reach the tool as an
  // empty object.
  struct Case {
    const char* message;
    const char* response;  // nullptr: no response
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping"})", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
      {R"({"jsonrpc":2,"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
      {R"({"method":"ping"})", nullptr},
      {R"(42)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":7})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"id":7,"result":1})", nullptr},
      {R"({"jsonrpc":"2.0","id":3,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: nope"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: missing tool name"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: missing tool name"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"drop"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: drop"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{}"}],"isError":false,"structuredContent":{}}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":"ok"}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":[1, 2]}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"[1,2]"}],"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"fail"}})",
       R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"{\"error\":{\"code\":\"forbidden\",\"message\":\"M\"}}"}],"isError":true,"structuredContent":{"error":{"code":"forbidden","message":"M"}}}})"},
  };
  for (const auto& c : cases) {
    auto r = run(*parse_json(c.message));
    if (!c.response) {
      EXPECT_TRUE(r.responses.empty()) << c.message;
    } else {
      ASSERT_EQ(r.responses.size(), 1u) << c.message;
      // Compared as text, so the order of the members counts too.
      EXPECT_EQ(to_text(r.responses[0]), c.response) << c.message;
    }
  }
  // The four calls are those with ids 6, 8, 9 and 10. The calls without a usable tool name are
  // refused before the host as well.
  EXPECT_EQ(host->calls, 4) << "the unknown tool never reaches the host";
}

TEST_F(McpDispatch, InitializeNegotiatesAndBatchesKeepOrder) {
  auto versions = run(*parse_json(R"([
    {"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}},
    {"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01"}},
    {"jsonrpc":"2.0","method":"notifications/initialized"},
    {"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":7}}])"));
  // Four messages give three answers because the notification has none. The answers keep the order
  // of the messages, so the one at index 2 belongs to id 3.
  ASSERT_EQ(versions.responses.size(), 3u);
  EXPECT_EQ(versions.responses[0]["result"]["protocolVersion"], "2025-03-26");
  // A requested version the server does not know, here 1999-01-01, is answered with 2025-06-18
  // instead of an error, and the client has to decide whether to go on.
  EXPECT_EQ(versions.responses[1]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(versions.responses[2]["id"], 3);
  // to_text writes JSON, so the expected string includes its quotes.
  EXPECT_EQ(to_text(versions.responses[0]["result"]["serverInfo"]["name"]), "\"tlm\"");
  ASSERT_TRUE(versions.session_id);
  // Three sessions, all open; the batch answers the last one.
  EXPECT_EQ(state->sessions.size(), 3u);
  EXPECT_TRUE(state->sessions.is_live(*versions.session_id));
}

// A large result reaches the answers as the very bytes the tool gave: the
// tool result, the message's answer and the batch's hand it on, never copy it.
TEST_F(McpDispatch, LargeResultsAreHandedOnNotCopied) {
  auto r = run(*parse_json(R"([
    {"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rows"}},
    {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"rows"}}])"));
  ASSERT_EQ(r.responses.size(), 2u);
  std::set<const std::uint8_t*> answered;
  for (const Json& answer : r.responses) {
    // Bound by reference all the way, since a copy made by the test itself would have a different
    // address and fail the comparison.
    const Json& rows = answer["result"]["structuredContent"]["results"][0];
    // get_binary throws on a value of another kind, so the kind is asserted first. The message is
    // cut to 200 characters because an answer can hold a megabyte of digits.
    ASSERT_TRUE(is_text_value(rows)) << to_text(answer).substr(0, 200);
    answered.insert(rows.get_binary().data());
  }
  // Sets are compared because the two calls may reach the host in either order, and only the
  // addresses matter.
  EXPECT_EQ(answered,
            std::set<const std::uint8_t*>(host->rows_bytes.begin(), host->rows_bytes.end()));
}

TEST(McpCatalogue, ShapesOfBothLists) {
  auto names = [](const std::vector<ToolDef>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  };
  // The flag selects the agent's list. Both lists share their first six tools in the same order;
  // then the plain one ends with execute, the agent's with visualize and propose_query. The
  // indices below rely on that order, so inserting a tool shifts them.
  auto mcp = mcp_tool_catalogue(false);
  auto agent = mcp_tool_catalogue(true);
  EXPECT_EQ(names(mcp),
            (std::vector<std::string>{"list_environments", "list_connections", "describe", "query",
                                      "explain", "audit_query", "execute"}));
  EXPECT_EQ(names(agent),
            (std::vector<std::string>{"list_environments", "list_connections", "describe", "query",
                                      "explain", "audit_query", "visualize", "propose_query"}));
  // For the agent, describe keeps an empty required list, and query needs only the statement. The
  // plain list requires the connection for query as well.
  EXPECT_EQ(to_text(agent[2].input_schema["required"]), "[]");
  EXPECT_EQ(to_text(mcp[3].input_schema["required"]), R"(["connection","statement"])");
  EXPECT_EQ(to_text(agent[3].input_schema["required"]), R"(["statement"])");
  EXPECT_EQ(to_text(mcp[0].input_schema),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  // These three tools leave the required key out altogether, unlike the agent's describe, which
  // has it empty.
  for (int i : {0, 1, 5}) EXPECT_FALSE(mcp[i].input_schema.contains("required")) << mcp[i].name;
  // The two limits are bounded on opposite sides: query states only a minimum, audit_query only a
  // maximum.
  EXPECT_EQ(to_text(mcp[3].input_schema["properties"]["limit"]),
            R"({"type":"integer","minimum":1})");
  EXPECT_EQ(to_text(mcp[5].input_schema["properties"]["limit"]),
            R"({"type":"integer","maximum":200})");
  EXPECT_TRUE(mcp[3].description.find("Writes are refused here. Native syntax per engine:") !=
              std::string::npos);
  EXPECT_TRUE(mcp[6].description.ends_with("newline + JSON body."));
  for (const auto& t : agent) {
    EXPECT_EQ(to_text(t.input_schema["additionalProperties"]), "false") << t.name;
  }
  // Index 6 is visualize. The count pins its list of types, so adding one there means changing the
  // number here.
  EXPECT_EQ(agent[6].input_schema["properties"]["type"]["enum"].size(), 13u);
  // The bash tool has its own schema function and appears in neither list above.
  auto bash = bash_tool_schema();
  EXPECT_EQ(to_text(bash.input_schema["required"]), R"(["command"])");
  EXPECT_EQ(bash.input_schema["properties"]["timeout"]["type"], "integer");
}

}  // namespace
}  // namespace rz
