#!/usr/bin/env python3
"""A small stand-in for the maker's site as the access checks reach it.

It serves the OAuth service's key set at /.well-known/jwks.json and the
grant listing of the signed-in account at /api/oauth/grants and the
deletion of one at /api/oauth/grants/{id} (both with the account's bearer
token), and keeps a count of the requests of each path.

Paths under /_peer/ are the test's own hooks, which no real site has:
    POST /_peer/jwks      body: the key-set document to serve from now on
    POST /_peer/fail      body: {"path": P, "status": N} answers N on P
                          ({"status": 0} clears every failure)
    POST /_peer/grants    body: the grant list to serve
    GET  /_peer/count?path=P   {"count": N}; P is a path, or a path with
                               its query to count only requests with it
    GET  /_peer/deleted        {"deleted": [site grant ids, in order]}

    peer.py --port N [--token T]

Prints "port N" on its first line once it listens.
"""

import argparse
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"jwks": {"keys": []}, "grants": [], "fail": {}, "count": {}, "token": None,
         "deleted": []}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw or b"null")
        except ValueError:
            return None

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_peer/deleted":
            with LOCK:
                return self.answer(200, {"deleted": STATE["deleted"]})
        if url.path == "/_peer/count":
            p = urllib.parse.parse_qs(url.query).get("path", [""])[0]
            with LOCK:
                return self.answer(200, {"count": STATE["count"].get(p, 0)})
        with LOCK:
            for key in {url.path, url.path + ("?" + url.query if url.query else "")}:
                STATE["count"][key] = STATE["count"].get(key, 0) + 1
            failing = STATE["fail"].get(url.path)
        if failing:
            if failing == "not-json":
                return self.answer(200, b"<html>oops</html>", "text/html")
            return self.answer(failing, {"error": "failing", "message": "set by the test"})
        if url.path == "/.well-known/jwks.json":
            with LOCK:
                return self.answer(200, STATE["jwks"])
        if url.path == "/api/oauth/grants":
            if not self.signed_in():
                return self.answer(401, {"error": "signed_out", "message": "bad token"})
            with LOCK:
                return self.answer(200, {"grants": STATE["grants"]})
        self.answer(404, {"error": "not_found", "message": "no such path"})

    def signed_in(self):
        with LOCK:
            token = STATE["token"]
        return not token or self.headers.get("Authorization") == "Bearer " + token

    def do_DELETE(self):
        url = urllib.parse.urlsplit(self.path)
        prefix = "/api/oauth/grants/"
        if not url.path.startswith(prefix):
            return self.answer(404, {"error": "not_found", "message": "no such path"})
        if not self.signed_in():
            return self.answer(401, {"error": "signed_out", "message": "bad token"})
        with LOCK:
            STATE["deleted"].append(urllib.parse.unquote(url.path[len(prefix):]))
        self.answer(200, {})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        doc = self.body()
        with LOCK:
            if url.path == "/_peer/jwks":
                STATE["jwks"] = doc
            elif url.path == "/_peer/grants":
                STATE["grants"] = doc
            elif url.path == "/_peer/fail":
                if not doc.get("status"):
                    STATE["fail"] = {}
                else:
                    STATE["fail"][doc["path"]] = doc["status"]
            else:
                return self.answer(404, {"error": "not_found", "message": "no such path"})
        self.answer(200, {})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token")
    args = ap.parse_args()
    STATE["token"] = args.token
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
