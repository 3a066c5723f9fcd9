#!/usr/bin/env python3
"""A small Elasticsearch-shaped REST server for the engine's tests.

It holds a few indices in memory and answers the REST paths the engine
uses with bodies shaped like a real server's: the root document, the cat
listings in JSON form, mappings, settings, aliases, field capabilities,
_search (from/size, sort, search_after, a subset of the query language),
_count, documents, _bulk, by-query writes, query validation, and errors in
the servers' JSON error shape.

The request path is read exactly as it arrived: nothing is normalised, so a
path holding ".." or "%2F" reaches the router as sent, and a path that
names no handler is answered with the servers' "no handler found for uri
[...]" error quoting it.

Paths under /_peer/ are the peer's own test hooks (canned answers, slow
answers); no real server has them.

    peer.py --port N [--cert F --key F] [--flavour elasticsearch|opensearch]
            [--user U --password P] [--api-key K]

With --user/--api-key, requests must carry matching credentials; requests
with none are refused as a secured server refuses them.
"""

import argparse
import base64
import copy
import fnmatch
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def books():
    rows = [
        ("Dune", "herbert", 1965, 9.5, ["scifi", "classic"]),
        ("Neuromancer", "gibson", 1984, 8.0, ["scifi", "cyberpunk"]),
        ("Foundation", "asimov", 1951, 7.5, ["scifi"]),
        ("Emma", "austen", 1815, 6.0, ["classic"]),
        ("Persuasion", "austen", 1817, 6.5, ["classic"]),
        ("Hyperion", "simmons", 1989, 8.5, ["scifi"]),
        ("Ubik", "dick", 1969, 7.0, ["scifi"]),
        ("Solaris", "lem", 1961, 7.2, ["scifi", "classic"]),
        ("Middlemarch", "eliot", 1871, 5.5, ["classic"]),
        ("The Left Hand of Darkness", "le guin", 1969, 9.0, ["scifi"]),
        ("Count Zero", "gibson", 1986, 7.8, ["scifi", "cyberpunk"]),
        ("Ulysses", "joyce", 1922, 4.0, ["classic"]),
    ]
    docs = {}
    for i, (title, author, year, price, tags) in enumerate(rows, 1):
        docs[str(i)] = {
            "title": title,
            "author": author,
            "year": year,
            "price": price,
            "tags": tags,
            "meta": {"pages": 100 + 10 * i},
        }
    mapping = {
        "properties": {
            "title": {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 256}}},
            "author": {"type": "keyword"},
            "year": {"type": "integer"},
            "price": {"type": "float"},
            "tags": {"type": "keyword"},
            "meta": {"properties": {"pages": {"type": "long"}}},
            "embedding": {"type": "dense_vector", "dims": 3, "similarity": "cosine"},
        }
    }
    return {"mappings": mapping, "docs": docs, "aliases": ["library"], "health": "green"}


def logs(month, n):
    docs = {}
    for i in range(n):
        docs["%s-%d" % (month, i)] = {
            "@timestamp": "2024-%s-%02dT10:00:00Z" % (month, i + 1),
            "level": ["info", "warn", "error"][i % 3],
            "message": "request %d served" % i,
        }
    mapping = {
        "properties": {
            "@timestamp": {"type": "date"},
            "level": {"type": "keyword"},
            "message": {"type": "text"},
        }
    }
    return {"mappings": mapping, "docs": docs, "aliases": ["logs"], "health": "yellow"}


def seed():
    return {
        "books": books(),
        "logs-2024.01": logs("01", 3),
        "logs-2024.02": logs("02", 2),
        "legacy": {
            "mappings": {"doc": {"properties": {"name": {"type": "keyword"}}}},
            "docs": {"a": {"name": "old"}},
            "aliases": [],
            "health": "green",
        },
        ".hidden_1": {
            "mappings": {"properties": {"k": {"type": "keyword"}}},
            "docs": {"x": {"k": "v"}},
            "aliases": [".internal"],
            "health": "green",
        },
    }


