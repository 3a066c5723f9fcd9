"""The team paths of the maker's cloud: team documents and their versions,
keys and key grants, device pairings and the signed role policy, answered
from one in-memory model per workspace.

A workspace is kept as STATE["team_ws"][id] = {"version", "workspace",
"roles", "members", "envs", "objects", "deviceKeys"}; the caller's member is
the one whose "userId" is the session token's "sub", and the document it
gets carries that member as "me". Grants are kept per workspace in
STATE["team_grants"][id] (one per objectId, deviceId, slot and epoch) and
pairings in STATE["team_pairings"][id][pairing id].

Errors carry the cloud's own codes: 404 {"error": "not_found"} for a
workspace the cloud does not hold, 403 {"error": "forbidden"} for a caller
who is not one of its active members, 409 {"error": "conflict",
"policyEpoch"} for a policy at an epoch not above the stored one.

Test hooks of this module (paths no real service has):
    POST /_peer_team/workspace   body: a workspace model as above, with
                                 "id"; replaces it whole
    POST /_peer_team/edit        {"id", "set": {member: value}}: replaces
                                 those members and raises the version by 1

A sync with since=0 answers the whole document; with the version the caller
holds, that version alone; with an older version, when the change log
reaches back to it, the document with only the environments and objects
changed since (a removed one as {"id", "deleted": true}) and "since".
    GET  /_peer_team/workspace?id=W   the model, its grants and pairings
"""

import base64
import copy
import json
import secrets
import urllib.parse

from state import LOCK, STATE


def _ws_state():
    STATE.setdefault("team_ws", {})
    STATE.setdefault("team_grants", {})
    STATE.setdefault("team_pairings", {})
    STATE.setdefault("team_devices", {})


def _sub(req):
    auth = req.headers.get("Authorization") or ""
    if not auth.startswith("Bearer "):
        return None
    token = auth[7:]
    if token not in STATE.get("jwts", set()):
        return None
    try:
        part = token.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
        return claims.get("sub")
    except (IndexError, ValueError):
        return None


def _member(ws, sub):
    for m in ws.get("members", []):
        if m.get("userId") == sub and m.get("status", "active") == "active":
            return m
    return None


def team(handler):
    """Resolves the workspace and the caller's member, or answers the cloud's error."""
    def guarded(req, ws_id, *rest):
        ws_id = urllib.parse.unquote(ws_id)
        with LOCK:
            _ws_state()
            sub = _sub(req)
            if sub is None:
                return 401, {"error": "unauthorized", "message": "no valid session"}
            ws = STATE["team_ws"].get(ws_id)
            if ws is None:
                return 404, {"error": "not_found", "message": "no such workspace"}
            me = _member(ws, sub)
            if me is None:
                return 403, {"error": "forbidden", "message": "not a member of this workspace"}
            return handler(req, ws_id, ws, me, *rest)
    return guarded


def _document(ws_id, ws, me):
    role = next((r for r in ws.get("roles", []) if r.get("id") == me.get("roleId")), {})
    doc = {k: ws.get(k) for k in ("version", "workspace", "roles", "members", "envs", "objects",
                                  "deviceKeys") if k in ws}
    doc["me"] = {"memberId": me["id"], "roleId": me.get("roleId", ""), "email": me.get("email", ""),
                 "userId": me.get("userId", ""), "isAdmin": bool(role.get("builtin"))}
    return doc


# The change log of a workspace's environments and objects:
# STATE["team_log"][id] = {"base": B, "at": V, "changes": {(list, id): version}}.
# It tells every entry changed or removed after version B, and is complete
# while the workspace is still at version V; a path that raises the version
# without noting its changes leaves it behind, and a sync then answers the
# whole document.
_LISTS = ("envs", "objects")


def _log_reset(ws_id, version):
    STATE.setdefault("team_log", {})[ws_id] = {"base": version, "at": version, "changes": {}}


def _log_changes(ws_id, before, after):
    """Notes what changed between two models of a workspace, the second at a higher version."""
    log = STATE.setdefault("team_log", {}).get(ws_id)
    version = after.get("version", 0)
    if log is None or before is None or log["at"] != before.get("version", 0) \
            or version <= log["at"]:
        _log_reset(ws_id, version)
        return
    for name in _LISTS:
        old = {e.get("id"): e for e in before.get(name) or [] if isinstance(e, dict)}
        new = {e.get("id"): e for e in after.get(name) or [] if isinstance(e, dict)}
        for eid, entry in new.items():
            if old.get(eid) != entry:
                log["changes"][(name, eid)] = version
        for eid in old:
            if eid not in new:
                log["changes"][(name, eid)] = version
    log["at"] = version


