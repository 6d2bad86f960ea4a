#!/usr/bin/python3
"""SMTP sink: the stand-in local mail server of the integration tests.

  smtp_sink.py --host 127.0.0.1 --port P --store DIR [--pidfile F] [--port-file F]
               [--refuse-mail REGEX=REPLY]... [--refuse-rcpt REGEX=REPLY]...
               [--refuse-data REGEX=REPLY]... [--max-size N] [--max-line-length N]
               [--rules-file F] [--tls-cert PEM --tls-key PEM [--implicit-tls]]
               [--auth USER:PASSWORD] [--oauth-introspect URL]

--port 0 binds a free port; --port-file then receives the bound port number
(written atomically after the socket listens, so its presence means "ready").

Reply scripting: each rule is REGEX=REPLY, split at the first "=" that is
followed by a three-digit reply code. REGEX is a Python regular expression
searched (re.search, case-insensitive) in
  --refuse-mail  the MAIL FROM address,
  --refuse-rcpt  each RCPT TO address (a refused recipient is not added),
  --refuse-data  the message bytes (decoded as latin-1), answered at the end of DATA.
The first matching rule wins; REPLY is sent as given ("550 5.1.1 User unknown").
--rules-file F holds more rules, one a line as "mail REGEX=REPLY", "rcpt
REGEX=REPLY" or "data REGEX=REPLY"; it is read again for every command, so a
test can change the server's mind between two delivery cycles. Its rules come
before the ones of the command line; a missing file holds none.
--max-size N advertises SIZE N and answers "552 Error: Too much mail data" to
larger messages. Lines are accepted up to --max-line-length bytes with CRLF
(default 1,000,000: the local servers the connector meets accept long lines;
give 1001 for the RFC 5321 limit).

--tls-cert/--tls-key offer STARTTLS with that certificate (--implicit-tls:
TLS from the first byte instead, as on port 465). --auth USER:PASSWORD
offers AUTH (only over TLS, as aiosmtpd insists) and requires it for MAIL.
--oauth-introspect URL offers AUTH XOAUTH2 and OAUTHBEARER instead (only over
TLS, required for MAIL): the bearer token counts when URL (RFC 7662 token
introspection, plain HTTP) calls it active for the user the response names.
A refused token gets the error challenge {"status":"invalid_token"} and,
after the client's answer, "535 5.7.8".

Each accepted message becomes DIR/<seq>.json, seq counting from 1 and written
as six digits (000001.json) so that names sort in arrival order:
  {"seq": 1, "mail_from": "...", "rcpt_tos": ["..."], "mail_options": [...],
   "rcpt_options": [...], "peer": "127.0.0.1", "size": <bytes>,
   "tls": <bool>, "auth_user": "<login>" or null,
   "data_encoding": "base64", "data": "<base64 of the message bytes>"}
"data" holds the exact bytes after dot-unstuffing, CRLF line ends included,
without the final ".". "mail_from" is "" for the null sender (MAIL FROM:<>).
The file is written to DIR/.<seq>.json.tmp and renamed, so a reader sees
complete files only (no fsync: a crashed sink is a failed test).
"""
import argparse
import asyncio
import base64
import json
import os
import re
import signal
import sys
import urllib.parse
import urllib.request

import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Rule:
    def __init__(self, rule_text):
        m = re.match(r"^(.*?)=([2-5]\d\d(?:[ -].*)?)$", rule_text, re.S)
        if not m:
            raise argparse.ArgumentTypeError(
                "rule must be REGEX=REPLY with a 3-digit reply code: %r" % rule_text)
        self.pattern = re.compile(m.group(1), re.I | re.S)
        self.reply = m.group(2)

    def __repr__(self):
        return "%s=%s" % (self.pattern.pattern, self.reply)


def first_match(rules, text):
    for r in rules:
        if r.pattern.search(text):
            return r.reply
    return None


def file_rules(path, kind):
    if not path:
        return []
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    rules = []
    for line in lines:
        head, _, rest = line.partition(" ")
        if head == kind and rest:
            rules.append(Rule(rest))
    return rules


class SinkHandler:
    def __init__(self, args):
        self.args = args
        self.store = args.store
        os.makedirs(self.store, exist_ok=True)
        self.seq = self._last_seq()

    def _last_seq(self):
        seqs = [int(n[:-5]) for n in os.listdir(self.store)
                if n.endswith(".json") and n[:-5].isdigit()]
        return max(seqs, default=0)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # aiosmtpd reads pipelined commands in order but does not say so
        session.host_name = hostname
        if self.args.pipelining:
            responses.insert(-1, "250-PIPELINING")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        reply = first_match(file_rules(self.args.rules_file, "mail") + self.args.refuse_mail, address)
        if reply:
            return reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 2.1.0 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = first_match(file_rules(self.args.rules_file, "rcpt") + self.args.refuse_rcpt, address)
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content
        data_rules = file_rules(self.args.rules_file, "data") + self.args.refuse_data
        if data_rules:
            reply = first_match(data_rules, data.decode("latin-1"))
            if reply:
                return reply
        self.seq += 1
        record = {
            "seq": self.seq,
            # aiosmtpd keeps the null reverse-path as "<>" (it needs a true
            # value to allow RCPT); store it as ""
            "mail_from": "" if envelope.mail_from == "<>" else envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "mail_options": list(envelope.mail_options),
            "rcpt_options": list(envelope.rcpt_options),
            "peer": session.peer[0] if session.peer else None,
            "tls": session.ssl is not None or self.args.implicit_tls,
            "auth_user": session.auth_data.login.decode() if session.authenticated and session.auth_data else None,
            "size": len(data),
            "data_encoding": "base64",
            "data": base64.b64encode(data).decode("ascii"),
        }
        name = "%06d.json" % self.seq
        tmp = os.path.join(self.store, ".%s.tmp" % name)
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.replace(tmp, os.path.join(self.store, name))
        return "250 2.6.0 Queued as %06d" % self.seq


