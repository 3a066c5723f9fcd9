#!/usr/bin/env python3
"""A scripted Messages API server for the agent's tests, with a small MCP
endpoint beside it.

POST /v1/messages answers as the Messages API does: a server-sent-event
stream when the body asks for "stream": true, else one JSON message. What
it answers is chosen by the request's model name, so that one peer serves
the agent's own client and the real Claude Code program alike:

    echo        text "Hello from the peer", streamed in two pieces
    think       a thinking block (with its signature) and then text
    tool        a tool_use of "list_connections" (input streamed in two
                pieces; {"limit": 5} unless the offered schema forbids
                that argument) until the last user message holds a tool_result;
                then text quoting that result; the program sees the tool
                under its MCP name (mcp__tlm__list_connections) when the
                request offers it so
    tools3      three tool uses in one answer, then text
    call        the tool calls that the prompt scripts, one per answer: each
                line "CALL <tool> <json input>" of the turn's prompt (the
                last user message with text); then text "Done. " and the
                last tool result
    always-tool a tool_use in every answer (a model that never stops)
    pause       "pause_turn" once per conversation, then text
    badinput    a tool_use whose streamed input is not JSON
    slow        text in five pieces, 0.3 s apart
    hang        message_start, then silence for 60 s (unstreamed: 60 s
                before the answer)
    say:TEXT    text TEXT, whatever the request holds
    cut         a stream that ends before any stop reason
    stop-open   message_stop, then the body stays open for 30 s
    error-event an SSE "error" event in the middle of the stream
    json        one JSON message even when a stream was asked for
    json-error  a 200 JSON answer of type "error"
    cite        text with a citation delta and an unknown block type
    overload    529 with the API's JSON error and "retry-after: 0"
    overload-once  529 the first time (per peer run), then as echo
    status-NNN  that status with the API's JSON error body
    big         text of 300,000 characters in 1,000-character pieces
    longline    one event line of 9 MiB
    many-KB     one text answer of about that many KiB (KB a number), for
                benchmarks
    script      the tool calls a line "script: [...]" of the user's first
                message lists ([{"tool": name, "input": {...}}, ...]), one
                per answer, each under the name the request offers for it
                (the program's mcp__<server>__<tool>); when every one has
                its result, text quoting the last result
    (any other) as echo

Any model whose name starts with "claude-" or contains "haiku" is answered
as echo: the Claude Code program asks such models for side questions.

/mcp speaks the JSON-RPC of a streamable-HTTP MCP server (initialize,
tools/list, tools/call; answers as plain JSON) with one tool,
list_connections, and requires "Authorization: Bearer <--mcp-token>".
GET /_peer/requests lists what /v1/messages received (path, headers, body);
POST /_peer/reset forgets it.

    peer.py [--port N] [--mcp-token T]     prints "port N" once listening
"""

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
REQUESTS = []
COUNTS = {}
MCP_TOKEN = "test-token"

TOOL_NAME = "list_connections"
TOOL_RESULT = {"connections": [{"id": "c1", "name": "orders"}, {"id": "c2", "name": "users"}]}


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


def usage(inp=10, out=5):
    return {"input_tokens": inp, "output_tokens": out, "cache_read_input_tokens": 2,
            "cache_creation_input_tokens": 1}


def last_tool_results(body):
    msgs = body.get("messages") or []
    if not msgs or msgs[-1].get("role") != "user":
        return []
    content = msgs[-1].get("content")
    if not isinstance(content, list):
        return []
    return [b for b in content if isinstance(b, dict) and b.get("type") == "tool_result"]


def offered_tool_name(body):
    # The program offers MCP tools under a prefixed name; our client offers
    # the bare name. Answer with the name the request offers.
    return offered_name(body, TOOL_NAME)


def offered_name(body, tool):
    for t in body.get("tools") or []:
        name = t.get("name", "")
        if name == tool or name.endswith("__" + tool):
            return name
    return tool


def offered_tool(body, name):
    # The bare name, or the program's MCP form of it ("mcp__tlm__query"; not
    # "audit_query" for "query").
    for t in body.get("tools") or []:
        offered = t.get("name", "")
        if offered == name or offered.endswith("__" + name):
            return t
    return None


