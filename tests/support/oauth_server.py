#!/usr/bin/env python3
"""A small OAuth 2.0 authorisation server for the tests, on 127.0.0.1.

HTTPS (the test CA's localhost certificate), for the client under test:
  POST /token      grant_type refresh_token | device_code | authorization_code
  POST /device     device authorisation (RFC 8628)
  POST /admin/...  test controls (below), answers JSON
Plain HTTP, for Dovecot's token check only:
  POST /introspect token=...  -> {"active": true, "username": USER} while valid

Every client_id is its own world, so tests sharing one server do not meet:
  /admin/client    client_id, user, refresh_token [, rotate=1] [, lifetime=S]
                   [, interval=S] [, pending=N] [, slow_down=N] [, delay=S]
                   [, access_token=T]  (a fixed access token, valid for lifetime)
  /admin/approve   client_id: approves its open device codes
  /admin/revoke    client_id: every refresh token of it is refused from now on
  /admin/authorize client_id, redirect_uri, state, code_challenge,
                   code_challenge_method: returns {"location": redirect?code&state}
  /admin/stats     client_id: {"refreshes", "device_polls", "refresh_token",
                   "last_access", ...}
Writes "HTTPS_PORT HTTP_PORT" to --port-file once both listen."""
import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse

LOCK = threading.Lock()
CLIENTS = {}


def new_client(form):
    return {
        "user": form.get("user", ""),
        "refresh": {form["refresh_token"]} if form.get("refresh_token") else set(),
        "current_refresh": form.get("refresh_token", ""),
        "rotate": form.get("rotate") == "1",
        "lifetime": int(form.get("lifetime", "3600")),
        "interval": int(form.get("interval", "1")),
        "pending": int(form.get("pending", "0")),
        "slow_down": int(form.get("slow_down", "0")),
        "delay": float(form.get("delay", "0")),
        "fixed_access": form.get("access_token", ""),
        "access": {},     # token -> expiry (time.time())
        "devices": {},    # device_code -> {"approved": bool}
        "codes": {},      # code -> (challenge, redirect_uri)
        "refreshes": 0,
        "device_polls": 0,
        "poll_times": [],
    }


def issue(client, with_refresh):
    token = client["fixed_access"] or "at-" + secrets.token_urlsafe(24)
    client["access"][token] = time.time() + client["lifetime"]
    client["last_access"] = token
    answer = {"access_token": token, "token_type": "Bearer", "expires_in": client["lifetime"]}
    if with_refresh:
        refresh = "rt-" + secrets.token_urlsafe(24)
        client["refresh"] = {refresh}
        client["current_refresh"] = refresh
        answer["refresh_token"] = refresh
    return answer


def token_grant(form):
    client = CLIENTS.get(form.get("client_id", ""))
    if client is None:
        return 401, {"error": "invalid_client"}
    grant = form.get("grant_type", "")
    if grant == "refresh_token":
        client["refreshes"] += 1
        if form.get("refresh_token") not in client["refresh"]:
            return 400, {"error": "invalid_grant", "error_description": "refresh token unknown or revoked"}
        return 200, issue(client, client["rotate"])
    if grant == "urn:ietf:params:oauth:grant-type:device_code":
        client["device_polls"] += 1
        client["poll_times"].append(time.time())
        device = client["devices"].get(form.get("device_code", ""))
        if device is None:
            return 400, {"error": "invalid_grant"}
        if client["slow_down"] > 0:
            client["slow_down"] -= 1
            return 400, {"error": "slow_down"}
        if client["pending"] > 0 or not device["approved"]:
            client["pending"] = max(0, client["pending"] - 1)
            return 400, {"error": "authorization_pending"}
        del client["devices"][form["device_code"]]
        return 200, issue(client, True)
    if grant == "authorization_code":
        code = client["codes"].pop(form.get("code", ""), None)
        if code is None:
            return 400, {"error": "invalid_grant"}
        challenge, redirect = code
        verifier = form.get("code_verifier", "").encode()
        computed = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
        if computed != challenge or form.get("redirect_uri") != redirect:
            return 400, {"error": "invalid_grant", "error_description": "PKCE verifier or redirect_uri wrong"}
        return 200, issue(client, True)
    return 400, {"error": "unsupported_grant_type"}


def device_start(form):
    client = CLIENTS.get(form.get("client_id", ""))
    if client is None:
        return 401, {"error": "invalid_client"}
    code = "dc-" + secrets.token_urlsafe(16)
    client["devices"][code] = {"approved": False}
    return 200, {"device_code": code, "user_code": "WDJB-MJHT", "verification_uri": "https://localhost/device",
                 "expires_in": 600, "interval": client["interval"]}


def admin(path, form):
    name = form.get("client_id", "")
    if path == "/admin/client":
        CLIENTS[name] = new_client(form)
        return 200, {"ok": True}
    client = CLIENTS.get(name)
    if client is None:
        return 404, {"error": "no such client"}
    if path == "/admin/approve":
        for device in client["devices"].values():
            device["approved"] = True
        return 200, {"approved": len(client["devices"])}
    if path == "/admin/revoke":
        client["refresh"] = set()
        return 200, {"ok": True}
    if path == "/admin/authorize":
        if form.get("code_challenge_method") != "S256":
            return 400, {"error": "S256 only"}
        code = "ac-" + secrets.token_urlsafe(16)
        client["codes"][code] = (form.get("code_challenge", ""), form.get("redirect_uri", ""))
        query = urllib.parse.urlencode({"code": code, "state": form.get("state", "")})
        return 200, {"location": form.get("redirect_uri", "") + "?" + query}
    if path == "/admin/stats":
        gaps = [round(b - a, 2) for a, b in zip(client["poll_times"], client["poll_times"][1:])]
        return 200, {"refreshes": client["refreshes"], "device_polls": client["device_polls"],
                     "refresh_token": client["current_refresh"], "open_devices": len(client["devices"]),
                     "last_access": client.get("last_access", ""),
                     "poll_gaps": gaps}
    return 404, {"error": "unknown admin path"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    plain = False

    def answer(self, status, document):
        body = json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode(), keep_blank_values=True))
        path = self.path.split("?")[0]
        delay = 0
        with LOCK:
            if self.plain:
                status, document = self.introspect(path, form)
            elif path == "/token":
                client = CLIENTS.get(form.get("client_id", ""))
                delay = client["delay"] if client else 0
                status, document = token_grant(form)
            elif path == "/device":
                status, document = device_start(form)
            elif path.startswith("/admin/"):
                status, document = admin(path, form)
            else:
                status, document = 404, {"error": "not found"}
        if delay:
            time.sleep(delay)
        self.answer(status, document)

    @staticmethod
    def introspect(path, form):
        if path != "/introspect":
            return 404, {"error": "not found"}
        token = form.get("token", "")
        for client in CLIENTS.values():
            expiry = client["access"].get(token)
            if expiry is not None and expiry > time.time():
                return 200, {"active": True, "username": client["user"]}
        return 200, {"active": False}

    def log_message(self, *_):
        pass


class PlainHandler(Handler):
    plain = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--pidfile")
    args = parser.parse_args()
    https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    https.socket = context.wrap_socket(https.socket, server_side=True)
    https.daemon_threads = True
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
    plain.daemon_threads = True
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    if args.pidfile:
        with open(args.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    with open(args.port_file + ".new", "w") as f:
        f.write("%d %d\n" % (https.server_address[1], plain.server_address[1]))
    os.rename(args.port_file + ".new", args.port_file)
    https.serve_forever()


if __name__ == "__main__":
    main()
