#!/usr/bin/env python3
"""A scriptable stand-in for the maker's site and cloud service, in one
process on loopback (Python standard library only).

Routes live in modules next to this file, one table each: every file named
*_routes.py here is imported at start and its ROUTES list joins the table.
A row is (METHOD, path regex, handler); the regex must match the whole path
and its groups are passed to the handler after the request. A handler
answers (status, body) or (status, body, content type) or (status, body,
content type, extra headers); a body that is not bytes goes out as JSON.
The request carries .method, .path, .query (first value of each key),
.headers, .json (the parsed body or None) and .raw. Shared state and its
lock are state.py's STATE and LOCK; another module adds its own keys to
STATE (setdefault) and its own rows:
    site_routes.py   sign-in pages, token exchange, ticket, logout, teams,
                     the OAuth key set and grants
    cloud_routes.py  /v1/ of the cloud: workspace list, rename, devices
    (team_routes.py, say, for the team paths of another module)

Paths under /_peer/ are the test's own hooks, which no real service has:
    POST /_peer/jwks      body: the key-set document to serve from now on
    POST /_peer/fail      body: {"path": P, "status": N} answers N on P with
                          {"error": E, "message": M} (from the body's "error"
                          and "message", default "failing" / "set by the
                          test"); "body": a document answered instead;
                          "method": only that method; "delay": seconds
                          to wait before answering; status "not-json": a
                          200 HTML page; "raw": a text answered as it is
                          (an empty body with ""); "lose": true: the
                          request is carried out and its answer lost (the
                          connection closes without one); "late": seconds:
                          the request is carried out at once and its own
                          answer sent that much later; "times": N: only
                          the next N requests; "pattern": a regex the whole
                          path matches, in place of "path".
                          {"status": 0} clears every failure
    POST /_peer/grants    body: the grant list to serve
    POST /_peer/account   {"token", "sub", "teams"}: a site account token
    POST /_peer/signin    {"mode": "normal" | "deny", "token", "sub", "user"}:
                          how the sign-in page and token exchange answer
    POST /_peer/ticket    {"ttl": seconds or null}: the session's lifetime
    POST /_peer/mint      {"sub", "teams", "ttl"}: {"jwt"} a session token
    POST /_peer/workspaces  body: the cloud's workspace list
    POST /_peer/teams     body: the site's team list
    POST /_peer/reset     forgets everything but the start options
    GET  /_peer/count?path=P   {"count": N}; P is a path, or a path with
                               its query to count only requests with it
    GET  /_peer/log?path=P     {"log": [{method, path, query, headers, json}]}
    GET  /_peer/state?key=K    {"value": STATE[K]} (sets as sorted lists)
    POST /_peer/state     {"key": K, "value": V}: STATE[K] becomes V (a
                          list for a key held as a set), as a test puts
                          back what it read earlier
    GET  /_peer/deleted        {"deleted": [site grant ids, in order]}

    peer.py --port N [--token T]

--token is the account token the OAuth grant paths accept. Prints "port N"
on its first line once it listens.
"""

import argparse
import email.parser
import glob
import http.client
import importlib
import json
import os
import re
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import state  # noqa: E402
from state import LOCK, STATE, mint  # noqa: E402

ROUTES = []
START = {}


def load_routes():
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "*_routes.py"))):
        module = importlib.import_module(os.path.basename(path)[:-3])
        for method, pattern, handler in module.ROUTES:
            ROUTES.append((method, re.compile(pattern + r"\Z"), handler))


class Request:
    def __init__(self, handler, method):
        url = urllib.parse.urlsplit(handler.path)
        self.method = method
        self.path = url.path
        self.query_text = url.query
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        self.headers = handler.headers
        n = int(handler.headers.get("Content-Length") or 0)
        self.raw = handler.rfile.read(n) if n else b""
        try:
            self.json = json.loads(self.raw) if self.raw else None
        except ValueError:
            self.json = None


_PLAIN_HEADER = re.compile(rb"[\x21-\x39\x3b-\x7e]+:[^\r\n]*\r\n\Z")


def parse_headers(fp, _class=http.client.HTTPMessage):
    """http.client's header reading (its limits and errors included), and
    for a block of plain "Name: value" lines ended by a blank one the very
    message its email parser would make of them, made without that parser,
    which costs most of a small request; any other block goes to it."""
    lines = http.client._read_headers(fp)
    if lines[-1] != b"\r\n" or not all(_PLAIN_HEADER.match(line) for line in lines[:-1]):
        return email.parser.Parser(_class=_class).parsestr(b"".join(lines).decode("iso-8859-1"))
    msg = _class()
    for line in lines[:-1]:
        name, value = line.decode("iso-8859-1").split(":", 1)
        msg.set_raw(name, value.lstrip(" \t").rstrip("\r\n"))
    msg.set_payload("")
    return msg


# The route each method and path came to: the table is fixed once loaded,
# so the first row that matches a path is the same every time it comes.
_ROUTED = {}
_ROUTED_MAX = 4096


def route_for(method, path):
    """The first row of the table for the method whose pattern matches the
    whole path, as (handler, groups); None when none does."""
    key = (method, path)
    found = _ROUTED.get(key, False)
    if found is not False:
        return found
    found = None
    for m, pattern, handler in ROUTES:
        if m != method:
            continue
        match = pattern.match(path)
        if match:
            found = (handler, match.groups())
            break
    if len(_ROUTED) >= _ROUTED_MAX:
        _ROUTED.clear()
    _ROUTED[key] = found
    return found