def _log_unchanged_lists(ws_id, before, after):
    """A new version that changed no environment or object."""
    log = STATE.get("team_log", {}).get(ws_id)
    if log is not None and log["at"] == before:
        log["at"] = after


def _delta(ws_id, ws, me, since):
    """The document's changes after version `since`, or None when the log cannot tell them."""
    log = STATE.get("team_log", {}).get(ws_id)
    version = ws.get("version", 0)
    if log is None or log["at"] != version or not log["base"] <= since < version:
        return None
    doc = _document(ws_id, ws, me)
    doc["since"] = since
    for name in _LISTS:
        current = {e.get("id"): e for e in ws.get(name) or [] if isinstance(e, dict)}
        entries = []
        for (listed, eid), at in log["changes"].items():
            if listed != name or at <= since:
                continue
            entries.append(current.get(eid, {"id": eid, "deleted": True}))
        doc[name] = entries
    return doc


@team
def sync(req, ws_id, ws, me):
    """The whole document for since=0; for the version the caller holds only
    that version; for an older one the entries changed since, with "since"."""
    since = req.query.get("since", "0")
    version = ws.get("version", 0)
    if since != "0" and since == str(version):
        return 200, {"version": version,
                     "workspace": {k: v for k, v in ws.get("workspace", {}).items()
                                   if k == "teamId"}}
    if since.isdigit() and since != "0":
        delta = _delta(ws_id, ws, me, int(since))
        if delta is not None:
            return 200, delta
    return 200, _document(ws_id, ws, me)


@team
def object_put(req, ws_id, ws, me, oid):
    """A connection, tunnel or saved pipeline written against the version it
    is based on; its grants are kept with the others; the workspace's
    version rises by one."""
    oid = urllib.parse.unquote(oid)
    body = req.json if isinstance(req.json, dict) else {}
    objects = ws.setdefault("objects", [])
    current = next((o for o in objects if o.get("id") == oid), None)
    stored_version = current.get("version", 0) if current else 0
    if body.get("baseVersion") != stored_version:
        return 409, {"error": "conflict", "message": "the object changed meanwhile"}
    if current is not None and current.get("ownerId") not in (None, me["id"]):
        return 403, {"error": "not_owner", "message": "only the owner may change it"}
    before = copy.deepcopy(ws)
    entry = dict(current or {"id": oid, "ownerId": me["id"], "share": "owner"})
    for key in ("envId", "type", "epoch", "sealedRead", "sealedWrite", "parentId"):
        if key in body:
            entry[key] = body[key]
    entry["version"] = stored_version + 1
    entry["updatedBy"] = me.get("email", "")
    if current is None:
        objects.append(entry)
    else:
        objects[objects.index(current)] = entry
    stored = STATE["team_grants"].setdefault(ws_id, [])
    for g in body.get("grants") or []:
        if isinstance(g, dict):
            stored.append(g)
    ws["version"] = ws.get("version", 0) + 1
    _log_changes(ws_id, before, ws)
    return 200, {"version": entry["version"]}


def _base_version(req):
    try:
        return int(req.query.get("baseVersion", ""))
    except ValueError:
        return None


@team
def object_delete(req, ws_id, ws, me, oid):
    oid = urllib.parse.unquote(oid)
    objects = ws.setdefault("objects", [])
    current = next((o for o in objects if o.get("id") == oid), None)
    if current is None:
        return 404, {"error": "object_not_found", "message": "no such object"}
    if _base_version(req) != current.get("version", 0):
        return 409, {"error": "conflict", "message": "the object changed meanwhile"}
    before = copy.deepcopy(ws)
    objects.remove(current)
    ws["version"] = ws.get("version", 0) + 1
    _log_changes(ws_id, before, ws)
    return 200, {"ok": True}


