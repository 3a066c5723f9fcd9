#!/usr/bin/env python3
"""A small stand-in for the maker's relay service, on loopback.

HTTP:
    POST /hosts                      registers a computer: bearer ticket (a
                                     JWT whose payload names "sub"), body
                                     {"pk", "secret"}; answers 201 {"hostId"}
WebSocket (RFC 6455, written here by hand, without extensions):
    GET /hosts/{id}/connect?role=host   the computer's socket: the header
                                     X-Remote-Host-Secret must be the
                                     registration's secret, and the offered
                                     subprotocols "rozuzover.v1" and
                                     "ticket.<ticket>"; the relay answers
                                     "rozuzover.v1" and sends {"op":"ready"}.
                                     An unknown host id is closed with 4404.
    GET /screens/connect?host=H&device=D   a screen's socket: the relay
                                     announces it to the computer with
                                     {"op":"open","cid","device"}, passes the
                                     screen's JSON messages on with its "cid",
                                     passes the computer's messages for that
                                     "cid" back, and sends {"op":"close"}
                                     when the screen goes.
    The computer's {"op":"ping"} is only logged; {"op":"push"} is answered
    with {"op":"push-result","ref","results":[{"screen","ok":true}...]}, or
    as /_peer/push says; {"op":"kick"} closes the screen's socket. Binary messages (sealed channel frames) pass unchanged:
    a screen's to the computer, the computer's to the screen whose "cid"
    their first four bytes name.

Paths under /_peer/ are the test's own hooks (POST, JSON bodies):
    /_peer/log        {"log": [every message the computer sent, and "event"
                      entries for connects, closes and registrations]}
    /_peer/refuse     {"what": "register"|"connect", "status": N,
                      "body": text} answers N with the body from now on;
                      {"what": ..., "status": 0} stops refusing
    /_peer/delay      {"what": "register"|"connect", "ms": N}
    /_peer/drop       cuts the computer's socket without a close frame
    /_peer/close      {"code": N, "reason": R} closes the computer's socket
    /_peer/forget     forgets every registration
    /_peer/send       {"text": T} sends T to the computer
    /_peer/push       {"gone": [screen ids], "error": text, "silent": bool}
                      shapes the answers to later pushes ({} for plain ones)
    /_peer/stats      {"registrations": N, "connections": N, "hosts": [...]}
    /_peer/ready      {"hold": true} keeps {"op":"ready"} back from the
                      computer's later sockets, as a relay still checking the
                      computer would, while screens already reach it;
                      {"hold": false} sends it to the sockets kept waiting

    peer.py --port N

Prints "port N" on its first line once it listens.
"""

import argparse
import base64
import hashlib
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
DEFAULT_INFO = {"via": "relay peer"}

STATE = {
    "hosts": {},        # host id -> {"pk", "secret", "owner"}
    "host_socks": {},   # host id -> Socket
    "screens": {},      # cid -> (host id, Socket)
    "next_host": 1,
    "next_cid": 1,
    "log": [],
    "refuse": {},
    "delay": {},
    "registrations": 0,
    "connections": 0,
    "push": {},
    "hold_ready": False,
    "unready": [],      # host sockets whose "ready" is held back
}
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
READY = json.dumps({"op": "ready"}, separators=(",", ":"))


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def ticket_sub(ticket):
    try:
        return json.loads(b64url_decode(ticket.split(".")[1]))["sub"]
    except Exception:
        return None


class Socket:
    """One websocket connection (server side)."""

    def __init__(self, conn, rfile):
        self.conn = conn
        self.rfile = rfile
        self.send_lock = threading.Lock()
        self.closed = False

    def send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([n])
        elif n < 65536:
            header += bytes([126]) + struct.pack(">H", n)
        else:
            header += bytes([127]) + struct.pack(">Q", n)
        with self.send_lock:
            if self.closed:
                return
            try:
                self.conn.sendall(header + payload)
            except OSError:
                self.closed = True

    def send_text(self, text):
        self.send_frame(1, text.encode())

    def close(self, code=1000, reason=""):
        self.send_frame(8, struct.pack(">H", code) + reason.encode())

    def drop(self):
        with self.send_lock:
            self.closed = True
        try:
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_exact(self, n):
        data = self.rfile.read(n) if n else b""
        if len(data) < n:
            raise EOFError()
        return data

    def messages(self):
        """Yields (opcode, payload) of data and close frames; answers pings."""
        buffer, kind = b"", None
        while True:
            try:
                b1, b2 = self.read_exact(2)
                n = b2 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self.read_exact(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self.read_exact(8))[0]
                mask = self.read_exact(4) if b2 & 0x80 else b"\0\0\0\0"
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self.read_exact(n)))
            except (EOFError, OSError):
                return
            opcode = b1 & 0x0F
            if opcode == 9:
                self.send_frame(10, payload)
                continue
            if opcode == 10:
                continue
            if opcode == 8:
                yield 8, payload
                return
            if opcode != 0:
                kind = opcode
            buffer += payload
            if b1 & 0x80:
                yield kind, buffer
                buffer = b""


