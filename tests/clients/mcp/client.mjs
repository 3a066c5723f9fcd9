// Drives the MCP server of a running Rozuzover with the MCP TypeScript SDK
// client and prints what it saw as one JSON object on standard output.
//
//   node client.mjs round  URL TOKEN   initialize, list, calls, DELETE, the ended session
//   node client.mjs auth   URL TOKEN   whether initialize is accepted (TOKEN "-" for none)
//   node client.mjs calls  URL TOKEN N TOOL ARGS
//                                      N tools/call round trips of TOOL with the
//                                      JSON arguments ARGS, timed after 50 warm-up calls
//   node client.mjs tools  URL TOKEN FILE
//                                      the calls [{name, arguments}] of the JSON file FILE
//                                      in order, in one session; each answer or failure
//   node client.mjs call   URL TOKEN TOOL ARGS [TIMEOUT_MS [LINGER_MS]]
//                                      one call of TOOL with the JSON arguments ARGS, which
//                                      may wait (a write for its approval) up to 11 minutes
//                                      or TIMEOUT_MS (the SDK then cancels the request); the
//                                      session stays open LINGER_MS more; its answer or failure
//   node client.mjs abandon URL TOKEN TOOL ARGS MS
//                                      starts the call and after MS ends the process at once,
//                                      without cancelling anything (a client that crashed)
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, url, token, count, toolName, toolArgs] = process.argv.slice(2);

function transportFor(token) {
  const headers = token && token !== "-" ? { Authorization: `Bearer ${token}` } : {};
  return new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
}

async function connect(token) {
  const client = new Client({ name: "rozuzover-test", version: "1.0.0" });
  const transport = transportFor(token);
  await client.connect(transport);
  return { client, transport };
}

function failure(e) {
  return { message: String(e && e.message ? e.message : e), code: e && e.code !== undefined ? e.code : null };
}

async function round() {
  const out = {};
  const { client, transport } = await connect(token);
  out.sessionId = transport.sessionId ?? null;
  out.server = client.getServerVersion() ?? null;
  out.instructions = client.getInstructions() ?? null;
  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => t.name);
  out.listEnvironments = await client.callTool({ name: "list_environments", arguments: {} });
  out.queryWithoutConnection = await client.callTool({ name: "query", arguments: { statement: "select 1" } });
  out.queryNeedsPool = await client.callTool({ name: "query", arguments: { connection: "c", statement: "select 1" } });
  out.misspelt = await client.callTool({ name: "query", arguments: { statment: "select 1" } });
  try {
    await client.callTool({ name: "drop_everything", arguments: {} });
    out.unknownTool = null;
  } catch (e) {
    out.unknownTool = failure(e);
  }
  const ended = transport.sessionId;
  await transport.terminateSession();
  // The ended session's id is refused from now on.
  const res = await fetch(url, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${token}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "mcp-session-id": ended,
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  out.afterDelete = { status: res.status, body: await res.json() };
  await client.close();
  return out;
}

async function auth() {
  try {
    const { client } = await connect(token);
    await client.close();
    return { ok: true };
  } catch (e) {
    return { ok: false, ...failure(e) };
  }
}

async function calls() {
  const n = Number(count);
  const call = { name: toolName, arguments: JSON.parse(toolArgs || "{}") };
  const { client } = await connect(token);
  for (let i = 0; i < 50; i++) await client.callTool(call);
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) await client.callTool(call);
  const ns = Number(process.hrtime.bigint() - start);
  await client.close();
  return { calls: n, perSecond: n / (ns / 1e9) };
}

async function tools() {
  const { readFileSync } = await import("node:fs");
  const list = JSON.parse(readFileSync(count, "utf8"));
  const { client } = await connect(token);
  const answers = [];
  for (const call of list) {
    try {
      answers.push(await client.callTool(call));
    } catch (e) {
      answers.push({ failure: failure(e) });
    }
  }
  await client.close();
  return { answers };
}

// A write waits for a person for up to ten minutes; the server keeps the
// stream alive meanwhile, but the SDK's own time limit is one minute.
const kWaitingCall = { timeout: 660000 };

async function call() {
  const [timeoutMs, lingerMs] = process.argv.slice(7).map(Number);
  const { client } = await connect(token);
  const out = {};
  try {
    out.answer = await client.callTool({ name: count, arguments: JSON.parse(toolName || "{}") },
      undefined, timeoutMs ? { timeout: timeoutMs } : kWaitingCall);
  } catch (e) {
    out.failure = failure(e);
  }
  if (lingerMs) await new Promise((resolve) => setTimeout(resolve, lingerMs));
  await client.close();
  return out;
}

async function abandon() {
  const { client } = await connect(token);
  client.callTool({ name: count, arguments: JSON.parse(toolName || "{}") }, undefined, kWaitingCall)
    .catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, Number(toolArgs)));
  process.stdout.write(JSON.stringify({ abandoned: true }) + "\n");
  process.exit(0);
}

const modes = { round, auth, calls, tools, call, abandon };
try {
  const result = await modes[mode]();
  process.stdout.write(JSON.stringify(result) + "\n");
} catch (e) {
  process.stdout.write(JSON.stringify({ fatal: failure(e) }) + "\n");
  process.exitCode = 1;
}