def tool_input(body):
    # A model sends no argument that the offered schema forbids.
    t = offered_tool(body, TOOL_NAME) or {}
    schema = t.get("input_schema") or {}
    props = schema.get("properties") or {}
    if schema.get("additionalProperties") is False and "limit" not in props:
        return {}
    return {"limit": 5}


def user_text(msg):
    c = msg.get("content")
    if isinstance(c, str):
        return c
    if isinstance(c, list):
        return "".join(b.get("text", "") for b in c if isinstance(b, dict) and b.get("type") == "text")
    return ""


def scripted_calls(body):
    """The CALL lines of the turn's prompt and how many of them were made.

    The prompt is the last user message with text; each line of it that
    reads "CALL <tool> <json input>" is one tool call, made one per answer
    in order."""
    msgs = body.get("messages") or []
    start = None
    for i in range(len(msgs) - 1, -1, -1):
        if msgs[i].get("role") == "user" and user_text(msgs[i]).strip():
            start = i
            break
    if start is None:
        return [], 0
    calls = []
    for line in user_text(msgs[start]).splitlines():
        if line.startswith("CALL "):
            name, _, arg = line[5:].partition(" ")
            calls.append((name, json.loads(arg or "{}")))
    made = sum(1 for m in msgs[start + 1:] if m.get("role") == "assistant")
    return calls, made


def result_text(block):
    c = block.get("content")
    if isinstance(c, list):
        return "".join(x.get("text", "") for x in c if isinstance(x, dict))
    return c if isinstance(c, str) else json.dumps(c)


def script_steps(body):
    # The script rides in the conversation itself, so one peer serves any
    # number of scripted conversations at once.
    msgs = body.get("messages") or []
    first = msgs[0].get("content") if msgs else None
    blocks = [first] if isinstance(first, str) else first or []
    for b in blocks:
        text = b if isinstance(b, str) else b.get("text", "") if isinstance(b, dict) else ""
        for line in text.splitlines():
            if line.startswith("script: "):
                return json.loads(line[len("script: "):])
    return []


def script_plan(body, results):
    steps = script_steps(body)
    answered = sum(1 for m in body.get("messages") or []
                   if m.get("role") == "user" and isinstance(m.get("content"), list)
                   and any(isinstance(b, dict) and b.get("type") == "tool_result"
                           for b in m["content"]))
    if answered < len(steps):
        step = steps[answered]
        return [{"type": "tool_use", "id": "toolu_s%d" % answered,
                 "name": offered_name(body, step["tool"]), "input": step.get("input", {})}], \
            "tool_use"
    last = result_text(results[0]) if results else ""
    return [{"type": "text", "text": "Script done: " + last}], "end_turn"


def plan(body):
    """The answer as a list of content blocks and a stop reason."""
    model = str(body.get("model", ""))
    results = last_tool_results(body)
    if model.startswith("say:"):
        return [{"type": "text", "text": model[4:]}], "end_turn"
    if model.startswith("claude-") or "haiku" in model:
        model = "echo"
    if model == "script":
        return script_plan(body, results)
    if model == "think":
        return [{"type": "thinking", "thinking": "Let me think.", "signature": "sig-1"},
                {"type": "text", "text": "Thought it through."}], "end_turn"
    if model in ("tool", "badinput"):
        if results:
            return [{"type": "text", "text": "Tool said: " + result_text(results[0])}], "end_turn"
        # A fresh id per answer: a conversation never repeats a tool-use id.
        n = len(body.get("messages") or [])
        return [{"type": "tool_use", "id": "toolu_%d" % n, "name": offered_tool_name(body),
                 "input": tool_input(body)}], "tool_use"
    if model == "call":
        calls, made = scripted_calls(body)
        if made < len(calls):
            name, arg = calls[made]
            t = offered_tool(body, name)
            n = len(body.get("messages") or [])
            return [{"type": "tool_use", "id": "toolu_c%d" % n,
                     "name": t["name"] if t else name, "input": arg}], "tool_use"
        said = result_text(results[0]) if results else ""
        return [{"type": "text", "text": "Done. " + said}], "end_turn"
    if model == "tools3":
        if results:
            return [{"type": "text", "text": "Three done."}], "end_turn"
        return [{"type": "tool_use", "id": "toolu_%d" % i, "name": offered_tool_name(body),
                 "input": {"n": i}} for i in (1, 2, 3)], "tool_use"
    if model == "always-tool":
        n = len(body.get("messages") or [])
        return [{"type": "tool_use", "id": "toolu_r%d" % n, "name": offered_tool_name(body),
                 "input": {}}], "tool_use"
    if model == "pause":
        paused = any(m.get("role") == "assistant" for m in body.get("messages") or [])
        if not paused:
            return [{"type": "text", "text": "Pausing."}], "pause_turn"
        return [{"type": "text", "text": "Resumed."}], "end_turn"
    if model == "big":
        return [{"type": "text", "text": "x" * 300000}], "end_turn"
    if model.startswith("many-"):
        kib = int(model[5:] or "1")
        return [{"type": "text", "text": "y" * (kib * 1024)}], "end_turn"
    return [{"type": "text", "text": "Hello from the peer"}], "end_turn"