def hook(req):
    """The test's own paths; None when the path is not one."""
    doc = req.json
    p = req.path
    if req.method == "GET":
        if p == "/_peer/deleted":
            return 200, {"deleted": STATE["deleted"]}
        if p == "/_peer/count":
            return 200, {"count": STATE["count"].get(req.query.get("path", ""), 0)}
        if p == "/_peer/log":
            want = req.query.get("path")
            return 200, {"log": [e for e in STATE["log"] if want is None or e["path"] == want]}
        if p == "/_peer/state":
            v = STATE.get(req.query.get("key", ""))
            return 200, {"value": sorted(v) if isinstance(v, set) else v}
        return None
    if p == "/_peer/jwks":
        STATE["jwks"] = doc
    elif p == "/_peer/state":
        key, value = doc.get("key"), doc.get("value")
        STATE[key] = set(value) if isinstance(STATE.get(key), set) else value
    elif p == "/_peer/grants":
        STATE["grants"] = doc
    elif p == "/_peer/fail":
        if not doc.get("status") and not doc.get("lose") and not doc.get("late"):
            STATE["fail"] = {}
        else:
            STATE["fail"][doc.get("path") or "pattern:" + doc["pattern"]] = dict(doc)
    elif p == "/_peer/account":
        STATE["accounts"][doc["token"]] = {"sub": doc.get("sub", ""), "teams": doc.get("teams", [])}
    elif p == "/_peer/signin":
        STATE["signin"].update(doc)
    elif p == "/_peer/ticket":
        STATE["ticket_ttl"] = doc.get("ttl")
    elif p == "/_peer/mint":
        return 200, {"jwt": mint(doc.get("sub", ""), doc.get("teams", []), doc.get("ttl", 600))}
    elif p == "/_peer/workspaces":
        STATE["workspaces"] = doc
    elif p == "/_peer/teams":
        STATE["teams"] = doc
    elif p == "/_peer/reset":
        STATE.clear()
        STATE.update(state.fresh())
        STATE["token"] = START.get("token")
    else:
        return 404, {"error": "not_found", "message": "no such hook"}
    return 200, {}


def failure_for(path, method):
    """The failure the test set for this request, counting it down; None when none."""
    for key, failing in list(STATE["fail"].items()):
        if failing.get("method", method) != method:
            continue
        if key != path and not (key.startswith("pattern:") and re.fullmatch(key[8:], path)):
            continue
        if "times" in failing:
            failing["times"] -= 1
            if failing["times"] <= 0:
                del STATE["fail"][key]
        return failing
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer goes out in one write (see answer), but an error the server
    # itself sends does not; with Nagle's algorithm its second write would
    # wait for the client's delayed acknowledgement (about 40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", extra=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        if data or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        if self.request_version == "HTTP/0.9":
            self.wfile.write(data)
            return
        # The headers and the body in one write, as end_headers would send
        # them in two.
        self._headers_buffer.append(b"\r\n")
        self._headers_buffer.append(data)
        self.flush_headers()

    def serve(self, method):
        req = Request(self, method)
        if req.path.startswith("/_peer/"):
            with LOCK:
                out = hook(req)
            if out is None:
                out = (404, {"error": "not_found", "message": "no such hook"})
            return self.answer(*out)
        with LOCK:
            for key in {req.path, req.path + ("?" + req.query_text if req.query_text else "")}:
                STATE["count"][key] = STATE["count"].get(key, 0) + 1
            STATE["log"].append({"method": method, "path": req.path, "query": req.query_text,
                                 "headers": dict(req.headers.items()), "json": req.json})
            failing = failure_for(req.path, method)
        if failing and failing.get("lose"):
            self.handle_route(req, method)
            self.close_connection = True
            return None
        if failing and failing.get("late"):
            out = self.handle_route(req, method)
            time.sleep(failing["late"])
            try:
                return self.answer(*out)
            except OSError:  # the client gave up meanwhile
                self.close_connection = True
                return None
        if failing:
            if failing.get("delay"):
                time.sleep(failing["delay"])
            if failing["status"] == "not-json":
                return self.answer(200, b"<html>oops</html>", "text/html")
            if "raw" in failing:
                return self.answer(failing["status"], failing["raw"].encode(),
                                   failing.get("type", "text/plain"))
            if "body" in failing:
                return self.answer(failing["status"], failing["body"])
            return self.answer(failing["status"], {"error": failing.get("error", "failing"),
                                                   "message": failing.get("message",
                                                                          "set by the test")})
        return self.answer(*self.handle_route(req, method))

    def handle_route(self, req, method):
        found = route_for(method, req.path)
        if found is None:
            return 404, {"error": "not_found", "message": "no such path"}
        handler, groups = found
        return handler(req, *groups)

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PUT(self):
        self.serve("PUT")

    def do_PATCH(self):
        self.serve("PATCH")

    def do_DELETE(self):
        self.serve("DELETE")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token")
    args = ap.parse_args()
    START["token"] = args.token
    STATE["token"] = args.token
    load_routes()
    # The request handler reads its headers through http.client's function.
    http.client.parse_headers = parse_headers
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
