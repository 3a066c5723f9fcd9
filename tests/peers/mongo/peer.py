#!/usr/bin/python3
"""A scripted MongoDB-shaped server for the engine's tests, on mockupdb.

mockupdb speaks the real wire protocol (the driver's OP_QUERY handshake and
OP_MSG commands); this script answers what the engine sends: hello and
isMaster, SCRAM-SHA-256 sign-in (success and refusal with the server's
code and text), buildInfo, atlasVersion, listDatabases, listCollections,
find and getMore with cursors, aggregate, count, listIndexes, explain in
the server's shape ({explain: {<command>}, verbosity}, refused as a server
refuses it), and errors with real codes, code names and texts. Two
commands are ours, not a server's: peerLastCommand answers the last
command received, peerCommands every command received since the start
(but the handshake, sign-in, ping and these two).

    peer.py [--user U --password P] [--set-name NAME] [--version V]
            [--no-hello] [--atlas] [--hang-goodbye] [--cert F --key F]

It prints "ready PORT" once it listens (PORT is the TLS front's when
--cert is given) and runs until its standard input closes.

Collections of the database "shop": orders (250 documents), books (with a
validator), recent (a view on orders), locked (counts and finds are refused
with code 13), and system.views. Finds on "slow" answer after 30 seconds;
finds on "boom" fail with code 2 (BadValue); finds on "late" with code 50.
The collection "canary" (five documents, not listed) is the one that writes
really change: inserts, updates, deletes, findAndModify and drop act on it,
and finds, counts and aggregates read what is left.
"""

import argparse
import base64
import hashlib
import hmac
import os
import socket
import ssl
import sys
import threading
import time

from bson.int64 import Int64
from bson.son import SON
from mockupdb import MockupDB

ORDERS = [SON([("_id", i), ("item", "item-%d" % i), ("qty", i % 7), ("price", i * 1.5),
               ("tags", ["a", "b"] if i % 2 else []), ("meta", {"ok": i % 3 == 0})])
          for i in range(250)]
CANARY = [SON([("_id", i), ("n", i)]) for i in range(5)]
# The commands explain takes, and others a server knows but cannot explain.
EXPLAINABLE = {"find", "aggregate", "count", "distinct", "findAndModify", "findandmodify",
               "delete", "update", "mapReduce", "mapreduce"}
NOT_EXPLAINABLE = {"insert", "drop", "create", "createIndexes", "dropIndexes", "killCursors",
                   "getMore", "renameCollection", "listIndexes", "listCollections",
                   "dropDatabase", "explain", "collMod", "bulkWrite", "ping", "buildInfo"}
VERBOSITIES = ("queryPlanner", "executionStats", "allPlansExecution")
UNLOGGED = ("ismaster", "hello", "saslstart", "saslcontinue", "ping", "endsessions",
            "peerlastcommand", "peercommands")
COLLECTIONS = [
    {"name": "orders", "type": "collection", "options": {}, "info": {"readOnly": False}},
    {"name": "books", "type": "collection",
     "options": {"validator": {"$jsonSchema": {"required": ["title"]}}}, "info": {"readOnly": False}},
    {"name": "recent", "type": "view", "options": {"viewOn": "orders", "pipeline": []},
     "info": {"readOnly": True}},
    {"name": "locked", "type": "collection", "options": {}, "info": {"readOnly": False}},
    {"name": "system.views", "type": "collection", "options": {}, "info": {"readOnly": False}},
]


