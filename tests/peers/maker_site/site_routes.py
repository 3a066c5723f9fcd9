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


# ---- dictation vocabulary: team words per scope, each account's own words
# and learned pairs. POST /_peer_dictation/state {"scope", "team", "canEdit"}
# sets a scope's team words (a list of entries) and whether the account may
# change them; its version starts at 1 and rises with every change.

def dictation_scope(scope):
    scope = urllib.parse.unquote(scope)
    with LOCK:
        book = STATE.setdefault("dictation", {})
        return book.setdefault(scope, {"team": {"words": [], "version": 1, "canEdit": True},
                                       "mine": {}})


def dictation_mine(doc, account):
    return doc["mine"].setdefault(account["sub"], {"words": [], "pairs": [], "next": 0})


def dictation_account(req):
    account = account_of(req)
    if account is None:
        return None, (401, {"error": "signed_out", "message": "unknown account token"})
    return account, None


def dictation_view(req, scope):
    account, refused = dictation_account(req)
    if refused:
        return refused
    doc = dictation_scope(scope)
    with LOCK:
        mine = dictation_mine(doc, account)
        team = dict(doc["team"], maxWords=500, maxChars=60)
        return 200, {"team": team,
                     "mine": {"words": mine["words"], "maxWords": 200,
                              "pairs": [{k: p[k] for k in ("id", "heard", "meant", "count")}
                                        for p in mine["pairs"]]}}


def dictation_prompt(req, scope):
    account, refused = dictation_account(req)
    if refused:
        return refused
    doc = dictation_scope(scope)
    with LOCK:
        mine = dictation_mine(doc, account)
        return 200, {"teamWords": [w["word"] for w in doc["team"]["words"]],
                     "myWords": list(mine["words"]),
                     "pairs": [{"heard": p["heard"], "meant": p["meant"]}
                               for p in sorted(mine["pairs"], key=lambda p: -p["count"])]}


def dictation_team_words(req, scope):
    account, refused = dictation_account(req)
    if refused:
        return refused
    body = req.json if isinstance(req.json, dict) else {}
    doc = dictation_scope(scope)
    with LOCK:
        team = doc["team"]
        if not team["canEdit"]:
            return 403, {"error": "forbidden"}
        if body.get("version") != team["version"]:
            return 409, {"error": "version_conflict", "team": team}
        team["words"] = [{"word": w, "addedBy": {"name": account["sub"]}, "addedAt": 1}
                         for w in body.get("words", []) if isinstance(w, str)]
        team["version"] += 1
    return 200, {}


def dictation_my_words(req, scope):
    account, refused = dictation_account(req)
    if refused:
        return refused
    body = req.json if isinstance(req.json, dict) else {}
    doc = dictation_scope(scope)
    with LOCK:
        dictation_mine(doc, account)["words"] = [w for w in body.get("words", [])
                                                 if isinstance(w, str)]
    return 200, {}


def dictation_promote(req, scope):
    account, refused = dictation_account(req)
    if refused:
        return refused
    body = req.json if isinstance(req.json, dict) else {}
    doc = dictation_scope(scope)
    with LOCK:
        mine = dictation_mine(doc, account)
        word = body.get("word")
        if "pairId" in body:
            found = [p for p in mine["pairs"] if p["id"] == body["pairId"]]
            if not found:
                return 404, {"error": "not_found", "message": "no such pair"}
            word = found[0]["meant"]
        doc["team"]["words"].append({"word": word})
        doc["team"]["version"] += 1
    return 200, {}


def dictation_add_pairs(req, scope):
    account, refused = dictation_account(req)
    if refused:
        return refused
    body = req.json if isinstance(req.json, dict) else {}
    doc = dictation_scope(scope)
    with LOCK:
        mine = dictation_mine(doc, account)
        for pair in body.get("pairs", [])[:10]:
            known = [p for p in mine["pairs"] if p["heard"].lower() == pair["heard"].lower()]
            if known:
                known[0]["meant"] = pair["meant"]
                known[0]["count"] += 1
            else:
                mine["next"] += 1
                mine["pairs"].append({"id": "s%d" % mine["next"], "heard": pair["heard"],
                                      "meant": pair["meant"], "count": 1})
    return 200, {}


def dictation_forget(req, scope, pair_id=None):
    account, refused = dictation_account(req)
    if refused:
        return refused
    doc = dictation_scope(scope)
    with LOCK:
        mine = dictation_mine(doc, account)
        mine["pairs"] = [p for p in mine["pairs"] if pair_id is not None and p["id"] != pair_id]
    return 200, {}


def dictation_state(req):
    body = req.json if isinstance(req.json, dict) else {}
    doc = dictation_scope(body.get("scope", "personal"))
    with LOCK:
        if "team" in body:
            doc["team"]["words"] = body["team"]
        if "canEdit" in body:
            doc["team"]["canEdit"] = body["canEdit"]
    return 200, {}


ROUTES += [
    ("GET", r"/api/dictation/([^/]+)", dictation_view),
    ("GET", r"/api/dictation/([^/]+)/prompt", dictation_prompt),
    ("PUT", r"/api/dictation/([^/]+)/team-words", dictation_team_words),
    ("PUT", r"/api/dictation/([^/]+)/my-words", dictation_my_words),
    ("POST", r"/api/dictation/([^/]+)/team-words/promote", dictation_promote),
    ("POST", r"/api/dictation/([^/]+)/pairs", dictation_add_pairs),
    ("DELETE", r"/api/dictation/([^/]+)/pairs", dictation_forget),
    ("DELETE", r"/api/dictation/([^/]+)/pairs/([^/]+)", dictation_forget),
    ("POST", r"/_peer_dictation/state", dictation_state),
]
