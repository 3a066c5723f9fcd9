"""The peer's one shared state and its lock, for peer.py and every route module."""

import base64
import hashlib
import json
import secrets
import threading
import time

LOCK = threading.RLock()


def fresh():
    return {
        # site: OAuth keys and grants of the access checks
        "jwks": {"keys": []}, "grants": [], "deleted": [], "token": None,
        # hooks: failures, counts and the request log
        "fail": {}, "count": {}, "log": [],
        # sign-in: the codes handed out, the account each code signs in
        "codes": {}, "signin": {"mode": "normal", "token": "acct-token",
                                "user": {"name": "Ada", "email": "ada@example.com"}},
        # account tokens the site accepts: token -> {"sub", "teams"}
        "accounts": {},
        # the ticket's lifetime in seconds; None leaves expiresAt out
        "ticket_ttl": 600,
        # cloud session tokens the peer minted
        "jwts": set(),
        # cloud documents
        "workspaces": [], "devices_deleted": [], "patched": [],
        # site teams
        "teams": [],
        # logouts: the bearer tokens sent to /api/auth/logout
        "logouts": [],
    }


STATE = fresh()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def mint(sub, teams, ttl=600):
    """An unsigned JWT-shaped token with the claims sub, teams and exp."""
    header = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    claims = {"sub": sub, "teams": teams, "exp": int(time.time()) + ttl,
              "jti": secrets.token_hex(6)}
    token = header + "." + b64url(json.dumps(claims).encode()) + ".peer"
    with LOCK:
        STATE["jwts"].add(token)
    return token


def challenge_of(verifier):
    return b64url(hashlib.sha256(verifier.encode()).digest())