def pieces(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, value, headers=()):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        if self.path == "/_peer/requests":
            with LOCK:
                self.send_json(200, REQUESTS)
            return
        if self.path.startswith("/mcp"):
            # No server-initiated stream here.
            self.send_response(405)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        self.send_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                        "message": "no route " + self.path}})

    def do_DELETE(self):
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        raw = self.read_body()
        if self.path == "/_peer/reset":
            with LOCK:
                REQUESTS.clear()
                COUNTS.clear()
            self.send_json(200, {})
            return
        if self.path.startswith("/mcp"):
            return self.mcp(raw)
        if not self.path.startswith("/v1/messages"):
            return self.send_json(404, {"type": "error", "error": {
                "type": "not_found_error", "message": "no route " + self.path}})
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            return self.send_json(400, {"type": "error", "error": {
                "type": "invalid_request_error", "message": "body is not JSON"}})
        with LOCK:
            REQUESTS.append({"path": self.path, "headers": dict(self.headers.items()),
                             "body": body})
        if self.path.startswith("/v1/messages/count_tokens"):
            return self.send_json(200, {"input_tokens": 10})
        model = str(body.get("model", ""))
        with LOCK:
            COUNTS[model] = COUNTS.get(model, 0) + 1
            count = COUNTS[model]
        if model == "overload" or (model == "overload-once" and count == 1):
            return self.send_json(529, {"type": "error", "error": {
                "type": "overloaded_error", "message": "Overloaded"}}, [("retry-after", "0")])
        if model.startswith("status-"):
            status = int(model[7:])
            return self.send_json(status, {"type": "error", "error": {
                "type": "api_error", "message": "scripted status %d" % status}})
        if model == "json-error":
            return self.send_json(200, {"type": "error", "error": {
                "type": "invalid_request_error", "message": "prompt is too long"}})
        blocks, stop = plan(body)
        if model == "hang" and not body.get("stream"):
            time.sleep(60)
        if model == "json" or not body.get("stream"):
            return self.send_json(200, {
                "id": "msg_json", "type": "message", "role": "assistant", "model": model,
                "content": blocks, "stop_reason": stop, "usage": usage()})
        self.stream(model, blocks, stop)

    def stream(self, model, blocks, stop):
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("cache-control", "no-cache")
        self.send_header("connection", "close")
        self.end_headers()
        self.close_connection = True
        w = self.wfile
        slow = model == "slow"
        try:
            mid = "msg_%d" % time.monotonic_ns()
            w.write(sse("message_start", {"type": "message_start", "message": {
                "id": mid, "type": "message", "role": "assistant", "model": model,
                "content": [], "stop_reason": None, "usage": usage(10, 1)}}))
            w.write(b": keep-alive\n\n")
            w.flush()
            if model == "hang":
                time.sleep(60)
                return
            if model == "longline":
                w.write(b"data: " + b"x" * (9 << 20) + b"\n\n")
                w.flush()
                return
            for i, b in enumerate(blocks):
                if b["type"] == "text":
                    w.write(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                        "content_block": {"type": "text",
                                                                          "text": ""}}))
                    size = 1000 if len(b["text"]) > 2000 else max(1, (len(b["text"]) + 1) // 2)
                    if slow:
                        size = max(1, len(b["text"]) // 5)
                    for p in pieces(b["text"], size):
                        w.write(sse("content_block_delta", {"type": "content_block_delta",
                                                            "index": i, "delta": {
                                                                "type": "text_delta", "text": p}}))
                        if slow:
                            w.flush()
                            time.sleep(0.3)
                        if model == "cite":
                            w.write(sse("content_block_delta", {
                                "type": "content_block_delta", "index": i, "delta": {
                                    "type": "citations_delta", "citation": {"cited_text": "x"}}}))
                        if model == "error-event":
                            w.write(sse("error", {"type": "error", "error": {
                                "type": "overloaded_error", "message": "Overloaded"}}))
                            w.flush()
                            return
                elif b["type"] == "thinking":
                    w.write(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                        "content_block": {"type": "thinking",
                                                                          "thinking": ""}}))
                    w.write(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                        "delta": {"type": "thinking_delta",
                                                                  "thinking": b["thinking"]}}))
                    w.write(sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                        "delta": {"type": "signature_delta",
                                                                  "signature": b["signature"]}}))
                elif b["type"] == "tool_use":
                    start = dict(b)
                    start["input"] = {}
                    w.write(sse("content_block_start", {"type": "content_block_start", "index": i,
                                                        "content_block": start}))
                    text = json.dumps(b["input"]) if model != "badinput" else '{"limit": 5'
                    half = len(text) // 2
                    for p in (text[:half], text[half:]):
                        w.write(sse("content_block_delta", {"type": "content_block_delta",
                                                            "index": i, "delta": {
                                                                "type": "input_json_delta",
                                                                "partial_json": p}}))
                w.write(sse("content_block_stop", {"type": "content_block_stop", "index": i}))
                w.flush()
            if model == "cite":
                w.write(sse("content_block_start", {"type": "content_block_start", "index": 7,
                                                    "content_block": {"type": "web_search_tool_result",
                                                                      "content": []}}))
            if model == "cut":
                w.flush()
                return
            w.write(sse("message_delta", {"type": "message_delta", "delta": {
                "stop_reason": stop, "stop_sequence": None}, "usage": usage(10, 5)}))
            w.write(sse("message_stop", {"type": "message_stop"}))
            w.flush()
            if model == "stop-open":
                time.sleep(30)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def mcp(self, raw):
        if self.headers.get("authorization") != "Bearer " + MCP_TOKEN:
            return self.send_json(401, {"error": "Unauthorized"})
        try:
            msg = json.loads(raw or b"{}")
        except ValueError:
            return self.send_json(400, {"jsonrpc": "2.0", "id": None,
                                        "error": {"code": -32700, "message": "parse error"}})
        if "id" not in msg:
            self.send_response(202)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        method = msg.get("method")
        if method == "initialize":
            result = {"protocolVersion": msg.get("params", {}).get("protocolVersion",
                                                                   "2025-03-26"),
                      "capabilities": {"tools": {}},
                      "serverInfo": {"name": "peer", "version": "1.0"}}
        elif method == "tools/list":
            result = {"tools": [{"name": TOOL_NAME, "description": "List the connections",
                                 "inputSchema": {"type": "object", "properties": {
                                     "limit": {"type": "integer"}}}}]}
        elif method == "tools/call":
            result = {"content": [{"type": "text", "text": json.dumps(TOOL_RESULT)}],
                      "isError": False}
        elif method == "ping":
            result = {}
        else:
            return self.send_json(200, {"jsonrpc": "2.0", "id": msg["id"], "error": {
                "code": -32601, "message": "no method " + str(method)}})
        self.send_json(200, {"jsonrpc": "2.0", "id": msg["id"], "result": result})


def main():
    global MCP_TOKEN
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mcp-token", default="test-token")
    args = ap.parse_args()
    MCP_TOKEN = args.mcp_token
    srv = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    print("port %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
