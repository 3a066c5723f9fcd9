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

The cloud refuses, with 403 {"error": "forbidden"}, what a real one would:
a side of a pairing written by anyone but its member (the new computer's
key and nonce, and for a further computer the approver's commitment,
offer, reveal and confirmation, which an Admin may write too), or for an
invitation the invitee who accepted it (the new computer's side) and an
Admin (the approver's side);
a commitment or invitation naming an approving device that is not the
caller's own, a pairing of a device another account registered; the
signed policy from anyone but an Admin, and attestations of devices that
are not the caller's own from anyone but an Admin; grant writes as
grants_refused says. A device id stays with the
account that registered it first (409, cloud_routes.py).

Test hooks of this module (paths no real service has):
    POST /_peer_team/workspace   body: a workspace model as above, with
                                 "id"; replaces it whole
    POST /_peer_team/edit        {"id", "set": {member: value}}: replaces
                                 those members and raises the version by 1

A sync with since=0 answers the whole document; with any other version,
as the cloud does, "version" and "workspace" -> "teamId" alone, after which
a computer holding an older version fetches the whole document. Only with
the deltas hook on does an older version, when the change log reaches back
to it, get the document with only the environments and objects changed
since (a removed one as {"id", "deleted": true}) and "since": a form the
cloud does not send, kept for the benchmark of such an answer.
    GET  /_peer_team/workspace?id=W   the model, its grants and pairings
    POST /_peer_team/keys        {"permissive": bool}: the cloud accepts what
                                 it would refuse (for tests of the
                                 computer's own refusals): grant writes
                                 naming others' devices and objects, either
                                 side of a pairing from anybody,
                                 attestations, the policy and the recovery
                                 document from members who are no Admins,
                                 a device id another account registered
    POST /_peer_team/deltas      {"on": bool}: older versions get deltas
    POST /_peer_team/grants      {"id": W, "grants": [...]}: the cloud
                                 keeps these grants as its own write, with
                                 none of the checks a member's write meets,
                                 and lists them ahead of those it holds
    POST /_peer_team/serve       {"id": W, "from": W2, "version": N}: every
                                 sync of W answers W2's document as one of
                                 W2's members gets it (at version N when
                                 given), as a cloud that mixes its
                                 workspaces up; with "named": true it names
                                 W2 in "workspaceId"; with "listed": true
                                 the workspace list gives the caller's
                                 member of W2 as its member of W too;
                                 {"id": W} alone ends it

The answers keep to the members the cloud's own answers have: a document
names no workspace id (its member, "me", is the caller's member of that
workspace), and the keys answer gives each grant as "objectId", "slot",
"epoch" and "sealed" only, whatever else a grant write carried.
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


# The "sub" read from each session token's claims: a token's text is all
# its claims come from, so a token the peer minted reads the same each time.
_SUBS = {}
_SUBS_MAX = 1024


def _sub(req):
    auth = req.headers.get("Authorization") or ""
    if not auth.startswith("Bearer "):
        return None
    token = auth[7:]
    if token not in STATE.get("jwts", set()):
        return None
    found = _SUBS.get(token, _SUBS)
    if found is not _SUBS:
        return found
    try:
        part = token.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
        found = claims.get("sub")
    except (IndexError, ValueError):
        found = None
    if len(_SUBS) >= _SUBS_MAX:
        _SUBS.clear()
    _SUBS[token] = found
    return found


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


_LEVELS = {"none": 0, "read": 1, "write": 2}


def _object_for(entry, me):
    """An object as one member is given it: "share" is that member's own
    level ("owner" for the owner; else the higher of the share with everyone
    and the member's own entry, "none" without either). A model a test put
    in place with a "share" of its own keeps it."""
    if not isinstance(entry, dict) or entry.get("deleted") or "share" in entry:
        return entry
    out = dict(entry)
    if entry.get("ownerId") == me["id"]:
        out["share"] = "owner"
    else:
        levels = [entry.get("shareAll"), (entry.get("shares") or {}).get(me["id"])]
        best = max((_LEVELS.get(v, 0) if isinstance(v, str) else 0) for v in levels)
        out["share"] = ("none", "read", "write")[best]
    return out


def _document(ws_id, ws, me):
    role = next((r for r in ws.get("roles", []) if r.get("id") == me.get("roleId")), {})
    doc = {k: ws.get(k) for k in ("version", "workspace", "roles", "members", "envs", "objects",
                                  "deviceKeys") if k in ws}
    if "objects" in doc:
        doc["objects"] = [_object_for(o, me) for o in doc["objects"] or []]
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


def _note_places(ws_id, ws):
    """Where each entry of the workspace's lists stands (the last place of
    its id), kept with the list it was read from, for a delta to find the
    few entries it names: STATE["team_places"][id] = {list: (entries,
    {id: place})}."""
    places = {}
    for name in _LISTS:
        entries = ws.get(name)
        if not isinstance(entries, list):
            continue
        try:
            places[name] = (entries, {e.get("id"): i for i, e in enumerate(entries)
                                      if isinstance(e, dict)})
        except TypeError:  # an id that is no key: a delta looks through the list
            pass
    STATE.setdefault("team_places", {})[ws_id] = places


def _log_changes(ws_id, before, after):
    """Notes what changed between two models of a workspace, the second at a higher version."""
    _note_places(ws_id, after)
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
    # The lists are replaced below: the document is made without them, so
    # that a small delta of a large workspace costs what it carries.
    doc = _document(ws_id, {k: v for k, v in ws.items() if k not in _LISTS}, me)
    doc["since"] = since
    for name in _LISTS:
        changed = [eid for (listed, eid), at in log["changes"].items()
                   if listed == name and at > since]
        current = _last_entries(ws_id, name, ws.get(name) or [], set(changed))
        entries = [current.get(eid, {"id": eid, "deleted": True}) for eid in changed]
        doc[name] = [_object_for(e, me) for e in entries] if name == "objects" else entries
    return doc


def _last_entries(ws_id, name, entries, ids):
    """The last entry with each of these ids (a delta names a few entries of
    a long list): at the places noted for this very list while each still
    holds its id, else found from the list's end."""
    found = {}
    if not ids:
        return found
    kept = STATE.get("team_places", {}).get(ws_id, {}).get(name)
    if kept is not None and kept[0] is entries:
        for eid in ids:
            at = kept[1].get(eid)
            e = entries[at] if at is not None and at < len(entries) else None
            if not isinstance(e, dict) or e.get("id") != eid:
                found = None
                break
            found[eid] = e
        if found is not None:
            return found
        found = {}
    for e in reversed(entries):
        if not isinstance(e, dict):
            continue
        eid = e.get("id")
        if eid in ids and eid not in found:
            found[eid] = e
            if len(found) == len(ids):
                break
    return found


@team
def sync(req, ws_id, ws, me):
    """The whole document for since=0; for the version the caller holds only
    that version; for an older one the entries changed since, with "since"."""
    served = STATE.get("team_serve", {}).get(ws_id)
    if served is not None:
        other = STATE["team_ws"].get(served["from"]) or {}
        # The other workspace as one of its own members is given it: the
        # caller's member there, else its first member.
        theirs = _member(other, me.get("userId")) or next(iter(other.get("members") or []), me)
        doc = _document(served["from"], other, theirs)
        if "version" in served:
            doc["version"] = served["version"]
        if served.get("named"):
            doc["workspaceId"] = served["from"]
        return 200, doc
    since = req.query.get("since", "0")
    version = ws.get("version", 0)
    if since == "0":
        return 200, _document(ws_id, ws, me)
    if STATE.get("team_deltas") and since.isdigit():
        delta = _delta(ws_id, ws, me, int(since))
        if delta is not None:
            return 200, delta
    return 200, {"version": version,
                 "workspace": {k: v for k, v in ws.get("workspace", {}).items()
                               if k == "teamId"}}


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
    entry = dict(current or {"id": oid, "ownerId": me["id"]})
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
    fields = ("objectId", "slot", "epoch", "sealed")
    return 200, [{k: g.get(k) for k in fields if k in g} for g in grants]


@team
def keys_put(req, ws_id, ws, me):
    body = req.json
    grants = body.get("grants") if isinstance(body, dict) else body
    if not isinstance(grants, list):
        return 400, {"error": "bad_request", "message": "grants must be a list"}
    refused = grants_refused(ws_id, ws, me, grants)
    if refused:
        return refused
    _store_grants(ws_id, grants)
    return 200, {"stored": len(grants)}


@team
def pair(req, ws_id, ws, me):
    device_id = (req.json or {}).get("deviceId")
    if not isinstance(device_id, str):
        return 400, {"error": "bad_request", "message": "deviceId is required"}
    # A device another account registered is not the caller's to pair (nor,
    # through the pairing, to write grants to).
    owner = (STATE["team_devices"].get(device_id) or {}).get("ownerSub")
    if _strict() and owner is not None and owner != me.get("userId"):
        return 403, {"error": "forbidden", "message": "not your device"}
    pairings = STATE["team_pairings"].setdefault(ws_id, {})
    # A pairing of this device still under way is answered again; an
    # invitation's, or one that ended, is no pairing of this request.
    for p in pairings.values():
        if p.get("deviceId") == device_id and p["memberId"] == me["id"] \
                and p.get("kind") == "device" and p.get("status") not in ("confirmed", "void"):
            return 200, {"pairing": {"id": p["id"], "status": p["status"]}}
    pid = "pair-" + secrets.token_hex(4)
    pairings[pid] = {"id": pid, "kind": "device", "memberId": me["id"],
                     "memberEmail": me.get("email"), "deviceId": device_id,
                     "deviceLabel": (STATE["team_devices"].get(device_id) or {}).get("label"),
                     "status": "open", "nonceRevealed": False}
    return 200, {"pairing": {"id": pid, "status": "waiting"}}


def _pairing(ws_id, pid):
    return STATE["team_pairings"].get(ws_id, {}).get(urllib.parse.unquote(pid))


def _strict():
    """Whether the cloud refuses what a real one would; a test turns it off
    (/_peer_team/keys {"permissive": true}) to show the computer's own
    refusals."""
    return not STATE.get("keys_permissive")


def _member_devices(ws, member):
    """The devices that are a member's own: those listed for the member and
    those the member's account registered."""
    own = {d.get("id") for d in member.get("devices") or []}
    if member.get("userId"):
        own |= {dev_id for dev_id, dev in STATE["team_devices"].items()
                if dev.get("ownerSub") == member["userId"]}
    return own


_NOT_YOURS = (403, {"error": "forbidden", "message": "not your side of this pairing"})


def _pairing_refused(ws, me, p, side):
    """Who may write a side of a pairing. The new computer's side ("device":
    its key and nonce) is written by the member whose further computer it
    is, or, for an invitation, by the invitee who accepted it. The
    approver's side ("approver": commitment, offer, reveal, confirmation)
    by an Admin, or for a further computer by the member whose computer it
    is. None when the caller may."""
    if not _strict():
        return None
    invite = p.get("kind") == "invite"
    if side == "device":
        ok = (p.get("accepterSub") is not None and p.get("accepterSub") == me.get("userId")) \
            if invite else p.get("memberId") == me["id"]
    else:
        ok = _is_admin(ws, me) or (not invite and p.get("memberId") == me["id"])
    return None if ok else _NOT_YOURS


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
    refused = _pairing_refused(ws, me, p, "approver")
    if refused:
        return refused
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
    refused = _pairing_refused(ws, me, p, "device")
    if refused:
        return refused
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
    refused = _pairing_refused(ws, me, p, "approver")
    if refused:
        return refused
    p["nonce"] = (req.json or {}).get("nonce")
    p["nonceRevealed"] = True
    return 200, {"ok": True}


@team
def policy_put(req, ws_id, ws, me):
    if _strict() and not _is_admin(ws, me):
        return 403, {"error": "forbidden", "message": "only Admins sign the policy"}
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


# ---- team administration: creation, members, roles, settings, invitations,
# pairing commits and confirmations, the site-team link, site teams ----
#
# Users are known by the session's "sub"; their e-mail address comes from
# STATE["team_users"][sub] (hook POST /_peer_team/user {"sub", "email"}),
# else sub + "@example.com". Device keys come from device registration
# (STATE["team_devices"][id] = {"publicKey", "label"}). An invitation shares
# its id with the pairing of the invited member's device, so both sides
# derive their code over one id. Three wrong codes void a pairing.

def _email(sub):
    return STATE.setdefault("team_users", {}).get(sub) or (sub or "") + "@example.com"


def _device_key(device_id):
    return (STATE["team_devices"].get(device_id) or {}).get("publicKey")


def _role(ws, role_id):
    return next((r for r in ws.get("roles", []) if r.get("id") == role_id), None)


def _holds_admin(ws, member):
    return bool((_role(ws, member.get("roleId")) or {}).get("builtin"))


def _bump(ws):
    ws["version"] = ws.get("version", 0) + 1


def admin_only(handler):
    def guarded(req, ws_id, ws, me, *rest):
        if not _holds_admin(ws, me):
            return 403, {"error": "forbidden", "message": "only Admins"}
        return handler(req, ws_id, ws, me, *rest)
    return guarded


def list_entries(sub):
    """The team workspaces in which `sub` is an active member, as the
    workspace list shows them to that caller."""
    with LOCK:
        _ws_state()
        out = []
        for ws_id, ws in STATE["team_ws"].items():
            me = _member(ws, sub)
            if me is None:
                continue
            role = _role(ws, me.get("roleId")) or {}
            w = ws.get("workspace") or {}
            member_id = me["id"]
            served = STATE.get("team_serve", {}).get(ws_id)
            if served is not None and served.get("listed"):
                theirs = _member(STATE["team_ws"].get(served["from"]) or {}, sub)
                member_id = theirs["id"] if theirs else member_id
            out.append({"id": ws_id, "name": w.get("name", "Team"), "teamId": w.get("teamId"),
                        "isAdmin": bool(role.get("builtin")), "roleId": me.get("roleId", ""),
                        "memberId": member_id, "role": role.get("name", ""),
                        "canExport": bool(role.get("builtin") or role.get("export")),
                        "memberCount": len([m for m in ws.get("members", [])
                                            if m.get("status") == "active"])})
        return out


def create_workspace(req):
    body = req.json if isinstance(req.json, dict) else {}
    with LOCK:
        _ws_state()
        sub = _sub(req)
        if sub is None:
            return 401, {"error": "unauthorized", "message": "no valid session"}
        ws_id = body.get("id")
        if not isinstance(ws_id, str) or ws_id in STATE["team_ws"]:
            return 409, {"error": "conflict", "message": "workspace id taken"}
        device_id = body.get("deviceId")
        member_id = "m-" + secrets.token_hex(4)
        member = {"id": member_id, "userId": sub, "email": _email(sub), "name": None,
                  "roleId": "admin", "status": "active",
                  "devices": [{"id": device_id, "publicKey": _device_key(device_id)}]}
        objects = []
        for o in body.get("objects") or []:
            o = dict(o)
            o["ownerId"] = member_id
            o["version"] = 1
            objects.append(o)
        envs = [dict(e, version=1) for e in body.get("envs") or []]
        grants = [g for g in body.get("grants") or [] if isinstance(g, dict)]
        # The team epoch starts at that of the creating computer's first
        # team key, so that the first re-key names the epoch after it.
        team_epochs = [g["epoch"] for g in grants if g.get("slot") == "team"
                       and not g.get("objectId") and isinstance(g.get("epoch"), int)]
        STATE["team_ws"][ws_id] = {
            "version": 1, "teamEpoch": max(team_epochs, default=0),
            "workspace": {"name": body.get("name"), "teamId": body.get("teamId")},
            "roles": [{"id": "admin", "name": "Admin", "builtin": True, "export": True}],
            "members": [member], "envs": envs, "objects": objects, "deviceKeys": {}}
        STATE["team_grants"][ws_id] = grants
        STATE.setdefault("team_recovery", {})[ws_id] = body.get("recoveryBlob")
        return 200, {"workspace": {"id": ws_id, "memberId": member_id}}


def _member_entry(ws_id, m):
    entry = dict(m)
    p = STATE["team_pairings"].get(ws_id, {}).get(m.get("pairingId") or "")
    if p and p.get("status") not in ("confirmed", "void"):
        entry["pairing"] = dict(p)
    entry.pop("pairingId", None)
    return entry


@team
def members_listing(req, ws_id, ws, me):
    return 200, [_member_entry(ws_id, m) for m in ws.get("members", [])
                 if m.get("status") != "removed"]


@team
@admin_only
def members_invite(req, ws_id, ws, me):
    body = req.json if isinstance(req.json, dict) else {}
    email = body.get("email")
    role = _role(ws, body.get("roleId"))
    if not isinstance(email, str) or role is None:
        return 400, {"error": "bad_request", "message": "email and a known roleId are required"}
    if any(m.get("email") == email and m.get("status") == "active" for m in ws["members"]):
        return 409, {"error": "already_member", "message": "already in this team"}
    pid = "inv-" + secrets.token_hex(4)
    member = {"id": "m-" + secrets.token_hex(4), "userId": None, "email": email, "name": None,
              "roleId": role["id"], "status": "invited", "devices": [], "pairingId": pid}
    approver = body.get("approverDeviceId")
    if _strict() and approver not in _member_devices(ws, me):
        return 403, {"error": "forbidden", "message": "not your device"}
    ws["members"].append(member)
    STATE["team_pairings"].setdefault(ws_id, {})[pid] = {
        "id": pid, "kind": "invite", "memberId": member["id"], "memberEmail": email,
        "approverDeviceId": approver, "approverPublicKey": _device_key(approver),
        "commitment": body.get("commitment"), "status": "waiting", "nonceRevealed": False,
        "misses": 0}
    STATE.setdefault("team_invites", {})[pid] = {
        "id": pid, "workspaceId": ws_id, "email": email, "invitedBy": me.get("email"),
        "roleName": role.get("name"), "status": "pending"}
    _bump(ws)
    out = {k: v for k, v in member.items() if k != "pairingId"}
    return 200, {"member": out, "pairing": {"id": pid}}


@team
@admin_only
def members_set_role(req, ws_id, ws, me, member_id):
    member_id = urllib.parse.unquote(member_id)
    role_id = (req.json or {}).get("roleId")
    target = next((m for m in ws["members"] if m.get("id") == member_id), None)
    if target is None:
        return 404, {"error": "not_found", "message": "no such member"}
    if _role(ws, role_id) is None:
        return 404, {"error": "not_found", "message": "no such role"}
    target["roleId"] = role_id
    _bump(ws)
    return 200, {"id": member_id, "roleId": role_id}


@team
def members_leave(req, ws_id, ws, me):
    me["status"] = "removed"
    _bump(ws)
    return 200, {"ok": True}


@team
@admin_only
def role_put(req, ws_id, ws, me, role_id):
    role_id = urllib.parse.unquote(role_id)
    body = req.json if isinstance(req.json, dict) else {}
    old = _role(ws, role_id)
    if old is not None and old.get("builtin"):
        return 403, {"error": "forbidden", "message": "the built-in role stays"}
    if (old or {}).get("version", 0) != body.get("baseVersion"):
        return 409, {"error": "conflict", "message": "the role changed"}
    role = {"id": role_id, "name": body.get("name"), "export": bool(body.get("export")),
            "access": body.get("access") or {}, "version": (old or {}).get("version", 0) + 1,
            "builtin": False}
    ws["roles"] = [r for r in ws["roles"] if r.get("id") != role_id] + [role]
    _bump(ws)
    return 200, role


@team
@admin_only
def role_delete(req, ws_id, ws, me, role_id):
    role_id = urllib.parse.unquote(role_id)
    old = _role(ws, role_id)
    if old is None:
        return 404, {"error": "not_found", "message": "no such role"}
    if old.get("builtin"):
        return 403, {"error": "forbidden", "message": "the built-in role stays"}
    if any(m.get("roleId") == role_id and m.get("status") != "removed" for m in ws["members"]):
        return 409, {"error": "in_use", "message": "members still hold this role"}
    ws["roles"] = [r for r in ws["roles"] if r.get("id") != role_id]
    _bump(ws)
    return 200, {}


@team
@admin_only
def settings_put(req, ws_id, ws, me):
    ws.setdefault("workspace", {})["settings"] = req.json
    _bump(ws)
    return 200, req.json


@team
@admin_only
def team_link(req, ws_id, ws, me):
    team_id = (req.json or {}).get("teamId")
    w = ws.setdefault("workspace", {})
    if w.get("teamId"):
        return 409, {"error": "already_linked", "message": "already in a team"}
    for other_id, other in STATE["team_ws"].items():
        if other_id != ws_id and (other.get("workspace") or {}).get("teamId") == team_id:
            return 409, {"error": "team_taken", "message": "the team has a workspace"}
    w["teamId"] = team_id
    _bump(ws)
    return 200, {"teamId": team_id}


@team
def pairing_commit(req, ws_id, ws, me, pid):
    p = _pairing(ws_id, pid)
    if not p:
        return 404, {"error": "not_found", "message": "no such pairing"}
    refused = _pairing_refused(ws, me, p, "approver")
    if refused:
        return refused
    body = req.json or {}
    # The approving computer is one of the caller's own.
    if _strict() and body.get("approverDeviceId") not in _member_devices(ws, me):
        return 403, {"error": "forbidden", "message": "not your device"}
    p["approverDeviceId"] = body.get("approverDeviceId")
    p["approverPublicKey"] = _device_key(body.get("approverDeviceId"))
    p["commitment"] = body.get("commitment")
    p["status"] = "waiting"
    return 200, {"ok": True}


@team
def pairing_device_nonce(req, ws_id, ws, me, pid):
    p = _pairing(ws_id, pid)
    if not p:
        return 404, {"error": "not_found", "message": "no such pairing"}
    refused = _pairing_refused(ws, me, p, "device")
    if refused:
        return refused
    p["deviceNonce"] = (req.json or {}).get("nonce")
    p["devicePublicKey"] = _device_key(p.get("deviceId"))
    return 200, {"ok": True}


@team
def pairing_confirm(req, ws_id, ws, me, pid):
    p = _pairing(ws_id, pid)
    if not p or p.get("status") in ("confirmed", "void"):
        return 404, {"error": "not_found", "message": "no such pairing"}
    refused = _pairing_refused(ws, me, p, "approver")
    if refused:
        return refused
    if not (req.json or {}).get("match"):
        p["misses"] = p.get("misses", 0) + 1
        if p["misses"] >= 3:
            p["status"] = "void"
            inv = STATE.get("team_invites", {}).get(p["id"])
            if inv:
                inv["status"] = "void"
        return 200, {"status": p["status"]}
    p["status"] = "confirmed"
    member = next((m for m in ws["members"] if m.get("id") == p.get("memberId")), None)
    if member is not None:
        member.setdefault("devices", []).append({"id": p.get("deviceId"),
                                                 "publicKey": p.get("devicePublicKey")})
        if p.get("kind") == "invite":
            member["status"] = "active"
            member["userId"] = p.get("accepterSub")
            member.pop("pairingId", None)
    inv = STATE.get("team_invites", {}).get(p["id"])
    if inv:
        inv["status"] = "accepted"
    _bump(ws)
    return 200, {"status": "confirmed"}


def _caller(req):
    with LOCK:
        _ws_state()
        return _sub(req)


def invites_list(req):
    sub = _caller(req)
    if sub is None:
        return 401, {"error": "unauthorized", "message": "no valid session"}
    with LOCK:
        out = []
        for inv in STATE.get("team_invites", {}).values():
            if inv["email"] != _email(sub) or inv["status"] not in ("pending", "pairing"):
                continue
            ws = STATE["team_ws"].get(inv["workspaceId"]) or {}
            p = STATE["team_pairings"].get(inv["workspaceId"], {}).get(inv["id"]) or {}
            entry = dict(inv)
            entry.pop("email", None)
            entry["workspaceName"] = (ws.get("workspace") or {}).get("name")
            entry["teamId"] = (ws.get("workspace") or {}).get("teamId")
            entry["approverPublicKey"] = p.get("approverPublicKey")
            entry["commitment"] = p.get("commitment")
            if p.get("nonce"):
                entry["nonce"] = p["nonce"]
            out.append(entry)
        return 200, out


def invite_accept(req, inv_id):
    sub = _caller(req)
    if sub is None:
        return 401, {"error": "unauthorized", "message": "no valid session"}
    inv_id = urllib.parse.unquote(inv_id)
    body = req.json if isinstance(req.json, dict) else {}
    with LOCK:
        inv = STATE.get("team_invites", {}).get(inv_id)
        if not inv or inv["email"] != _email(sub) or inv["status"] not in ("pending", "pairing"):
            return 404, {"error": "not_found", "message": "no such invite"}
        p = STATE["team_pairings"][inv["workspaceId"]][inv_id]
        p["deviceId"] = body.get("deviceId")
        p["devicePublicKey"] = _device_key(body.get("deviceId"))
        p["deviceNonce"] = body.get("deviceNonce")
        p["accepterSub"] = sub
        p["status"] = "pairing"
        inv["status"] = "pairing"
        return 200, {"status": "pairing"}


def site_team_create(req):
    from site_routes import account_of
    account = account_of(req)
    if account is None:
        return 401, {"error": "signed_out", "message": "unknown account token"}
    body = req.json if isinstance(req.json, dict) else {}
    with LOCK:
        taken = STATE.setdefault("slug_taken", 0)
        if taken > 0:
            STATE["slug_taken"] = taken - 1
            return 409, {"error": "slug_taken", "message": "that address is taken"}
        team = {"id": "t-" + secrets.token_hex(4), "name": body.get("name"),
                "slug": body.get("slug"), "role": "owner", "members": 1}
        STATE["teams"].append(team)
        account.setdefault("teams", []).append({"id": team["id"], "name": team["name"]})
        return 200, {"team": {k: team[k] for k in ("id", "name", "slug")}}


def site_team_get(req, team_id):
    from site_routes import account_of
    if account_of(req) is None:
        return 401, {"error": "signed_out", "message": "unknown account token"}
    team_id = urllib.parse.unquote(team_id)
    with LOCK:
        team = next((t for t in STATE["teams"] if t.get("id") == team_id), None)
        if team is None:
            return 404, {"error": "not_found", "message": "no such team"}
        return 200, {"team": {"id": team["id"], "name": team.get("name")},
                     "me": {"role": team.get("role")}}


def hook_user(req):
    with LOCK:
        body = req.json or {}
        STATE.setdefault("team_users", {})[body.get("sub")] = body.get("email")
        if "slugTaken" in body:
            STATE["slug_taken"] = body["slugTaken"]
        return 200, {}


def hook_pairing(req):
    with LOCK:
        _ws_state()
        body = req.json or {}
        p = STATE["team_pairings"].get(body.get("ws"), {}).get(body.get("id"))
        if p is None:
            return 404, {"error": "not_found", "message": "no such pairing"}
        p.update(body.get("set") or {})
        return 200, p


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
        # A model put in place stands for a workspace made as every one is,
        # with the team key of epoch 1, unless it says otherwise.
        doc.setdefault("teamEpoch", (STATE["team_ws"].get(ws_id) or {}).get("teamEpoch", 1))
        _log_changes(ws_id, STATE["team_ws"].get(ws_id), doc)
        STATE["team_ws"][ws_id] = doc
        return 200, {}


def hook_serve(req):
    with LOCK:
        body = req.json or {}
        served = STATE.setdefault("team_serve", {})
        if body.get("from") is None:
            served.pop(body.get("id"), None)
        else:
            served[body.get("id")] = {k: body[k] for k in ("from", "version", "named", "listed")
                                      if k in body}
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
    ("POST", r"/_peer_team/serve", hook_serve),
    # team administration
    ("POST", r"/v1/workspaces", create_workspace),
    ("GET", r"/v1/workspaces/([^/]+)/members", members_listing),
    ("POST", r"/v1/workspaces/([^/]+)/members", members_invite),
    ("DELETE", r"/v1/workspaces/([^/]+)/members/me", members_leave),
    ("PATCH", r"/v1/workspaces/([^/]+)/members/([^/]+)", members_set_role),
    ("PUT", r"/v1/workspaces/([^/]+)/roles/([^/]+)", role_put),
    ("DELETE", r"/v1/workspaces/([^/]+)/roles/([^/]+)", role_delete),
    ("PUT", r"/v1/workspaces/([^/]+)/settings", settings_put),
    ("POST", r"/v1/workspaces/([^/]+)/team", team_link),
    ("POST", r"/v1/workspaces/([^/]+)/pairings/([^/]+)/commit", pairing_commit),
    ("POST", r"/v1/workspaces/([^/]+)/pairings/([^/]+)/device-nonce", pairing_device_nonce),
    ("POST", r"/v1/workspaces/([^/]+)/pairings/([^/]+)/confirm", pairing_confirm),
    ("GET", r"/v1/invites", invites_list),
    ("POST", r"/v1/invites/([^/]+)/accept", invite_accept),
    ("POST", r"/api/teams", site_team_create),
    ("GET", r"/api/teams/([^/]+)", site_team_get),
    ("POST", r"/_peer_team/user", hook_user),
    ("POST", r"/_peer_team/pairing", hook_pairing),
]


# --- Key lifecycle: members, removal, re-key, attestations, recovery ---
#
# A workspace model carries "teamEpoch", the cloud's current team epoch:
# that of the first team key at creation, 1 for a model a test put in
# place without one. A re-key must name the next epoch and, in
# "expectedTeam", the epoch it replaces; another answers 409 {"error":
# "conflict", "teamEpoch"}. The recovery document of a workspace is kept in
# STATE["team_recovery"][id]. A removal moves the member's objects to the
# caller (listed as "transferred") and drops the member with their grants.


def _is_admin(ws, me):
    role = next((r for r in ws.get("roles", []) if r.get("id") == me.get("roleId")), {})
    return bool(role.get("builtin"))


def _own_devices(ws_id, ws, me):
    """The devices a member may hand keys to: their listed devices, the new
    device of a pairing of theirs, and devices their own sessions registered."""
    own = {d.get("id") for d in me.get("devices") or []}
    for p in STATE["team_pairings"].get(ws_id, {}).values():
        if p.get("memberId") == me["id"] and p.get("deviceId"):
            own.add(p["deviceId"])
    for dev_id, dev in STATE["team_devices"].items():
        if me.get("userId") and dev.get("ownerSub") == me.get("userId"):
            own.add(dev_id)
    return own


def grants_refused(ws_id, ws, me, grants):
    """The cloud's check of a grant write: an Admin writes anyone's grants; a
    member writes grants to their own devices, and a connection's or tunnel's
    read and write keys to anyone when they own it. Anything else is refused
    as a whole, unless a test turned the check off (/_peer_team/keys)."""
    if not _strict() or _is_admin(ws, me):
        return None
    own = _own_devices(ws_id, ws, me)
    owned = {o.get("id") for o in ws.get("objects") or [] if o.get("ownerId") == me["id"]}
    for g in grants:
        if not isinstance(g, dict):
            continue
        if g.get("deviceId") in own:
            continue
        if g.get("slot") in ("read", "write") and g.get("objectId") in owned:
            continue
        return 403, {"error": "forbidden", "message": "not your device or your object"}
    return None


def hook_deltas(req):
    with LOCK:
        STATE["team_deltas"] = bool((req.json or {}).get("on"))
        return 200, {}


def hook_grants(req):
    with LOCK:
        _ws_state()
        body = req.json or {}
        ws_id = body.get("id")
        grants = body.get("grants")
        if ws_id not in STATE["team_ws"] or not isinstance(grants, list):
            return 400, {"error": "bad_request", "message": "id and grants are required"}
        grants = [g for g in grants if isinstance(g, dict)]
        held = STATE["team_grants"].setdefault(ws_id, [])
        _store_grants(ws_id, grants)
        placed = held[len(held) - len(grants):]
        held[:] = placed + held[:len(held) - len(grants)]
        return 200, {"stored": len(grants)}


def hook_keys(req):
    with LOCK:
        STATE["keys_permissive"] = bool((req.json or {}).get("permissive"))
        return 200, {}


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


def _rekey_objects(ws, entries):
    """New epochs and sealed parts of rotated objects (a share's rotation)."""
    for entry in entries:
        obj = next((o for o in ws.get("objects", []) if o.get("id") == entry.get("id")), None)
        if obj is None:
            continue
        obj["epoch"] = entry.get("epoch")
        obj["sealedRead"] = entry.get("sealedRead")
        if "sealedWrite" in entry:
            obj["sealedWrite"] = entry.get("sealedWrite")
        if "sealedShares" in entry:
            obj["sealedShares"] = entry.get("sealedShares")
        obj["version"] = obj.get("version", 0) + 1


@team
def rekey(req, ws_id, ws, me):
    # One path for both rotations: a team re-key names the next "team"
    # epoch (Admins only, checked against the epoch it replaces); a share's
    # rotation carries "objects" with their new epochs and sealed parts.
    body = req.json if isinstance(req.json, dict) else {}
    team = "team" in body
    if team:
        if not _is_admin(ws, me):
            return 403, {"error": "forbidden", "message": "only admins re-key"}
        current = ws.get("teamEpoch")
        if current is None:
            # A model an earlier peer kept, which counted no epoch: that of
            # the newest team key it holds grants of.
            current = max((g.get("epoch") for g in STATE["team_grants"].get(ws_id, [])
                           if g.get("slot") == "team" and not g.get("objectId")
                           and isinstance(g.get("epoch"), int)), default=0)
        if body.get("team") != current + 1 or body.get("expectedTeam", current) != current:
            return 409, {"error": "conflict", "message": "the team epoch moved on",
                         "teamEpoch": current}
    if _strict() and not _is_admin(ws, me):
        mine = {o.get("id") for o in ws.get("objects") or [] if o.get("ownerId") == me["id"]}
        if any(isinstance(e, dict) and e.get("id") not in mine for e in body.get("objects") or []):
            return 403, {"error": "forbidden", "message": "only the owner rotates an object"}
    refused = grants_refused(ws_id, ws, me, body.get("grants") or [])
    if refused:
        return refused
    # An object moves only to the epoch after the one it is at.
    for entry in body.get("objects") or []:
        obj = next((o for o in ws.get("objects", []) if o.get("id") == entry.get("id")), None)
        if obj is not None and entry.get("epoch") != obj.get("epoch", 1) + 1:
            return 409, {"error": "conflict", "message": "the object's epoch moved on"}
    _rekey_objects(ws, body.get("objects") or [])
    _store_grants(ws_id, body.get("grants") or [])
    if team:
        _set_attests(ws, body["team"], body.get("attests") or {})
        if isinstance(body.get("recoveryBlob"), str):
            STATE.setdefault("team_recovery", {})[ws_id] = body["recoveryBlob"]
        ws["teamEpoch"] = body["team"]
    ws["version"] = ws.get("version", 0) + 1
    if team:
        return 200, {"team": body["team"]}
    return 200, {"version": ws["version"]}


@team
def attests_put(req, ws_id, ws, me):
    body = req.json if isinstance(req.json, dict) else {}
    if not isinstance(body.get("epoch"), int) or not isinstance(body.get("attests"), dict):
        return 400, {"error": "bad_request", "message": "epoch and attests are required"}
    # A member's computer attests the further computers it paired; only an
    # Admin attests another member's devices.
    if _strict() and not _is_admin(ws, me):
        own = _own_devices(ws_id, ws, me)
        if any(d not in own for d in body["attests"]):
            return 403, {"error": "forbidden", "message": "only Admins attest others' devices"}
    _set_attests(ws, body["epoch"], body["attests"])
    ws["version"] = ws.get("version", 0) + 1
    return 200, {}


@team
def keys_replace(req, ws_id, ws, me):
    body = req.json if isinstance(req.json, dict) else {}
    if not isinstance(body.get("grants"), list):
        return 400, {"error": "bad_request", "message": "grants must be a list"}
    refused = grants_refused(ws_id, ws, me, body["grants"])
    if refused:
        return refused
    _store_grants(ws_id, body["grants"])
    return 200, {"stored": len(body["grants"])}


@team
def recovery_get(req, ws_id, ws, me):
    blob = STATE.setdefault("team_recovery", {}).get(ws_id)
    return 200, ({"blob": blob} if blob is not None else {})


@team
def recovery_put(req, ws_id, ws, me):
    # The document seals the master key: only an Admin writes it, unless a
    # test turned the cloud's checks off (/_peer_team/keys).
    if not (STATE.get("keys_permissive") or _is_admin(ws, me)):
        return 403, {"error": "forbidden", "message": "only admins write the recovery document"}
    body = req.json if isinstance(req.json, dict) else {}
    if not isinstance(body.get("blob"), str):
        return 400, {"error": "bad_request", "message": "blob is required"}
    STATE.setdefault("team_recovery", {})[ws_id] = body["blob"]
    return 200, {}


ROUTES += [
    ("DELETE", r"/v1/workspaces/([^/]+)/members/([^/]+)", member_delete),
    ("POST", r"/v1/workspaces/([^/]+)/rekey", rekey),
    ("PUT", r"/v1/workspaces/([^/]+)/attests", attests_put),
    ("PUT", r"/v1/workspaces/([^/]+)/keys", keys_replace),
    ("POST", r"/_peer_team/keys", hook_keys),
    ("POST", r"/_peer_team/grants", hook_grants),
    ("POST", r"/_peer_team/deltas", hook_deltas),
    ("GET", r"/v1/workspaces/([^/]+)/recovery", recovery_get),
    ("PUT", r"/v1/workspaces/([^/]+)/recovery", recovery_put),
]