class EsError(Exception):
    def __init__(self, status, etype, reason, **extra):
        super().__init__(reason)
        self.status = status
        cause = {"type": etype, "reason": reason}
        cause.update(extra)
        self.body = {"error": {"root_cause": [cause], **cause}, "status": status}


def no_such_index(name):
    return EsError(404, "index_not_found_exception", "no such index [%s]" % name,
                   index_uuid="_na_", index=name)


def parse_error(reason):
    return EsError(400, "parsing_exception", reason, line=1, col=1)


# ---- query evaluation ----

def field_value(doc, path):
    cur = doc
    for part in path.split("."):
        if isinstance(cur, dict) and part in cur:
            cur = cur[part]
        else:
            return None
    return cur


def values_of(doc, path):
    if path.endswith(".keyword"):
        path = path[: -len(".keyword")]
    v = field_value(doc, path)
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def words(text):
    return [w for w in "".join(c.lower() if c.isalnum() else " " for c in str(text)).split() if w]


def single(clause, what):
    if not isinstance(clause, dict) or len(clause) != 1:
        raise parse_error("[%s] query malformed, no start_object after query name" % what)
    field, spec = next(iter(clause.items()))
    return field, spec


def matches(doc, query):
    if not isinstance(query, dict) or len(query) != 1:
        raise parse_error("query malformed, must start with start_object")
    kind, body = next(iter(query.items()))
    if kind == "match_all":
        return True
    if kind == "term":
        field, spec = single(body, kind)
        want = spec.get("value") if isinstance(spec, dict) else spec
        return any(v == want for v in values_of(doc, field))
    if kind == "terms":
        field, wanted = next(iter(body.items()))
        return any(v in wanted for v in values_of(doc, field))
    if kind in ("match", "match_phrase"):
        field, spec = single(body, kind)
        want = spec.get("query") if isinstance(spec, dict) else spec
        got = [w for v in values_of(doc, field) for w in words(v)]
        need = words(want)
        if kind == "match":
            return any(w in got for w in need)
        n = len(need)
        return n > 0 and any(got[i:i + n] == need for i in range(len(got) - n + 1))
    if kind == "range":
        field, spec = single(body, kind)
        ok = False
        for v in values_of(doc, field):
            good = True
            for op, bound in spec.items():
                if op == "gte":
                    good &= v >= bound
                elif op == "gt":
                    good &= v > bound
                elif op == "lte":
                    good &= v <= bound
                elif op == "lt":
                    good &= v < bound
            ok |= good
        return ok
    if kind == "exists":
        return bool(values_of(doc, body.get("field", "")))
    if kind == "ids":
        return doc.get("\0id") in body.get("values", [])
    if kind == "query_string":
        need = words(body.get("query", ""))
        got = set(w for v in flatten(doc) for w in words(v))
        return all(w in got for w in need)
    if kind == "bool":
        def listed(key):
            v = body.get(key, [])
            return v if isinstance(v, list) else [v]
        if not all(matches(doc, q) for q in listed("must") + listed("filter")):
            return False
        if any(matches(doc, q) for q in listed("must_not")):
            return False
        should = listed("should")
        return not should or bool(body.get("must") or body.get("filter")) or any(
            matches(doc, q) for q in should)
    raise parse_error("unknown query [%s]" % kind)


def flatten(doc):
    for k, v in doc.items():
        if k.startswith("\0"):
            continue
        if isinstance(v, dict):
            yield from flatten(v)
        elif isinstance(v, list):
            yield from (x for x in v if not isinstance(x, dict))
        else:
            yield v


# ---- the server's state ----

