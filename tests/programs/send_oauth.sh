#!/usr/bin/env bash
# The forwarding signed in with OAuth 2.0 as an admin sets it up: korvexctl
# send oauth, send oauth-login by device flow (the test plays the user at the
# test OAuth server), then a message handed to the relay port reaches a
# provider (the aiosmtpd sink) that accepts only a bearer token it checks at
# the OAuth server's introspection, over STARTTLS. The token endpoint answers
# slowly and rotates the refresh token: after a restart the daemon signs in
# with the rotated one it stored. No token in show, export or the log;
# korvexctl set refuses the token.
# Needs the test servers (KORVEX_TEST_ENV); without them it passes as skipped
# unless KORVEX_REQUIRE_SERVERS=1.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
use_oauth_servers
command -v swaks >/dev/null || fail "swaks is not installed (scripts/install-deps.sh)"
client="send-$$"
CA_DIR=$(dirname "$KORVEX_TEST_CA")

SINK_PID=
trap '[ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null; cleanup' EXIT
mkdir -p "$WORK/sink"
"$PY" "$SMTP_SINK_PY" --host 127.0.0.1 --port 0 --port-file "$WORK/sink.port" --store "$WORK/sink" \
  --tls-cert "$CA_DIR/server.pem" --tls-key "$CA_DIR/server.key" \
  --oauth-introspect "http://127.0.0.1:$OAUTH_INTROSPECT_PORT/introspect" >"$WORK/sink.log" 2>&1 &
SINK_PID=$!
wait_for 10 test -s "$WORK/sink.port" || fail "sink did not start: $(cat "$WORK/sink.log")"
relay_port=$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

ctl set Advanced CA_File "$KORVEX_TEST_CA" >/dev/null
oauth /admin/client ok client_id="$client" user=dave interval=1 pending=1 rotate=1 delay=2 >/dev/null
ctl send oauth custom --token-url "$OAUTH_URL/token" --device-url "$OAUTH_URL/device" --scope "mail offline_access" \
  --client-id "$client" --server localhost --port "$(cat "$WORK/sink.port")" --user dave </dev/null >"$WORK/add.txt" \
  || fail "send oauth: $(cat "$WORK/add.txt")"
grep -q "korvexctl send oauth-login" "$WORK/add.txt" || fail "send oauth does not say how to sign in: $(cat "$WORK/add.txt")"
ctl set Send Out_SMTP_OAuth_Refresh_Token abc >/dev/null 2>&1 && fail "set took a refresh token on the command line"

device_login "$client" "$WORK/login.txt" send oauth-login
grep -q "forwarding signed in" "$WORK/login.txt" || fail "login did not finish: $(cat "$WORK/login.txt")"
refresh=$(oauth /admin/stats refresh_token client_id="$client")
[ -n "$refresh" ] || fail "the server issued no refresh token"
{ ctl show; ctl show --raw; ctl export; } >"$WORK/shown.txt"
grep -qF -- "$refresh" "$WORK/shown.txt" && fail "the refresh token is shown in clear"
grep -q "Out_SMTP_OAuth_Refresh_Token = \*\*\*\*\*\*\*\*" "$WORK/shown.txt" || fail "show lacks the masked token"
grep -q "Out_SMTP_Auth_Method = 1" "$WORK/shown.txt" || fail "Auth_Method is not 1"

ctl set Send Out_SMTP_enable 1 >/dev/null
ctl set Send Out_SMTP_wait_until_POP 0 >/dev/null
ctl set Send In_SMTP_Port "$relay_port" >/dev/null
start_daemon
wait_for 5 log_has "SMTP relay listens on 127.0.0.1 port $relay_port" || fail "relay not listening: $(tail -5 "$KORVEX_HOME/KorvexSrv.log")"
swaks --server 127.0.0.1 --port "$relay_port" --helo client.corp.example --from anna@corp.example \
  --to ext.one@example.org --header "Subject: by token" --body "hello provider" >"$WORK/swaks.txt" 2>&1 \
  || fail "swaks: $(cat "$WORK/swaks.txt")"
wait_for 10 test -e "$WORK/sink/000001.json" || fail "not forwarded: $(tail -20 "$KORVEX_HOME/KorvexSrv.log")"
"$PY" - "$WORK/sink/000001.json" <<'PYEOF' || fail "the provider's record"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["tls"] is True and r["auth_user"] == "dave", (r["tls"], r["auth_user"])
assert r["rcpt_tos"] == ["ext.one@example.org"], r["rcpt_tos"]
PYEOF
log_has "> AUTH OAUTHBEARER ********" || fail "the log lacks the masked AUTH line"
[ "$(oauth /admin/stats refreshes client_id="$client")" = 1 ] || fail "the access token was not renewed once"
access=$(oauth /admin/stats last_access client_id="$client")
[ -n "$access" ] || fail "the server issued no access token"
grep -qF -e "$access" -e "$refresh" "$KORVEX_HOME/KorvexSrv.log" && fail "a token is in the log"

# A restart forgets the access token: the next message needs a refresh with
# the rotated refresh token, which only works if it was stored.
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID" || fail "exit code $?"
DAEMON_PID=
rotated=$(oauth /admin/stats refresh_token client_id="$client")
[ "$rotated" != "$refresh" ] || fail "the server did not rotate the refresh token"
start_daemon
wait_for 5 log_has "SMTP relay listens on 127.0.0.1 port $relay_port" || fail "relay not listening after the restart"
swaks --server 127.0.0.1 --port "$relay_port" --helo client.corp.example --from anna@corp.example \
  --to ext.two@example.org --header "Subject: after restart" --body "hello again" >"$WORK/swaks2.txt" 2>&1 \
  || fail "swaks: $(cat "$WORK/swaks2.txt")"
wait_for 10 test -e "$WORK/sink/000002.json" || fail "not forwarded after the restart: $(tail -20 "$KORVEX_HOME/KorvexSrv.log")"
[ "$(oauth /admin/stats refreshes client_id="$client")" = 2 ] || fail "not renewed once after the restart"
grep -qF -e "$rotated" "$KORVEX_HOME/KorvexSrv.log" && fail "the rotated refresh token is in the log"
echo "send oauth: ok"

kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID" || fail "exit code $?"
DAEMON_PID=
