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
    GET  /_peer_team/workspace?id=W   the model, its grants and pairings
"""

import base64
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


@team
def sync(req, ws_id, ws, me):
    since = req.query.get("since", "0")
    if since != "0" and since == str(ws.get("version", 0)):
        return 200, {"version": ws.get("version", 0),
                     "workspace": {k: v for k, v in ws.get("workspace", {}).items()
                                   if k == "teamId"}}
    return 200, _document(ws_id, ws, me)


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
        STATE["team_ws"][ws_id] = doc
        return 200, {}


def hook_edit(req):
    with LOCK:
        _ws_state()
        body = req.json or {}
        ws = STATE["team_ws"].get(body.get("id"))
        if ws is None:
            return 404, {"error": "not_found", "message": "no such workspace"}
        ws.update(body.get("set") or {})
        ws["version"] = ws.get("version", 0) + 1
        return 200, {"version": ws["version"]}


ROUTES = [
    ("GET", r"/v1/workspaces/([^/]+)/sync", sync),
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


# --- Key lifecycle: members, removal, re-key, attestations, recovery ---
#
# A workspace model may carry "teamEpoch" (the cloud's current team epoch,
# 0 when absent). A re-key must name the next epoch and, in
# "expectedTeam", the epoch it replaces; another answers 409 {"error":
# "conflict", "teamEpoch"}. The recovery document of a workspace is kept in
# STATE["team_recovery"][id]. A removal moves the member's objects to the
# caller (listed as "transferred") and drops the member with their grants.


def _is_admin(ws, me):
    role = next((r for r in ws.get("roles", []) if r.get("id") == me.get("roleId")), {})
    return bool(role.get("builtin"))


def _store_grants(ws_id, grants):
    stored = STATE["team_grants"].setdefault(ws_id, [])
    for g in grants:
        if not isinstance(g, dict):
            continue
        key = (g.get("objectId"), g.get("deviceId"), g.get("slot"), g.get("epoch"))
        stored[:] = [s for s in stored
                     if (s.get("objectId"), s.get("deviceId"), s.get("slot"), s.get("epoch")) != key]
        stored.append(g)


def _set_attests(ws, epoch, attests):
    for m in ws.get("members", []):
        for d in m.get("devices", []):
            if d.get("id") in attests:
                d["attest"] = attests[d["id"]]
                d["attestEpoch"] = epoch


@team
def rekey_members(req, ws_id, ws, me):
    return 200, ws.get("members", [])


@team
def member_delete(req, ws_id, ws, me, member_id):
    member_id = urllib.parse.unquote(member_id)
    if not _is_admin(ws, me):
        return 403, {"error": "forbidden", "message": "only admins remove members"}
    gone = next((m for m in ws.get("members", []) if m.get("id") == member_id), None)
    if gone is None:
        return 404, {"error": "not_found", "message": "no such member"}
    ws["members"] = [m for m in ws["members"] if m.get("id") != member_id]
    devices = {d.get("id") for d in gone.get("devices", [])}
    STATE["team_grants"][ws_id] = [g for g in STATE["team_grants"].get(ws_id, [])
                                   if g.get("deviceId") not in devices]
    transferred = []
    for o in ws.get("objects", []):
        if o.get("ownerId") == member_id:
            o["ownerId"] = me["id"]
            o["transferFrom"] = member_id
            transferred.append(o.get("id"))
    ws["version"] = ws.get("version", 0) + 1
    return 200, {"transferred": transferred, "deleted": []}


@team
def rekey(req, ws_id, ws, me):
    if not _is_admin(ws, me):
        return 403, {"error": "forbidden", "message": "only admins re-key"}
    body = req.json if isinstance(req.json, dict) else {}
    current = ws.get("teamEpoch", 0)
    if body.get("team") != current + 1 or body.get("expectedTeam", current) != current:
        return 409, {"error": "conflict", "message": "the team epoch moved on",
                     "teamEpoch": current}
    _store_grants(ws_id, body.get("grants") or [])
    _set_attests(ws, body["team"], body.get("attests") or {})
    if isinstance(body.get("recoveryBlob"), str):
        STATE.setdefault("team_recovery", {})[ws_id] = body["recoveryBlob"]
    ws["teamEpoch"] = body["team"]
    ws["version"] = ws.get("version", 0) + 1
    return 200, {"team": body["team"]}


@team
def attests_put(req, ws_id, ws, me):
    body = req.json if isinstance(req.json, dict) else {}
    if not isinstance(body.get("epoch"), int) or not isinstance(body.get("attests"), dict):
        return 400, {"error": "bad_request", "message": "epoch and attests are required"}
    _set_attests(ws, body["epoch"], body["attests"])
    ws["version"] = ws.get("version", 0) + 1
    return 200, {}


@team
def keys_replace(req, ws_id, ws, me):
    body = req.json if isinstance(req.json, dict) else {}
    if not isinstance(body.get("grants"), list):
        return 400, {"error": "bad_request", "message": "grants must be a list"}
    _store_grants(ws_id, body["grants"])
    return 200, {"stored": len(body["grants"])}


@team
def recovery_get(req, ws_id, ws, me):
    blob = STATE.setdefault("team_recovery", {}).get(ws_id)
    return 200, ({"blob": blob} if blob is not None else {})


@team
def recovery_put(req, ws_id, ws, me):
    body = req.json if isinstance(req.json, dict) else {}
    if not isinstance(body.get("blob"), str):
        return 400, {"error": "bad_request", "message": "blob is required"}
    STATE.setdefault("team_recovery", {})[ws_id] = body["blob"]
    return 200, {}


ROUTES += [
    ("GET", r"/v1/workspaces/([^/]+)/members", rekey_members),
    ("DELETE", r"/v1/workspaces/([^/]+)/members/([^/]+)", member_delete),
    ("POST", r"/v1/workspaces/([^/]+)/rekey", rekey),
    ("PUT", r"/v1/workspaces/([^/]+)/attests", attests_put),
    ("PUT", r"/v1/workspaces/([^/]+)/keys", keys_replace),
    ("GET", r"/v1/workspaces/([^/]+)/recovery", recovery_get),
    ("PUT", r"/v1/workspaces/([^/]+)/recovery", recovery_put),
]