def bearer_fields(mechanism, response):
    """(user, token) of an XOAUTH2 or OAUTHBEARER initial response."""
    text = base64.b64decode(response).decode("utf-8", "replace")
    user, token = "", ""
    parts = text.split("\x01")
    if mechanism == "OAUTHBEARER":
        gs2 = parts[0].split(",")
        user = next((p[2:] for p in gs2 if p.startswith("a=")), "").replace("=2C", ",").replace("=3D", "=")
        parts = parts[1:]
    for part in parts:
        if part.startswith("user="):
            user = part[5:]
        elif part.startswith("auth=Bearer "):
            token = part[len("auth=Bearer "):]
    return user, token


class OAuthSinkHandler(SinkHandler):
    """The sink with SMTP AUTH by bearer token (aiosmtpd finds auth_* methods)."""

    def introspect(self, token):
        form = urllib.parse.urlencode({"token": token}).encode()
        with urllib.request.urlopen(self.args.oauth_introspect, form, timeout=10) as answer:
            return json.load(answer)

    async def bearer(self, server, args, mechanism):
        if len(args) > 1:
            response = args[1]
        else:
            answer = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(answer, bytes):
                return AuthResult(success=False, handled=True)
            response = answer.decode()
        user, token = bearer_fields(mechanism, response)
        state = await asyncio.get_running_loop().run_in_executor(None, self.introspect, token)
        if state.get("active") and state.get("username") == user:
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        answer = await server.challenge_auth(json.dumps({"status": "invalid_token"}).encode(), encode_to_b64=True)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=True)  # aborted; answered by aiosmtpd
        return AuthResult(success=False, message="535 5.7.8 bearer token refused")

    async def auth_XOAUTH2(self, server, args):
        return await self.bearer(server, args, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await self.bearer(server, args, "OAUTHBEARER")


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--store", required=True)
    p.add_argument("--pidfile")
    p.add_argument("--port-file")
    p.add_argument("--refuse-mail", type=Rule, action="append", default=[])
    p.add_argument("--refuse-rcpt", type=Rule, action="append", default=[])
    p.add_argument("--refuse-data", type=Rule, action="append", default=[])
    p.add_argument("--rules-file")
    p.add_argument("--max-size", type=int, default=0, help="0: no limit")
    p.add_argument("--max-line-length", type=int, default=1000000)
    p.add_argument("--hostname", default="sink.korvex.test")
    p.add_argument("--pipelining", action="store_true", help="list PIPELINING in the EHLO reply")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--implicit-tls", action="store_true")
    p.add_argument("--auth", help="USER:PASSWORD")
    p.add_argument("--oauth-introspect", help="token introspection URL: AUTH XOAUTH2/OAUTHBEARER")
    return p.parse_args(argv)


async def serve(args):
    loop = asyncio.get_running_loop()
    handler = OAuthSinkHandler(args) if args.oauth_introspect else SinkHandler(args)
    # aiosmtpd sizes its line buffer from this class attribute
    smtp_class = type("SinkSMTP", (SMTP,), {"line_length_limit": args.max_line_length})
    context = None
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    extra = {}
    if context is not None and not args.implicit_tls:
        extra["tls_context"] = context
    if args.auth:
        user, _, password = args.auth.partition(":")

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
                  and auth_data.password.decode() == password)
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        # aiosmtpd only knows TLS it started itself (STARTTLS); a connection
        # that is TLS from its first byte is encrypted all the same
        extra.update(authenticator=authenticator, auth_required=True,
                     auth_require_tls=not args.implicit_tls)

    if args.oauth_introspect:
        # Only the bearer mechanisms; a password is never accepted here.
        extra.update(authenticator=lambda *_: AuthResult(success=False), auth_required=True,
                     auth_require_tls=not args.implicit_tls, auth_exclude_mechanism=["LOGIN", "PLAIN"])

    def factory():
        return smtp_class(handler, data_size_limit=args.max_size or None,
                          decode_data=False, enable_SMTPUTF8=True,
                          hostname=args.hostname, ident="korvex test sink", **extra)

    server = await loop.create_server(factory, host=args.host, port=args.port,
                                      ssl=context if args.implicit_tls else None)
    port = server.sockets[0].getsockname()[1]
    if args.pidfile:
        write_atomic(args.pidfile, "%d\n" % os.getpid())
    if args.port_file:
        write_atomic(args.port_file, "%d\n" % port)
    print("smtp sink listening on %s:%d, storing in %s" % (args.host, port, args.store),
          flush=True)
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    await stop
    server.close()
    await server.wait_closed()


def main(argv):
    args = parse_args(argv)
    try:
        asyncio.run(serve(args))
    finally:
        if args.pidfile:
            try:
                os.unlink(args.pidfile)
            except OSError:
                pass


if __name__ == "__main__":
    main(sys.argv[1:])