@team
def env_put(req, ws_id, ws, me, eid):
    eid = urllib.parse.unquote(eid)
    body = req.json if isinstance(req.json, dict) else {}
    envs = ws.setdefault("envs", [])
    current = next((e for e in envs if e.get("id") == eid), None)
    if body.get("baseVersion") != (current.get("version", 0) if current else 0):
        return 409, {"error": "conflict", "message": "the environment changed meanwhile"}
    before = copy.deepcopy(ws)
    entry = {"id": eid}
    for key in ("name", "protected", "requireTls", "aiPolicy", "order"):
        if key in body:
            entry[key] = body[key]
    entry["version"] = (current.get("version", 0) if current else 0) + 1
    if current is None:
        envs.append(entry)
    else:
        envs[envs.index(current)] = entry
    ws["version"] = ws.get("version", 0) + 1
    _log_changes(ws_id, before, ws)
    return 200, {"version": entry["version"]}


@team
def env_delete(req, ws_id, ws, me, eid):
    eid = urllib.parse.unquote(eid)
    envs = ws.setdefault("envs", [])
    current = next((e for e in envs if e.get("id") == eid), None)
    if current is None:
        return 404, {"error": "env_not_found", "message": "no such environment"}
    if _base_version(req) != current.get("version", 0):
        return 409, {"error": "conflict", "message": "the environment changed meanwhile"}
    owners = {}
    for o in ws.get("objects") or []:
        if o.get("envId") == eid and o.get("ownerId") not in (None, me["id"]):
            owners[o["ownerId"]] = owners.get(o["ownerId"], 0) + 1
    if owners:
        return 409, {"error": "env_in_use", "message": "others own objects there",
                     "owners": [{"memberId": m, "count": n} for m, n in owners.items()]}
    before = copy.deepcopy(ws)
    envs.remove(current)
    ws["objects"] = [o for o in ws.get("objects") or [] if o.get("envId") != eid]
    ws["version"] = ws.get("version", 0) + 1
    _log_changes(ws_id, before, ws)
    return 200, {"ok": True}


@team
def keys_for(req, ws_id, ws, me):
    device = req.query.get("device", "")
    grants = [g for g in STATE["team_grants"].get(ws_id, []) if g.get("deviceId") == device]
    return 200, [{k: g.get(k) for k in ("objectId", "slot", "epoch", "sealed")} for g in grants]


@team
def keys_put(req, ws_id, ws, me):
    body = req.json
    grants = body.get("grants") if isinstance(body, dict) else body
    if not isinstance(grants, list):
        return 400, {"error": "bad_request", "message": "grants must be a list"}
    stored = STATE["team_grants"].setdefault(ws_id, [])
    for g in grants:
        if not isinstance(g, dict):
            continue
        key = (g.get("objectId"), g.get("deviceId"), g.get("slot"), g.get("epoch"))
        stored[:] = [s for s in stored
                     if (s.get("objectId"), s.get("deviceId"), s.get("slot"), s.get("epoch")) != key]
        stored.append(g)
    return 200, {"stored": len(grants)}


@team
def pair(req, ws_id, ws, me):
    device_id = (req.json or {}).get("deviceId")
    if not isinstance(device_id, str):
        return 400, {"error": "bad_request", "message": "deviceId is required"}
    pairings = STATE["team_pairings"].setdefault(ws_id, {})
    for p in pairings.values():
        if p["deviceId"] == device_id and p["memberId"] == me["id"]:
            return 200, {"pairing": {"id": p["id"], "status": p["status"]}}
    pid = "pair-" + secrets.token_hex(4)
    pairings[pid] = {"id": pid, "memberId": me["id"], "deviceId": device_id,
                     "status": "waiting", "nonceRevealed": False}
    return 200, {"pairing": {"id": pid, "status": "waiting"}}


def _pairing(ws_id, pid):
    return STATE["team_pairings"].get(ws_id, {}).get(urllib.parse.unquote(pid))


@team
def pairings(req, ws_id, ws, me):
    return 200, list(STATE["team_pairings"].get(ws_id, {}).values())


@team
def pairing_get(req, ws_id, ws, me, pid):
    p = _pairing(ws_id, pid)
    return (200, p) if p else (404, {"error": "not_found", "message": "no such pairing"})


@team
def pairing_offer(req, ws_id, ws, me, pid):
    """The approving side's public key and commitment."""
    p = _pairing(ws_id, pid)
    if not p:
        return 404, {"error": "not_found", "message": "no such pairing"}
    body = req.json or {}
    p["approverPublicKey"] = body.get("approverPublicKey")
    p["commitment"] = body.get("commitment")
    return 200, p