class Cluster:
    def __init__(self, flavour):
        self.flavour = flavour
        self.indices = seed()

    def resolve(self, expr, must_exist=True):
        names = []
        for part in expr.split(","):
            if part in ("_all", "*"):
                names += [n for n in self.indices if not n.startswith(".")]
                continue
            if "*" in part:
                names += [n for n in self.indices if fnmatch.fnmatchcase(n, part)
                          and (part.startswith(".") or not n.startswith("."))]
                continue
            hit = [n for n, ix in self.indices.items() if n == part or part in ix["aliases"]]
            if not hit and must_exist:
                raise no_such_index(part)
            names += hit
        seen = []
        for n in names:
            if n not in seen:
                seen.append(n)
        return seen

    def properties(self, name):
        m = self.indices[name]["mappings"]
        if "properties" not in m and len(m) == 1:
            m = next(iter(m.values()))
        return m.get("properties", {})

    def field_types(self, names):
        out = {}

        def walk(prefix, props):
            for k, d in props.items():
                path = prefix + k
                if "properties" in d:
                    out.setdefault(path, d.get("type", "object"))
                    walk(path + ".", d["properties"])
                else:
                    out.setdefault(path, d.get("type", "object"))
                for sub, sd in d.get("fields", {}).items():
                    out.setdefault(path + "." + sub, sd.get("type", "keyword"))

        for n in names:
            walk("", self.properties(n))
        return out


