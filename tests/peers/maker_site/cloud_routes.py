"""The maker's cloud service: the workspace list, renames, devices."""

import urllib.parse

from state import LOCK, STATE


def session_ok(req):
    auth = req.headers.get("Authorization") or ""
    with LOCK:
        return auth.startswith("Bearer ") and auth[7:] in STATE["jwts"]


def cloud(handler):
    """Refuses a request without a session token the peer minted."""
    def guarded(req, *args):
        if not session_ok(req):
            return 401, {"error": "unauthorized", "message": "no valid session"}
        return handler(req, *args)
    return guarded


@cloud
def workspaces(req):
    import team_routes
    with LOCK:
        listed = list(STATE["workspaces"])
        sub = team_routes._sub(req)
    known = {w.get("id") for w in listed if isinstance(w, dict)}
    return 200, listed + [w for w in team_routes.list_entries(sub) if w["id"] not in known]


@cloud
def rename(req, ws_id):
    ws_id = urllib.parse.unquote(ws_id)
    name = req.json.get("name") if isinstance(req.json, dict) else None
    with LOCK:
        STATE["patched"].append({"id": ws_id, "name": name})
        for w in STATE["workspaces"]:
            if w.get("id") == ws_id:
                w["name"] = name
        # The team document the cloud holds for it takes the new name too.
        team = STATE.get("team_ws", {}).get(ws_id)
        if team is not None:
            team.setdefault("workspace", {})["name"] = name
            team["version"] = team.get("version", 0) + 1
    return 200, {"ok": True}


@cloud
def register_device(req):
    """A device id belongs to the account that registered it first: that
    account may register it again, another gets 409 (unless a test made the
    cloud accept anything, /_peer_team/keys)."""
    import team_routes
    body = req.json if isinstance(req.json, dict) else {}
    with LOCK:
        sub = team_routes._sub(req)
        devices = STATE.setdefault("team_devices", {})
        known = devices.get(body.get("id"))
        if known is not None and known.get("ownerSub") != sub and team_routes._strict():
            return 409, {"error": "conflict", "message": "another account holds this device id"}
        devices[body.get("id")] = dict(body, ownerSub=sub)
    return 200, {}


@cloud
def delete_device(req, device_id):
    with LOCK:
        STATE["devices_deleted"].append(urllib.parse.unquote(device_id))
    return 204, b""


ROUTES = [
    ("GET", r"/v1/workspaces", workspaces),
    ("PATCH", r"/v1/workspaces/([^/]+)", rename),
    ("POST", r"/v1/devices", register_device),
    ("DELETE", r"/v1/devices/([^/]+)", delete_device),
]
