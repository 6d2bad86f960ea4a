#!/usr/bin/env bash
# An OAuth mailbox as an admin sets it up: korvexctl account add --oauth,
# korvexctl account oauth-login by device flow (the test plays the user and
# approves at the test OAuth server), then KorvexSrv -once fetches the mail
# from the test Dovecot over POP3S with a token it renewed itself and delivers
# it to a private SMTP sink. No token shows in show, show --raw, export or the log.
# Needs the test servers (KORVEX_TEST_ENV); without them it passes as skipped
# unless KORVEX_REQUIRE_SERVERS=1.
source "$(dirname "$0")/lib.sh"
PY=/usr/bin/python3
use_oauth_servers
client="program-$$"

# The test mailbox is shared with the C++ download tests: take turns.
exec 9>/tmp/korvex-download-test-dave.lock
flock 9
"$PY" "$MAILBOX_PY" clear --root "$MAIL_ROOT" --user dave >/dev/null
"$PY" "$MAILBOX_PY" fill --root "$MAIL_ROOT" --user dave --count 2 --subject-prefix "oauth-$client" >/dev/null

"$PY" "$SMTP_SINK_PY" --host 127.0.0.1 --port 0 --port-file "$WORK/sink.port" --store "$WORK/sink" \
  >"$WORK/sink.log" 2>&1 &
SINK_PID=$!
trap 'kill "$SINK_PID" 2>/dev/null || true; cleanup' EXIT
wait_for 10 test -s "$WORK/sink.port" || fail "sink did not start: $(cat "$WORK/sink.log")"

ctl set SMTP Server 127.0.0.1
ctl set SMTP Port "$(cat "$WORK/sink.port")"
ctl set SMTP Postmaster postmaster@corp.example
ctl set Advanced CA_File "$KORVEX_TEST_CA"
ctl domain add corp.example >/dev/null
oauth /admin/client ok client_id="$client" user=dave interval=1 pending=1 >/dev/null

ctl account add --oauth custom --token-url "$OAUTH_URL/token" --device-url "$OAUTH_URL/device" \
  --scope "mail offline_access" --client-id "$client" --server localhost --port "$DOVECOT_POP3S_PORT" --ssl \
  --user dave --forward-all-to desk@corp.example </dev/null >"$WORK/add.txt" \
  || fail "account add: $(cat "$WORK/add.txt")"
grep -q "korvexctl account oauth-login 1" "$WORK/add.txt" || fail "add does not say how to sign in: $(cat "$WORK/add.txt")"

device_login "$client" "$WORK/login.txt" account oauth-login 1
grep -q "enter the code WDJB-MJHT" "$WORK/login.txt" || fail "not the server's code: $(cat "$WORK/login.txt")"
grep -q "account 1 signed in" "$WORK/login.txt" || fail "login did not finish: $(cat "$WORK/login.txt")"
[ "$(oauth /admin/stats device_polls client_id="$client")" -ge 2 ] || fail "pending was not polled again"

refresh=$(oauth /admin/stats refresh_token client_id="$client")
[ -n "$refresh" ] || fail "the server issued no refresh token"
{ ctl show; ctl show --raw; ctl export; ctl account list; } >"$WORK/shown.txt"
grep -qF -- "$refresh" "$WORK/shown.txt" && fail "the refresh token is shown in clear"
grep -q "OAuth_Refresh_Token = \*\*\*\*\*\*\*\*" "$WORK/shown.txt" || fail "show lacks the masked token"

"$BUILD/KorvexSrv" -once >"$WORK/once.txt" 2>&1 || fail "-once failed: $(tail -20 "$KORVEX_HOME/KorvexSrv.log")"
delivered=$(grep -l "desk@corp.example" "$WORK/sink"/*.json 2>/dev/null | wc -l)
[ "$delivered" = 2 ] || fail "delivered $delivered of 2: $(tail -30 "$KORVEX_HOME/KorvexSrv.log")"
[ "$(oauth /admin/stats refreshes client_id="$client")" = 1 ] || fail "the access token was not renewed once"
log_has "> AUTH OAUTHBEARER ********" || fail "the log lacks the masked AUTH line"
grep -qF -- "$refresh" "$KORVEX_HOME/KorvexSrv.log" && fail "the refresh token is in the log"
access=$(oauth /admin/stats last_access client_id="$client")
[ -n "$access" ] || fail "the server issued no access token"
grep -qF -- "$access" "$KORVEX_HOME/KorvexSrv.log" && fail "the access token is in the log"
# The provider revokes the grant: one run logs it once and sets the account
# aside; the next run does not even ask.
oauth /admin/revoke ok client_id="$client" >/dev/null
"$PY" "$MAILBOX_PY" fill --root "$MAIL_ROOT" --user dave --count 1 --subject-prefix "late-$client" >/dev/null
"$BUILD/KorvexSrv" -once >>"$WORK/once.txt" 2>&1 && fail "-once succeeded with a revoked grant"
"$BUILD/KorvexSrv" -once >>"$WORK/once.txt" 2>&1 && fail "-once succeeded with a revoked grant"
[ "$(oauth /admin/stats refreshes client_id="$client")" = 2 ] || fail "a refused grant was asked again"
refused=$(grep -c "abgelehnt (invalid_grant).*korvexctl account oauth-login 1" "$KORVEX_HOME/KorvexSrv.log" || true)
[ "$refused" = 1 ] || fail "refusal logged $refused times"
echo "oauth mailbox: ok"