def log(entry):
    with LOCK:
        STATE["log"].append(entry)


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
        return self.rfile.read(n) if n else b""

    def wait(self, what):
        with LOCK:
            ms = STATE["delay"].get(what, 0)
        if ms:
            time.sleep(ms / 1000)

    def refused(self, what):
        with LOCK:
            r = STATE["refuse"].get(what)
        if not r:
            return False
        self.answer(r["status"], r.get("body", "").encode(), "application/json")
        return True

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        raw = self.body()
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = None
        if path.startswith("/_peer/"):
            return self.hook(path[len("/_peer/"):], body or {})
        if path == "/hosts":
            self.wait("register")
            auth = self.headers.get("Authorization", "")
            ticket = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
            log({"event": "register", "ticket": ticket, "body": raw.decode(errors="replace"),
                 "contentType": self.headers.get("Content-Type", "")})
            with LOCK:
                STATE["registrations"] += 1
            if self.refused("register"):
                return
            sub = ticket_sub(ticket)
            if sub is None or not isinstance(body, dict):
                return self.answer(401, {"error": "bad ticket"})
            with LOCK:
                host_id = "h%d" % STATE["next_host"]
                STATE["next_host"] += 1
                STATE["hosts"][host_id] = {"pk": body.get("pk"), "secret": body.get("secret"),
                                           "owner": sub}
            return self.answer(201, {"hostId": host_id})
        self.answer(404, {"error": "no such path"})

    def hook(self, name, body):
        if name == "log":
            with LOCK:
                return self.answer(200, {"log": list(STATE["log"])})
        if name == "refuse":
            with LOCK:
                if body.get("status", 0):
                    STATE["refuse"][body["what"]] = body
                else:
                    STATE["refuse"].pop(body.get("what"), None)
            return self.answer(200, {"ok": True})
        if name == "delay":
            with LOCK:
                STATE["delay"][body["what"]] = body.get("ms", 0)
            return self.answer(200, {"ok": True})
        if name in ("drop", "close", "send"):
            with LOCK:
                socks = list(STATE["host_socks"].values())
            for s in socks:
                if name == "drop":
                    s.drop()
                elif name == "close":
                    s.close(body.get("code", 1000), body.get("reason", ""))
                else:
                    s.send_text(body.get("text", ""))
            return self.answer(200, {"sockets": len(socks)})
        if name == "push":
            with LOCK:
                STATE["push"] = body
            return self.answer(200, {"ok": True})
        if name == "info":
            # the details announced with each new screen channel from now on
            with LOCK:
                STATE["info"] = body.get("info", DEFAULT_INFO)
            return self.answer(200, {"ok": True})
        if name == "ready":
            with LOCK:
                STATE["hold_ready"] = bool(body.get("hold"))
                waiting = [] if STATE["hold_ready"] else STATE["unready"]
                if not STATE["hold_ready"]:
                    STATE["unready"] = []
                live = set(STATE["host_socks"].values())
            for s in waiting:
                if s in live:
                    s.send_text(READY)
            return self.answer(200, {"ok": True, "sent": len(waiting)})
        if name == "forget":
            with LOCK:
                STATE["hosts"].clear()
            return self.answer(200, {"ok": True})
        if name == "stats":
            with LOCK:
                return self.answer(200, {"registrations": STATE["registrations"],
                                         "connections": STATE["connections"],
                                         "hosts": sorted(STATE["hosts"]),
                                         "connected": sorted(STATE["host_socks"])})
        self.answer(404, {"error": "no such hook"})

    def upgrade(self, protocol=None):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        if protocol:
            self.send_header("Sec-WebSocket-Protocol", protocol)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        return Socket(self.connection, self.rfile)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        if len(parts) == 3 and parts[0] == "hosts" and parts[2] == "connect":
            return self.host_socket(parts[1])
        if url.path == "/screens/connect":
            return self.screen_socket(query.get("host", [""])[0], query.get("device", [""])[0])
        self.answer(404, {"error": "no such path"})

    def host_socket(self, host_id):
        self.wait("connect")
        if self.refused("connect"):
            return
        offered = [p.strip() for p in self.headers.get("Sec-WebSocket-Protocol", "").split(",")]
        tickets = [p[len("ticket."):] for p in offered if p.startswith("ticket.")]
        if "rozuzover.v1" not in offered or not tickets:
            return self.answer(400, {"error": "bad subprotocols"})
        ws = self.upgrade("rozuzover.v1")
        with LOCK:
            host = STATE["hosts"].get(host_id)
            secret_ok = host is not None and \
                host["secret"] == self.headers.get("X-Remote-Host-Secret")
        if not secret_ok:
            log({"event": "connect-refused", "host": host_id})
            ws.close(4404, "unknown host")
            for _ in ws.messages():
                pass
            return
        with LOCK:
            old = STATE["host_socks"].get(host_id)
            STATE["host_socks"][host_id] = ws
            STATE["connections"] += 1
        if old:
            old.drop()
        log({"event": "connect", "host": host_id})
        with LOCK:
            held = STATE["hold_ready"]
            if held:
                STATE["unready"].append(ws)
        if not held:
            ws.send_text(READY)
        for opcode, payload in ws.messages():
            if opcode == 8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                log({"event": "close", "host": host_id, "code": code,
                     "reason": payload[2:].decode(errors="replace")})
                ws.close(code or 1000)
                break
            if opcode != 1:
                cid = struct.unpack(">I", payload[:4])[0] if len(payload) >= 4 else None
                log({"event": "binary", "host": host_id, "size": len(payload), "cid": cid})
                with LOCK:
                    screen = STATE["screens"].get(cid)
                if screen:
                    screen[1].send_frame(2, payload)
                continue
            text = payload.decode(errors="replace")
            log({"host": host_id, "text": text})
            try:
                msg = json.loads(text)
            except ValueError:
                continue
            self.from_host(host_id, ws, msg, text)
        with LOCK:
            if STATE["host_socks"].get(host_id) is ws:
                del STATE["host_socks"][host_id]
        log({"event": "gone", "host": host_id})

    def from_host(self, host_id, ws, msg, text):
        op = msg.get("op")
        if op == "push":
            with LOCK:
                how = dict(STATE["push"])
            if how.get("silent"):
                return
            answer = {"op": "push-result", "ref": msg.get("ref")}
            if how.get("error") is not None:
                answer["error"] = how["error"]
            else:
                gone = how.get("gone", [])
                answer["results"] = [
                    {"screen": t.get("screen"), "ok": False, "gone": True}
                    if t.get("screen") in gone else {"screen": t.get("screen"), "ok": True}
                    for t in msg.get("targets", [])]
            ws.send_text(json.dumps(answer))
            return
        cid = msg.get("cid")
        with LOCK:
            screen = STATE["screens"].get(cid)
        if not screen:
            return
        if op == "kick":
            screen[1].close(4000, msg.get("reason", ""))
            return
        screen[1].send_text(text)

    def screen_socket(self, host_id, device):
        ws = self.upgrade()
        with LOCK:
            cid = STATE["next_cid"]
            STATE["next_cid"] += 1
            STATE["screens"][cid] = (host_id, ws)
            host = STATE["host_socks"].get(host_id)
            info = STATE.get("info", DEFAULT_INFO)
        if host:
            host.send_text(json.dumps({"op": "open", "cid": cid, "device": device,
                                       "info": info}))
        for opcode, payload in ws.messages():
            if opcode == 8:
                ws.close(1000)
                break
            if opcode != 1:
                with LOCK:
                    host = STATE["host_socks"].get(host_id)
                if host:
                    host.send_frame(2, payload)
                continue
            try:
                msg = json.loads(payload)
            except ValueError:
                continue
            msg["cid"] = cid
            with LOCK:
                host = STATE["host_socks"].get(host_id)
            if host:
                host.send_text(json.dumps(msg))
        with LOCK:
            STATE["screens"].pop(cid, None)
            host = STATE["host_socks"].get(host_id)
        if host:
            host.send_text(json.dumps({"op": "close", "cid": cid}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
