"""The sharing and audit paths of the maker's cloud, over the team model of
team_routes.py (STATE["team_ws"]).

Audit records are kept per workspace in STATE["team_audit"][id], in the
order they arrived, each with the poster's "memberEmail" added. A listing
answers them newest first by ("at", "id"), filtered by the query's member
(an e-mail), env, source, result, kind, from and to (inclusive text
comparisons of "at"), after the cursor before/beforeId, at most limit
(default 100, at most 500), with "more" when further records match.

A share PUT sets the object's "shares", "shareAll" and "sealedShares",
stores its grants and raises the object's and the workspace's version; a
"baseVersion" other than the object's version is a 409 conflict. A share's
rotation goes through the one rekey path of team_routes.py.

Test hooks:
    POST /_peer_team/audit   {"id", "records"}: appends records as stored;
                             with "replace": true they take the place of
                             every stored record (the cloud rewriting its
                             log: dropping, reordering, changing records)
    GET  /_peer_team/audit?id=W   {"records": [...]} as stored
"""

import urllib.parse

from state import LOCK, STATE
from team_routes import _store_grants, _ws_state, team


def _audit(ws_id):
    return STATE.setdefault("team_audit", {}).setdefault(ws_id, [])


@team
def audit_post(req, ws_id, ws, me):
    body = req.json
    records = body.get("records") if isinstance(body, dict) else None
    if not isinstance(records, list):
        return 400, {"error": "bad_request", "message": "records must be a list"}
    for r in records:
        if not isinstance(r, dict) or not isinstance(r.get("id"), str):
            return 400, {"error": "bad_request", "message": "a record is not one"}
    stored = _audit(ws_id)
    known = {r["id"] for r in stored}
    for r in records:
        if r["id"] not in known:
            stored.append(dict(r, memberEmail=me.get("email", "")))
    return 200, {"stored": len(records)}


@team
def audit_get(req, ws_id, ws, me):
    q = req.query
    rows = sorted(_audit(ws_id), key=lambda r: (str(r.get("at", "")), r.get("id", "")),
                  reverse=True)
    checks = [("member", "memberEmail"), ("env", "envId"), ("source", "source"),
              ("result", "result"), ("kind", "kind")]
    for key, field in checks:
        if key in q:
            rows = [r for r in rows if r.get(field) == q[key]]
    if "from" in q:
        rows = [r for r in rows if str(r.get("at", "")) >= q["from"]]
    if "to" in q:
        rows = [r for r in rows if str(r.get("at", "")) <= q["to"]]
    if "before" in q:
        cursor = (q["before"], q.get("beforeId", "\uffff"))
        rows = [r for r in rows if (str(r.get("at", "")), r.get("id", "")) < cursor]
    try:
        limit = min(int(q.get("limit", "100")), 500)
    except ValueError:
        limit = 100
    return 200, {"records": rows[:limit], "more": len(rows) > limit}


def _object(ws, obj_id):
    for o in ws.get("objects", []):
        if o.get("id") == obj_id:
            return o
    return None


@team
def shares_put(req, ws_id, ws, me, obj_id):
    obj = _object(ws, urllib.parse.unquote(obj_id))
    if obj is None:
        return 404, {"error": "not_found", "message": "no such object"}
    if obj.get("ownerId") != me["id"]:
        return 403, {"error": "forbidden", "message": "only the owner shares"}
    body = req.json or {}
    if body.get("baseVersion") != obj.get("version", 0):
        return 409, {"error": "conflict", "message": "the object changed meanwhile"}
    obj["shareAll"] = body.get("all")
    obj["shares"] = body.get("members") or {}
    obj["sealedShares"] = body.get("sealedShares")
    obj["version"] = obj.get("version", 0) + 1
    _store_grants(ws_id, body.get("grants") or [])
    ws["version"] = ws.get("version", 0) + 1
    return 200, {"version": obj["version"]}


def hook_audit(req):
    with LOCK:
        _ws_state()
        if req.method == "GET":
            return 200, {"records": list(_audit(req.query.get("id", "")))}
        body = req.json or {}
        stored = _audit(body.get("id", ""))
        if body.get("replace") is True:
            stored.clear()
        stored.extend(body.get("records") or [])
        return 200, {}


ROUTES = [
    ("POST", r"/v1/workspaces/([^/]+)/audit", audit_post),
    ("GET", r"/v1/workspaces/([^/]+)/audit", audit_get),
    ("PUT", r"/v1/workspaces/([^/]+)/objects/([^/]+)/shares", shares_put),
    ("GET", r"/_peer_team/audit", hook_audit),
    ("POST", r"/_peer_team/audit", hook_audit),
]
