#!/usr/bin/env python3
"""A loopback stand-in for the model download service.

It serves the files below --root at their paths (GET /<set>/<part name>),
honouring "Range: bytes=N-" with 206, and keeps a log of the requests.
Faults are armed per path by the tests' own hooks under /_peer/, which no
real service has:

    POST /_peer/fault   body: {"path": P, "fault": F, "times": N}
                        F is one of
                          "ignore-range"  answer 200 with the whole body
                          "404"           answer 404
                          "close-early"   announce the whole length, send
                                          half of it and close
                          "short"         announce and send half of it
                          "overlong"      send one byte more than the file
                          "corrupt"       flip the first body byte
                          "slow"          send 1 KiB every 50 ms
                        N answers are faulty (default 1; -1: all of them)
    POST /_peer/reset   clears every fault and the log
    GET  /_peer/log     {"requests": [[path, range or null], ...]}

    peer.py --port N --root DIR

Prints "port N" on its first line once it listens.
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"faults": {}, "log": [], "root": "."}


def take_fault(path):
    with LOCK:
        f = STATE["faults"].get(path)
        if not f:
            return None
        if f["times"] > 0:
            f["times"] -= 1
            if f["times"] == 0:
                del STATE["faults"][path]
        return f["fault"]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b"{}"
        body = json.loads(raw or b"{}")
        if self.path == "/_peer/fault":
            with LOCK:
                STATE["faults"][body["path"]] = {"fault": body["fault"],
                                                 "times": int(body.get("times", 1))}
            return self.answer(200, b"{}")
        if self.path == "/_peer/reset":
            with LOCK:
                STATE["faults"].clear()
                STATE["log"].clear()
            return self.answer(200, b"{}")
        return self.answer(404, b"{}")

    def do_GET(self):
        if self.path == "/_peer/log":
            with LOCK:
                data = json.dumps({"requests": STATE["log"]}).encode()
            return self.answer(200, data)
        rng = self.headers.get("Range")
        with LOCK:
            STATE["log"].append([self.path, rng])
        fault = take_fault(self.path)
        full = os.path.realpath(os.path.join(STATE["root"], self.path.lstrip("/")))
        root = os.path.realpath(STATE["root"])
        if fault == "404" or not full.startswith(root + os.sep) or not os.path.isfile(full):
            return self.answer(404, b'{"error":"not found"}')
        with open(full, "rb") as f:
            data = f.read()
        start = 0
        if rng and rng.startswith("bytes=") and rng.endswith("-") and fault != "ignore-range":
            start = int(rng[6:-1])
        if fault == "corrupt" and data:
            data = bytes([data[0] ^ 0xFF]) + data[1:]
        body = data[start:]
        status = 206 if start > 0 else 200
        length = len(body)
        if fault == "overlong":
            body += b"\0"
            length = len(body)
        if fault == "short":
            body = body[: len(body) // 2]
            length = len(body)
        self.send_response(status)
        self.send_header("Content-Type", "application/gzip")
        self.send_header("Content-Length", str(length))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.end_headers()
        try:
            if fault == "close-early":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            if fault == "slow":
                for i in range(0, len(body), 1024):
                    self.wfile.write(body[i:i + 1024])
                    self.wfile.flush()
                    time.sleep(0.05)
                return
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    STATE["root"] = args.root
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