def sort_key_of(spec):
    if isinstance(spec, str):
        return spec, "desc" if spec == "_score" else "asc"
    field, how = next(iter(spec.items()))
    order = how.get("order", "asc") if isinstance(how, dict) else how
    return field, order


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "peer"
    sys_version = ""

    def log_message(self, *args):
        pass

    # -- plumbing --

    def send_json(self, status, body, head=False):
        data = json.dumps(body, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-elastic-product", "Elasticsearch")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def send_raw(self, status, data, ctype):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def body_text(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def body_json(self, text):
        if not text.strip():
            return None
        try:
            return json.loads(text)
        except ValueError:
            raise EsError(400, "x_content_parse_exception", "Failed to parse object: request body is required")

    def authorized(self):
        cfg = self.server.auth
        if not cfg["user"] and not cfg["api_key"]:
            return None
        got = self.headers.get("Authorization", "")
        if cfg["api_key"] and got == "ApiKey " + cfg["api_key"]:
            return {"username": "api_key_user", "authentication_type": "api_key"}
        if cfg["user"] and got.startswith("Basic "):
            try:
                user, _, pw = base64.b64decode(got[6:]).decode().partition(":")
            except Exception:
                user, pw = "", ""
            if user == cfg["user"] and pw == cfg["password"]:
                return {"username": user, "authentication_type": "realm"}
        if not got:
            raise EsError(401, "security_exception",
                          "missing authentication credentials for REST request [%s]" % self.path)
        raise EsError(401, "security_exception",
                      "unable to authenticate user for REST request [%s]" % self.path)

    def handle_any(self):
        method = self.command
        raw = self.path
        path, _, query = raw.partition("?")
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        text = self.body_text()
        try:
            whoami = self.authorized()
            segs = [urllib.parse.unquote(s) for s in path.split("/") if s]
            if "%2f" in path.lower() or any(s in (".", "..") for s in path.split("/")):
                # Real servers do not normalise either; no route holds these.
                raise LookupError
            if segs and segs[0] == "_peer":
                return self.peer_hook(segs, params)
            status, body = self.route(method, segs, params, text, whoami)
            if isinstance(body, (bytes, str)):
                self.send_raw(status, body if isinstance(body, bytes) else body.encode(),
                              "text/plain; charset=UTF-8")
            else:
                self.send_json(status, body, head=method == "HEAD")
        except EsError as e:
            self.send_json(e.status, e.body, head=method == "HEAD")
        except LookupError:
            self.send_json(400, {"error": "no handler found for uri [%s] and method [%s]" % (raw, method),
                                 "status": 400}, head=method == "HEAD")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any

    def peer_hook(self, segs, params):
        # /_peer/answer?status=&type=&body=&repeat=  and  /_peer/sleep?ms=
        if segs[1:] == ["sleep"]:
            time.sleep(int(params.get("ms", "1000")) / 1000)
            return self.send_json(200, {"slept": True})
        if segs[1:] == ["answer"]:
            body = params.get("body", "") * int(params.get("repeat", "1"))
            tail = params.get("tail", "")
            data = body.encode() + tail.encode()
            if "bytes" in params:
                data = b"x" * int(params["bytes"])
            ctype = params.get("type")
            return self.send_raw(int(params.get("status", "200")), data, ctype)
        raise LookupError

    # -- routes --

    def route(self, method, segs, params, text, whoami):
        c = self.server.cluster
        if not segs:
            if method in ("GET", "HEAD"):
                return 200, self.root_info()
            raise LookupError
        head = segs[0]
        with LOCK:
            if head == "_cat" and method == "GET" and len(segs) >= 2:
                return 200, self.cat(segs[1], segs[2] if len(segs) > 2 else None, params)
            if head == "_security" and segs[1:] == ["_authenticate"]:
                if whoami is None:
                    whoami = {"username": "anonymous", "authentication_type": "anonymous"}
                return 200, whoami
            if head == "_cluster" and segs[1:] == ["health"]:
                return 200, {"cluster_name": "rz-peer", "status": "yellow", "number_of_nodes": 1}
            if head == "_bulk" and method in ("POST", "PUT"):
                return 200, self.bulk(None, text)
            if head in ("_search", "_count", "_validate", "_field_caps", "_mapping", "_settings", "_alias"):
                return self.index_route(method, "_all", segs, params, text)
            if head.startswith("_") and head != "_all":
                raise LookupError
            return self.index_route(method, head, segs[1:], params, text)

    def root_info(self):
        f = self.server.cluster.flavour
        version = {"number": "2.11.1", "distribution": "opensearch"} if f == "opensearch" else {
            "number": "8.12.2", "build_flavor": "default"}
        version.update({"build_type": "deb", "lucene_version": "9.9.2",
                        "minimum_wire_compatibility_version": "7.17.0"})
        return {
            "name": "rz-peer-node",
            "cluster_name": "rz-peer",
            "cluster_uuid": "rzPeerCluster0000000001",
            "version": version,
            "tagline": "The OpenSearch Project: https://opensearch.org/" if f == "opensearch"
            else "You Know, for Search",
        }

    def cat(self, what, expr, params):
        if what not in ("indices", "aliases"):
            raise LookupError
        if params.get("format") != "json":
            raise EsError(400, "illegal_argument_exception", "the peer answers cat requests in JSON only")
        c = self.server.cluster
        if what == "indices":
            names = c.resolve(expr) if expr else sorted(c.indices)
            rows = []
            for n in names:
                ix = c.indices[n]
                size = 1200 + 350 * len(ix["docs"])
                rows.append({"health": ix["health"], "status": "open", "index": n,
                             "uuid": "u-" + n, "pri": "1", "rep": "1",
                             "docs.count": str(len(ix["docs"])), "docs.deleted": "0",
                             "store.size": "%.1fkb" % (size / 1024), "pri.store.size": "%.1fkb" % (size / 1024)})
            if params.get("s") == "index":
                rows.sort(key=lambda r: r["index"])
        elif what == "aliases":
            rows = []
            for n, ix in c.indices.items():
                for a in ix["aliases"]:
                    rows.append({"alias": a, "index": n, "filter": "-", "routing.index": "-",
                                 "routing.search": "-", "is_write_index": "-"})
        else:
            raise LookupError
        cols = params.get("h")
        if cols:
            keep = cols.split(",")
            rows = [{k: r.get(k) for k in keep} for r in rows]
        return rows

    def index_route(self, method, expr, rest, params, text):
        c = self.server.cluster
        if not rest:
            if method == "HEAD":
                return (200 if c.resolve(expr, must_exist=False) else 404), {}
            if method == "PUT":
                if expr in c.indices:
                    raise EsError(400, "resource_already_exists_exception",
                                  "index [%s/u-%s] already exists" % (expr, expr), index=expr)
                body = self.body_json(text) or {}
                c.indices[expr] = {"mappings": body.get("mappings", {"properties": {}}),
                                   "docs": {}, "aliases": list(body.get("aliases", {})), "health": "green"}
                return 200, {"acknowledged": True, "shards_acknowledged": True, "index": expr}
            if method == "DELETE":
                for n in c.resolve(expr):
                    del c.indices[n]
                return 200, {"acknowledged": True}
            if method == "GET":
                return 200, {n: {"aliases": {a: {} for a in c.indices[n]["aliases"]},
                                 "mappings": c.indices[n]["mappings"],
                                 "settings": self.settings_of(n)} for n in c.resolve(expr)}
            raise LookupError
        op = rest[0]
        if op == "_mapping" and method == "GET" and len(rest) == 1:
            return 200, {n: {"mappings": c.indices[n]["mappings"]} for n in c.resolve(expr)}
        if op == "_mapping" and method in ("PUT", "POST") and len(rest) == 1:
            body = self.body_json(text) or {}
            for n in c.resolve(expr):
                c.indices[n]["mappings"].setdefault("properties", {}).update(body.get("properties", {}))
            return 200, {"acknowledged": True}
        if op == "_settings" and method == "GET" and len(rest) == 1:
            return 200, {n: {"settings": self.settings_of(n)} for n in c.resolve(expr)}
        if op in ("_alias", "_aliases") and method == "GET" and len(rest) == 1:
            return 200, {n: {"aliases": {a: {} for a in c.indices[n]["aliases"]}} for n in c.resolve(expr)}
        if op == "_field_caps" and len(rest) == 1 and method in ("GET", "POST"):
            return 200, self.field_caps(c.resolve(expr), params)
        if op == "_search" and len(rest) == 1 and method in ("GET", "POST"):
            return 200, self.search(c.resolve(expr), params, self.body_json(text) or {})
        if op == "_count" and len(rest) == 1 and method in ("GET", "POST"):
            body = self.body_json(text) or {}
            names = c.resolve(expr)
            q = body.get("query", {"match_all": {}})
            n = sum(1 for _, d in self.docs(names) if matches(d, q))
            return 200, {"count": n, "_shards": {"total": len(names), "successful": len(names),
                                                 "skipped": 0, "failed": 0}}
        if op == "_validate" and rest[1:] == ["query"] and method in ("GET", "POST"):
            body = self.body_json(text) or {}
            q = body.get("query", {"match_all": {}})
            names = c.resolve(expr)
            try:
                for _, d in self.docs(names):
                    matches(d, q)
                valid, error = True, None
            except EsError as e:
                valid, error = False, e.body["error"]["reason"]
            out = {"_shards": {"total": 1, "successful": 1, "failed": 0}, "valid": valid}
            if params.get("explain") == "true":
                out["explanations"] = [{"index": n, "valid": valid,
                                        **({"explanation": json.dumps(q)} if valid else {"error": error})}
                                       for n in names]
            return 200, out
        if op == "_doc" or op == "_create":
            return self.doc(method, expr, rest[1:], text)
        if op == "_bulk" and method in ("POST", "PUT") and len(rest) == 1:
            return 200, self.bulk(expr, text)
        if op in ("_delete_by_query", "_update_by_query") and method == "POST" and len(rest) == 1:
            body = self.body_json(text) or {}
            q = body.get("query", {"match_all": {}})
            hit = [(n, i) for n, i, d in self.docs_with_ids(c.resolve(expr)) if matches(d, q)]
            if op == "_delete_by_query":
                for n, i in hit:
                    del c.indices[n]["docs"][i]
            key = "deleted" if op == "_delete_by_query" else "updated"
            return 200, {"took": 1, "timed_out": False, "total": len(hit), key: len(hit),
                         "batches": 1, "version_conflicts": 0, "noops": 0, "failures": []}
        raise LookupError

    def settings_of(self, n):
        return {"index": {"number_of_shards": "1", "number_of_replicas": "1",
                          "provided_name": n, "uuid": "u-" + n, "creation_date": "1704067200000"}}

    def docs(self, names):
        for n in names:
            for i, d in self.server.cluster.indices[n]["docs"].items():
                yield n, dict(d, **{"\0id": i})

    def docs_with_ids(self, names):
        for n in names:
            for i, d in list(self.server.cluster.indices[n]["docs"].items()):
                yield n, i, d

    def field_caps(self, names, params):
        c = self.server.cluster
        fields = {}
        for meta, t in (("_id", "_id"), ("_index", "_index"), ("_source", "_source")):
            fields[meta] = {t: {"type": t, "metadata_field": True, "searchable": True, "aggregatable": True}}
        for n in names:
            for path, t in c.field_types([n]).items():
                entry = fields.setdefault(path, {})
                entry.setdefault(t, {"type": t, "metadata_field": False,
                                     "searchable": t != "object", "aggregatable": t not in ("text", "object")})
        wanted = params.get("fields", "*")
        if wanted != "*":
            fields = {k: v for k, v in fields.items() if fnmatch.fnmatchcase(k, wanted)}
        return {"indices": names, "fields": fields}

    def search(self, names, params, body):
        c = self.server.cluster
        q = body.get("query", {"match_all": {}})
        if "q" in params:
            q = {"query_string": {"query": params["q"]}}
        size = body.get("size", int(params.get("size", 10)))
        start = body.get("from", int(params.get("from", 0)))
        if not isinstance(size, int) or size < 0:
            raise EsError(400, "illegal_argument_exception", "[size] parameter cannot be negative, found [%s]" % size)
        if start + size > 10000:
            raise EsError(400, "illegal_argument_exception",
                          "Result window is too large, from + size must be less than or equal to: [10000] but was [%d]."
                          % (start + size))
        hits = []
        for n, d in self.docs(names):
            if matches(d, q):
                hits.append({"_index": n, "_id": d["\0id"], "_score": 1.0,
                             "_source": {k: v for k, v in d.items() if not k.startswith("\0")}})
        sort = body.get("sort")
        if sort is not None:
            sort = sort if isinstance(sort, list) else [sort]
            types = c.field_types(names)
            keys = []
            for s in sort:
                field, order = sort_key_of(s)
                if types.get(field) == "text":
                    raise EsError(400, "illegal_argument_exception",
                                  "Text fields are not optimised for operations that require per-document "
                                  "field data like aggregations and sorting, so these operations are disabled "
                                  "by default. Please use a keyword field instead. Alternatively, set "
                                  "fielddata=true on [%s] in order to load field data by uninverting the "
                                  "inverted index. Note that this can use significant memory." % field)
                keys.append((field, order))
            order_of = {}
            for pos, h in enumerate(hits):
                order_of[id(h)] = pos
            for field, order in reversed(keys):
                def key(h, field=field):
                    if field == "_score":
                        return (0, h["_score"])
                    if field == "_doc":
                        return (0, order_of[id(h)])
                    v = values_of(h["_source"], field)
                    return (0, min(v)) if v else (1, 0)
                present = [h for h in hits if key(h)[0] == 0]
                missing = [h for h in hits if key(h)[0] == 1]
                present.sort(key=key, reverse=order == "desc")
                hits = present + missing
            for h in hits:
                vals = []
                for field, _ in keys:
                    if field == "_score":
                        vals.append(h["_score"])
                    elif field == "_doc":
                        vals.append(order_of[id(h)])
                    else:
                        v = values_of(h["_source"], field)
                        vals.append(min(v) if v else None)
                h["sort"] = vals
                h["_score"] = None if all(f != "_score" for f, _ in keys) else h["_score"]
        after = body.get("search_after")
        if after is not None:
            if "from" in body and body["from"] > 0:
                raise EsError(400, "illegal_argument_exception",
                              "[from] parameter must be set to 0 when [search_after] is used")
            idx = next((i for i, h in enumerate(hits) if h.get("sort") == after), None)
            hits = hits[idx + 1:] if idx is not None else []
            start = 0
        total = len(hits) if after is None else len(hits)
        page = hits[start:start + size]
        return {"took": 2, "timed_out": False,
                "_shards": {"total": len(names), "successful": len(names), "skipped": 0, "failed": 0},
                "hits": {"total": {"value": total, "relation": "eq"},
                         "max_score": None if sort else (1.0 if page else None), "hits": page}}

    def doc(self, method, expr, rest, text):
        c = self.server.cluster
        if method in ("POST", "PUT") and len(rest) <= 1:
            if method == "PUT" and not rest:
                raise LookupError
            body = self.body_json(text)
            if not isinstance(body, dict):
                raise EsError(400, "parse_exception", "request body is required")
            ix = c.indices.setdefault(expr, {"mappings": {"properties": {}}, "docs": {},
                                             "aliases": [], "health": "green"})
            i = rest[0] if rest else "auto-%d" % (len(ix["docs"]) + 1)
            existed = i in ix["docs"]
            ix["docs"][i] = body
            return (200 if existed else 201), {"_index": expr, "_id": i, "_version": 1,
                                               "result": "updated" if existed else "created",
                                               "_shards": {"total": 2, "successful": 1, "failed": 0},
                                               "_seq_no": 0, "_primary_term": 1}
        if len(rest) != 1:
            raise LookupError
        i = rest[0]
        names = c.resolve(expr)
        n = names[0]
        docs = c.indices[n]["docs"]
        if method in ("GET", "HEAD"):
            if i not in docs:
                return 404, {"_index": n, "_id": i, "found": False}
            return 200, {"_index": n, "_id": i, "_version": 1, "_seq_no": 0, "_primary_term": 1,
                         "found": True, "_source": docs[i]}
        if method == "DELETE":
            found = docs.pop(i, None) is not None
            return (200 if found else 404), {"_index": n, "_id": i, "_version": 2,
                                             "result": "deleted" if found else "not_found",
                                             "_shards": {"total": 2, "successful": 1, "failed": 0}}
        raise LookupError

    def bulk(self, default_index, text):
        c = self.server.cluster
        lines = [l for l in text.split("\n") if l.strip()]
        items = []
        k = 0
        while k < len(lines):
            try:
                action = json.loads(lines[k])
            except ValueError:
                raise EsError(400, "illegal_argument_exception", "Malformed action/metadata line [%d]" % (k + 1))
            name, meta = next(iter(action.items()))
            k += 1
            index = meta.get("_index", default_index)
            ix = c.indices.setdefault(index, {"mappings": {"properties": {}}, "docs": {},
                                              "aliases": [], "health": "green"})
            i = meta.get("_id", "auto-%d" % (len(ix["docs"]) + 1))
            if name == "delete":
                found = ix["docs"].pop(i, None) is not None
                items.append({name: {"_index": index, "_id": i, "result": "deleted" if found else "not_found",
                                     "status": 200 if found else 404}})
                continue
            source = json.loads(lines[k]) if k < len(lines) else {}
            k += 1
            if name == "update":
                ix["docs"].setdefault(i, {}).update(source.get("doc", {}))
                items.append({name: {"_index": index, "_id": i, "result": "updated", "status": 200}})
            else:
                ix["docs"][i] = source
                items.append({name: {"_index": index, "_id": i, "result": "created", "status": 201}})
        return {"took": 3, "errors": False, "items": items}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--flavour", default="elasticsearch")
    ap.add_argument("--user")
    ap.add_argument("--password", default="")
    ap.add_argument("--api-key")
    a = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    srv.cluster = Cluster(a.flavour)
    srv.auth = {"user": a.user, "password": a.password, "api_key": a.api_key}
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
