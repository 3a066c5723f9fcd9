"""The maker's site: sign-in pages, token exchange, the cloud-session ticket,
logout, the account's teams, and the OAuth keys and grants."""

import secrets
import time
import urllib.parse

from state import LOCK, STATE, challenge_of, mint


def account_of(req):
    """The account whose token the request carries, or None."""
    auth = req.headers.get("Authorization") or ""
    if not auth.startswith("Bearer "):
        return None
    with LOCK:
        return STATE["accounts"].get(auth[7:])


def grants_signed_in(req):
    with LOCK:
        token = STATE["token"]
    return not token or req.headers.get("Authorization") == "Bearer " + token


def jwks(req):
    with LOCK:
        return 200, STATE["jwks"]


def grants(req):
    if not grants_signed_in(req):
        return 401, {"error": "signed_out", "message": "bad token"}
    with LOCK:
        return 200, {"grants": STATE["grants"]}


def delete_grant(req, grant_id):
    if not grants_signed_in(req):
        return 401, {"error": "signed_out", "message": "bad token"}
    with LOCK:
        STATE["deleted"].append(urllib.parse.unquote(grant_id))
    return 200, {}


def sign_in_start(req):
    """The sign-in page: signs the person in at once and sends the browser
    back to the return address, as the site does after its own pages."""
    q = req.query
    back = q.get("return", "")
    app_state = q.get("app_state", "")
    with LOCK:
        mode = STATE["signin"]["mode"]
        code = secrets.token_urlsafe(12)
        STATE["codes"][code] = {"challenge": q.get("challenge", ""), "used": False}
    if mode == "deny":
        pairs = {"error": "access_denied", "app_state": app_state}
    else:
        pairs = {"code": code, "app_state": app_state}
    return 302, b"", "text/plain", {"Location": back + "?" + urllib.parse.urlencode(pairs)}


def token_exchange(req):
    body = req.json if isinstance(req.json, dict) else {}
    code, verifier = body.get("code"), body.get("verifier")
    with LOCK:
        issued = STATE["codes"].get(code)
        if not issued or issued["used"] or not isinstance(verifier, str) \
                or challenge_of(verifier) != issued["challenge"]:
            return 400, {"error": "bad_code", "message": "unknown code or wrong verifier"}
        issued["used"] = True
        signin = STATE["signin"]
        token = signin["token"]
        STATE["accounts"].setdefault(token, {"sub": signin.get("sub", "u-ada"), "teams": []})
        return 200, {"token": token, "user": signin["user"]}


def ticket(req):
    account = account_of(req)
    if account is None:
        return 401, {"error": "signed_out", "message": "unknown account token"}
    with LOCK:
        ttl = STATE["ticket_ttl"]
    jwt = mint(account["sub"], account.get("teams", []), ttl or 600)
    answer = {"jwt": jwt}
    if ttl is not None:
        answer["expiresAt"] = int((time.time() + ttl) * 1000)
    return 200, answer


def logout(req):
    with LOCK:
        STATE["logouts"].append(req.headers.get("Authorization") or "")
    return 200, {}


def teams(req):
    if account_of(req) is None:
        return 401, {"error": "signed_out", "message": "unknown account token"}
    with LOCK:
        return 200, {"teams": STATE["teams"]}


ROUTES = [
    ("GET", r"/\.well-known/jwks\.json", jwks),
    ("GET", r"/api/oauth/grants", grants),
    ("DELETE", r"/api/oauth/grants/([^/]+)", delete_grant),
    ("GET", r"/api/auth/google/start", sign_in_start),
    ("POST", r"/api/apps/token", token_exchange),
    ("POST", r"/api/apps/ticket", ticket),
    ("POST", r"/api/auth/logout", logout),
    ("GET", r"/api/teams", teams),
]