class Peer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.cursors = {}
        self.next_cursor = 1000
        self.authed = set()
        self.conversations = {}
        self.inserted = []
        self.last = {}
        self.commands = []
        self.canary = [SON(d) for d in CANARY]
        self.salt = os.urandom(28)
        self.iterations = 4096
        self.server = MockupDB(port=0, request_timeout=int(1e6))
        self.server.autoresponds(self.handle)
        self.port = self.server.run()

    # ---- replies ----

    def err(self, r, code, name, msg):
        return r.command_err(code=code, errmsg=msg, codeName=name)

    def hello_doc(self, r, legacy):
        doc = SON([("ismaster" if legacy else "isWritablePrimary", True),
                   ("maxBsonObjectSize", 16777216), ("maxMessageSizeBytes", 48000000),
                   ("maxWriteBatchSize", 100000), ("localTime", time.time()),
                   ("logicalSessionTimeoutMinutes", 30), ("connectionId", 1),
                   ("minWireVersion", 0), ("maxWireVersion", 17), ("readOnly", False)])
        doc.pop("localTime")
        if not self.args.no_hello:
            doc["helloOk"] = True
        if self.args.set_name:
            me = "127.0.0.1:%d" % self.port
            doc.update({"setName": self.args.set_name, "hosts": [me], "primary": me, "me": me,
                        "setVersion": 1, "secondary": False})
        mechs = r.doc.get("saslSupportedMechs")
        if mechs and self.args.user:
            doc["saslSupportedMechs"] = ["SCRAM-SHA-256"]
        return doc

    def cursor_reply(self, r, ns, docs, batch, first=True):
        batch = len(docs) if batch is None else batch
        head, rest = docs[:batch], docs[batch:]
        cid = 0
        if rest:
            with self.lock:
                cid = self.next_cursor
                self.next_cursor += 1
                self.cursors[cid] = (ns, rest)
        key = "firstBatch" if first else "nextBatch"
        return r.ok(cursor=SON([("id", Int64(cid)), ("ns", ns), (key, head)]))

    # ---- SCRAM-SHA-256 ----

    def sasl_start(self, r):
        if r.doc.get("mechanism") != "SCRAM-SHA-256" or not self.args.user:
            return self.err(r, 334, "MechanismUnavailable", "Received authentication for mechanism "
                            "%s which is unknown or not enabled" % r.doc.get("mechanism"))
        first = bytes(r.doc["payload"]).decode()
        bare = first.split(",", 2)[2]
        fields = dict(p.split("=", 1) for p in bare.split(","))
        nonce = fields["r"] + base64.b64encode(os.urandom(18)).decode()
        server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(self.salt).decode(),
                                           self.iterations)
        with self.lock:
            self.conversations[r.client_port] = (fields.get("n"), bare, server_first, nonce)
        return r.ok(conversationId=1, done=False, payload=server_first.encode())

    def sasl_continue(self, r):
        with self.lock:
            conv = self.conversations.get(r.client_port)
        payload = bytes(r.doc.get("payload", b""))
        if conv is None:
            return self.err(r, 17, "ProtocolError", "No SASL session state found")
        user, bare, server_first, nonce = conv
        if conv[0] == "done":
            return r.ok(conversationId=1, done=True, payload=b"")
        final = payload.decode()
        without_proof, proof = final.rsplit(",p=", 1)
        salted = hashlib.pbkdf2_hmac("sha256", self.args.password.encode(), self.salt,
                                     self.iterations)
        client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
        stored = hashlib.sha256(client_key).digest()
        auth_message = ",".join([bare, server_first, without_proof]).encode()
        signature = hmac.new(stored, auth_message, hashlib.sha256).digest()
        expected = bytes(a ^ b for a, b in zip(client_key, signature))
        if user != self.args.user or base64.b64decode(proof) != expected:
            return self.err(r, 18, "AuthenticationFailed", "Authentication failed.")
        server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
        verifier = "v=" + base64.b64encode(
            hmac.new(server_key, auth_message, hashlib.sha256).digest()).decode()
        with self.lock:
            self.authed.add(r.client_port)
            self.conversations[r.client_port] = ("done", None, None, None)
        skip = r.doc.get("options", {}).get("skipEmptyExchange", False)
        return r.ok(conversationId=1, done=bool(skip), payload=verifier.encode())

    # ---- commands ----

    def handle(self, r):
        name = (r.command_name or "").lower() if hasattr(r, "command_name") else ""
        db = r.namespace.split(".")[0] if r.namespace else ""
        if name not in UNLOGGED:
            with self.lock:
                self.commands.append(r.doc)
        if name in ("ismaster", "hello"):
            if name == "hello" and self.args.no_hello:
                return self.err(r, 59, "CommandNotFound", "no such command: 'hello'")
            return r.ok(self.hello_doc(r, name == "ismaster"))
        if name == "saslstart":
            return self.sasl_start(r)
        if name == "saslcontinue":
            return self.sasl_continue(r)
        if name == "endsessions" and self.args.hang_goodbye:
            return True  # never answered
        if name in ("endsessions", "ping"):
            return r.ok()
        with self.lock:
            authed = r.client_port in self.authed
        if self.args.user and not authed:
            return self.err(r, 13, "Unauthorized", "command %s requires authentication" %
                            r.command_name)
        if name == "peerlastcommand":
            # Our own hook: the last command received, so that tests can
            # see what a statement sent.
            with self.lock:
                return r.ok(command=self.last)
        if name == "peercommands":
            with self.lock:
                return r.ok(commands=list(self.commands))
        coll = r.doc.get(r.command_name) if hasattr(r, "command_name") else None
        if coll == "canary" and name in ("find", "count", "aggregate", "insert", "update",
                                         "delete", "findandmodify", "drop"):
            return self.canary_command(r, db, name)
        if name not in ("getmore", "killcursors", "buildinfo", "atlasversion"):
            with self.lock:
                self.last = r.doc
        if name == "buildinfo":
            v = self.args.version
            if v == "missing":
                return r.ok(gitVersion="x")
            if v == "number":
                return r.ok(version=7)
            return r.ok(version=v, versionArray=[int(x) for x in v.split(".")[:3]] + [0])
        if name == "atlasversion":
            if self.args.atlas:
                return r.ok(atlasVersion="1.0", gitVersion="x")
            return self.err(r, 59, "CommandNotFound", "no such command: 'atlasVersion'")
        if name == "listdatabases":
            return r.ok(databases=[{"name": n, "sizeOnDisk": 8192, "empty": False}
                                   for n in ("admin", "shop", "test")], totalSize=24576)
        if name == "listcollections":
            colls = COLLECTIONS if db == "shop" else []
            want = (r.doc.get("filter") or {}).get("name")
            if want is not None:
                colls = [c for c in colls if c["name"] == want]
            return self.cursor_reply(r, db + ".$cmd.listCollections", colls, None)
        if name == "listindexes":
            return self.cursor_reply(r, "%s.%s" % (db, r.doc["listIndexes"]), [
                {"v": 2, "key": {"_id": 1}, "name": "_id_"},
                {"v": 2, "key": SON([("item", 1), ("qty", -1)]), "name": "item_1_qty_-1"}], None)
        if name == "count":
            coll = r.doc["count"]
            if coll == "locked":
                return self.err(r, 13, "Unauthorized",
                                "not authorized on shop to execute command { count: \"locked\" }")
            n = len(ORDERS) if coll == "orders" else 0
            query = r.doc.get("query") or {}
            if "qty" in query:
                n = len([d for d in ORDERS if d["qty"] == query["qty"]])
            if r.doc.get("skip"):
                n = max(0, n - int(r.doc["skip"]))
            if r.doc.get("limit"):
                n = min(n, abs(int(r.doc["limit"])))
            return r.ok(n=n)
        if name == "find":
            return self.find(r, db)
        if name == "getmore":
            cid = int(r.doc["getMore"])
            with self.lock:
                entry = self.cursors.pop(cid, None)
            if entry is None:
                return self.err(r, 43, "CursorNotFound", "cursor id %d not found" % cid)
            ns, rest = entry
            return self.cursor_reply(r, ns, rest, r.doc.get("batchSize"), first=False)
        if name == "killcursors":
            with self.lock:
                for cid in r.doc.get("cursors", []):
                    self.cursors.pop(int(cid), None)
            return r.ok(cursorsKilled=r.doc.get("cursors", []))
        if name == "aggregate":
            return self.aggregate(r, db)
        if name == "insert":
            docs = r.doc.get("documents", [])
            if r.doc["insert"] == "dup":
                return r.ok(n=0, writeErrors=[{"index": 0, "code": 11000, "errmsg":
                            "E11000 duplicate key error collection: shop.dup index: _id_ dup key: "
                            "{ _id: 1 }"}])
            with self.lock:
                self.inserted.extend(docs)
            return r.ok(n=len(docs))
        if name == "update":
            return r.ok(n=1, nModified=1)
        if name == "delete":
            q = r.doc["deletes"][0]
            n = len([d for d in ORDERS if all(d.get(k) == v for k, v in q["q"].items())])
            return r.ok(n=min(n, 1) if q.get("limit") == 1 else n)
        if name == "explain":
            return self.explain(r, db)
        if name == "drop":
            return r.ok(ns="%s.%s" % (db, r.doc["drop"]))
        return self.err(r, 59, "CommandNotFound", "no such command: '%s'" % r.command_name)

    def explain(self, r, db):
        inner = r.doc["explain"]
        if not isinstance(inner, dict) or not inner:
            return self.err(r, 2, "BadValue", "explain command requires a nested object")
        verbosity = r.doc.get("verbosity", "allPlansExecution")
        if not isinstance(verbosity, str):
            return self.err(r, 14, "TypeMismatch",
                            "BSON field 'explain.verbosity' is the wrong type '%s', expected "
                            "type 'string'" % type(verbosity).__name__)
        if verbosity not in VERBOSITIES:
            return self.err(r, 2, "BadValue", "Enumeration value '%s' for field "
                            "'explain.verbosity' is not a valid value." % verbosity)
        command = next(iter(inner))
        if command in NOT_EXPLAINABLE:
            return self.err(r, 20, "IllegalOperation", "Cannot explain cmd: %s" % command)
        if command not in EXPLAINABLE:
            return self.err(r, 59, "CommandNotFound",
                            "Explain failed due to unknown command: %s" % command)
        plan = SON([("explainVersion", "1"),
                    ("queryPlanner", SON([("namespace", "%s.%s" % (db, inner[command])),
                                          ("winningPlan", {"stage": "COLLSCAN"})])),
                    ("command", inner)])
        if verbosity != "queryPlanner":
            plan["executionStats"] = SON([("executionSuccess", True), ("nReturned", 0),
                                          ("executionTimeMillis", 0)])
        return r.ok(plan)

    # ---- the canary: writes really change it ----

    @staticmethod
    def matches(doc, query):
        return all(doc.get(k) == v for k, v in (query or {}).items() if not k.startswith("$"))

    def canary_command(self, r, db, name):
        with self.lock:
            docs = self.canary
            if name == "find":
                found = [d for d in docs if self.matches(d, r.doc.get("filter"))]
                return self.cursor_reply(r, "%s.canary" % db, found, None)
            if name == "count":
                return r.ok(n=len([d for d in docs if self.matches(d, r.doc.get("query"))]))
            if name == "aggregate":
                return self.cursor_reply(r, "%s.canary" % db, list(docs), None)
            if name == "insert":
                added = r.doc.get("documents", [])
                docs.extend(added)
                return r.ok(n=len(added))
            if name == "drop":
                docs.clear()
                return r.ok(ns="%s.canary" % db)
            if name == "delete":
                n = 0
                for entry in r.doc.get("deletes", []):
                    hit = [d for d in docs if self.matches(d, entry.get("q"))]
                    if entry.get("limit") == 1:
                        hit = hit[:1]
                    for d in hit:
                        docs.remove(d)
                    n += len(hit)
                return r.ok(n=n)
            if name == "update":
                n = 0
                for entry in r.doc.get("updates", []):
                    hit = [d for d in docs if self.matches(d, entry.get("q"))]
                    if not entry.get("multi"):
                        hit = hit[:1]
                    for d in hit:
                        d.update((entry.get("u") or {}).get("$set", {}))
                        d["touched"] = True
                    n += len(hit)
                return r.ok(n=n, nModified=n)
            hit = [d for d in docs if self.matches(d, r.doc.get("query"))][:1]
            for d in hit:
                if r.doc.get("remove"):
                    docs.remove(d)
                else:
                    d["touched"] = True
            return r.ok(value=hit[0] if hit else None,
                        lastErrorObject={"n": len(hit), "updatedExisting": bool(hit)})

    def find(self, r, db):
        coll = r.doc["find"]
        if coll == "slow":
            # Answered late from a thread of its own: the server's other
            # connections go on meanwhile.
            def late():
                time.sleep(30)
                try:
                    self.cursor_reply(r, "%s.slow" % db, [], None)
                except OSError:
                    pass
            threading.Thread(target=late, daemon=True).start()
            return True
        if coll == "boom":
            return self.err(r, 2, "BadValue", "unknown operator: $foo")
        if coll == "late":
            return self.err(r, 50, "MaxTimeMSExpired", "operation exceeded time limit")
        if coll == "locked":
            return self.err(r, 13, "Unauthorized", "not authorized on shop to execute command")
        docs = ORDERS if coll == "orders" else []
        flt = r.doc.get("filter") or {}
        if "qty" in flt:
            docs = [d for d in docs if d["qty"] == flt["qty"]]
        limit = r.doc.get("limit")
        if limit:
            docs = docs[:abs(int(limit))]
        batch = r.doc.get("batchSize")
        return self.cursor_reply(r, "%s.%s" % (db, coll), docs, 101 if batch is None else batch)

    def aggregate(self, r, db):
        coll = r.doc["aggregate"]
        pipeline = r.doc.get("pipeline", [])
        batch = (r.doc.get("cursor") or {}).get("batchSize")
        for stage in pipeline:
            if "$listSearchIndexes" in stage:
                return self.err(r, 31082, "SearchNotEnabled",
                                "Using Atlas Search Database Commands and the $listSearchIndexes "
                                "aggregation stage requires additional configuration.")
            if "$collStats" in stage:
                return self.cursor_reply(r, "%s.%s" % (db, coll), [
                    {"ns": "%s.%s" % (db, coll), "count": len(ORDERS) if coll == "orders" else 0}],
                    batch)
        docs = ORDERS if coll in ("orders", "recent") else []
        for stage in pipeline:
            if "$limit" in stage:
                docs = docs[:int(stage["$limit"])]
            if "$sample" in stage:
                docs = docs[:int(stage["$sample"]["size"])]
            if "$count" in stage:
                docs = [{stage["$count"]: len(docs)}]
        return self.cursor_reply(r, "%s.%s" % (db, coll), docs, 101 if batch is None else batch)


def tls_front(cert, key, target):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(raw):
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        back = socket.create_connection(("127.0.0.1", target))
        threading.Thread(target=pump, args=(conn, back), daemon=True).start()
        pump(back, conn)

    def accept():
        while True:
            raw, _ = listener.accept()
            threading.Thread(target=serve, args=(raw,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user")
    p.add_argument("--password", default="")
    p.add_argument("--set-name")
    p.add_argument("--version", default="7.0.2")
    p.add_argument("--no-hello", action="store_true")
    p.add_argument("--atlas", action="store_true")
    p.add_argument("--hang-goodbye", action="store_true")
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    peer = Peer(args)
    port = tls_front(args.cert, args.key, peer.port) if args.cert else peer.port
    print("ready %d" % port, flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