@team
def pairing_device(req, ws_id, ws, me, pid):
    """The new device's public key and nonce."""
    p = _pairing(ws_id, pid)
    if not p:
        return 404, {"error": "not_found", "message": "no such pairing"}
    body = req.json or {}
    p["devicePublicKey"] = body.get("devicePublicKey")
    p["deviceNonce"] = body.get("deviceNonce")
    p["status"] = "pairing"
    return 200, p


@team
def reveal(req, ws_id, ws, me, pid):
    p = _pairing(ws_id, pid)
    if not p:
        return 404, {"error": "not_found", "message": "no such pairing"}
    p["nonce"] = (req.json or {}).get("nonce")
    p["nonceRevealed"] = True
    return 200, {"ok": True}


@team
def policy_put(req, ws_id, ws, me):
    body = req.json or {}
    current = (ws.get("workspace") or {}).get("policy") or {}
    epoch = body.get("epoch")
    if not isinstance(epoch, int) or epoch <= current.get("epoch", 0):
        return 409, {"error": "conflict", "message": "policy epoch is not new",
                     "policyEpoch": current.get("epoch", 0)}
    ws.setdefault("workspace", {})["policy"] = {"epoch": epoch, "doc": body.get("doc"),
                                                "mac": body.get("mac")}
    ws["version"] = ws.get("version", 0) + 1
    _log_unchanged_lists(ws_id, ws["version"] - 1, ws["version"])
    return 200, {"epoch": epoch}


def hook_workspace(req):
    with LOCK:
        _ws_state()
        if req.method == "GET":
            ws_id = req.query.get("id", "")
            return 200, {"workspace": STATE["team_ws"].get(ws_id),
                         "grants": STATE["team_grants"].get(ws_id, []),
                         "pairings": STATE["team_pairings"].get(ws_id, {})}
        doc = dict(req.json or {})
        ws_id = doc.pop("id", None)
        if not isinstance(ws_id, str):
            return 400, {"error": "bad_request", "message": "id is required"}
        doc.setdefault("version", 1)
        _log_changes(ws_id, STATE["team_ws"].get(ws_id), doc)
        STATE["team_ws"][ws_id] = doc
        return 200, {}


def hook_edit(req):
    with LOCK:
        _ws_state()
        body = req.json or {}
        ws = STATE["team_ws"].get(body.get("id"))
        if ws is None:
            return 404, {"error": "not_found", "message": "no such workspace"}
        before = copy.deepcopy(ws)
        ws.update(body.get("set") or {})
        ws["version"] = ws.get("version", 0) + 1
        _log_changes(body.get("id"), before, ws)
        return 200, {"version": ws["version"]}


ROUTES = [
    ("GET", r"/v1/workspaces/([^/]+)/sync", sync),
    ("PUT", r"/v1/workspaces/([^/]+)/objects/([^/]+)", object_put),
    ("DELETE", r"/v1/workspaces/([^/]+)/objects/([^/]+)", object_delete),
    ("PUT", r"/v1/workspaces/([^/]+)/envs/([^/]+)", env_put),
    ("DELETE", r"/v1/workspaces/([^/]+)/envs/([^/]+)", env_delete),
    ("GET", r"/v1/workspaces/([^/]+)/keys", keys_for),
    ("POST", r"/v1/workspaces/([^/]+)/keys", keys_put),
    ("POST", r"/v1/workspaces/([^/]+)/devices/pair", pair),
    ("GET", r"/v1/workspaces/([^/]+)/pairings", pairings),
    ("GET", r"/v1/workspaces/([^/]+)/pairings/([^/]+)", pairing_get),
    ("POST", r"/v1/workspaces/([^/]+)/pairings/([^/]+)/offer", pairing_offer),
    ("POST", r"/v1/workspaces/([^/]+)/pairings/([^/]+)/device", pairing_device),
    ("POST", r"/v1/workspaces/([^/]+)/pairings/([^/]+)/reveal", reveal),
    ("PUT", r"/v1/workspaces/([^/]+)/policy", policy_put),
    ("GET", r"/_peer_team/workspace", hook_workspace),
    ("POST", r"/_peer_team/workspace", hook_workspace),
    ("POST", r"/_peer_team/edit", hook_edit),
]
