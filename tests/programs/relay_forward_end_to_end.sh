#!/usr/bin/env bash
# Outgoing mail end to end: swaks hands a message to the daemon's relay port,
# the daemon forwards it within a second to a provider (the aiosmtpd sink)
# that demands STARTTLS and AUTH, with the exact envelope; the password is
# nowhere in the log.
source "$(dirname "$0")/lib.sh"
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
command -v swaks >/dev/null || fail "swaks is not installed (scripts/install-deps.sh)"

SINK_PID=
trap '[ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null; cleanup' EXIT

# The provider: a certificate for localhost that is its own trust anchor.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
mkdir -p "$WORK/sink"
/usr/bin/python3 "$SOURCE/tests/support/smtp_sink.py" --host 127.0.0.1 --port 0 --port-file "$WORK/sink.port" \
  --store "$WORK/sink" --tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem" --auth "corp-out:Zq7-wX9-pw" \
  >"$WORK/sink.log" 2>&1 &
SINK_PID=$!
wait_for 10 test -s "$WORK/sink.port" || fail "sink did not start: $(cat "$WORK/sink.log")"
relay_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

ctl set Send Out_SMTP_enable 1 >/dev/null
ctl set Send Out_SMTP_Server localhost >/dev/null
ctl set Send Out_SMTP_Port "$(cat "$WORK/sink.port")" >/dev/null
ctl set Send Out_SMTP_TLS 1 >/dev/null
ctl set Send Out_SMTP_needs_Auth 1 >/dev/null
ctl set Send Out_SMTP_Username corp-out >/dev/null
echo 'Zq7-wX9-pw' | ctl password Send Out_SMTP_Password >/dev/null
ctl set Send Out_SMTP_wait_until_POP 0 >/dev/null
ctl set Send In_SMTP_Port "$relay_port" >/dev/null
ctl set Advanced CA_File "$WORK/cert.pem" >/dev/null

start_daemon
wait_for 5 log_has "SMTP relay listens on 127.0.0.1 port $relay_port" || fail "relay not listening: $(tail -5 "$KORVEX_HOME/KorvexSrv.log")"

swaks --server 127.0.0.1 --port "$relay_port" --helo client.corp.example --from Anna.Smith@corp.example \
  --to ext.one@example.org,Ext.Two@example.net --header "Subject: end to end" --body "hello provider" \
  >"$WORK/swaks.txt" 2>&1 || fail "swaks: $(cat "$WORK/swaks.txt")"
accepted=$(date +%s%N)
grep -q "<- *250 OK" "$WORK/swaks.txt" || fail "relay did not accept: $(cat "$WORK/swaks.txt")"
wait_for 3 test -e "$WORK/sink/000001.json" || fail "not forwarded: $(tail -20 "$KORVEX_HOME/KorvexSrv.log")"
elapsed_ms=$(( ($(date +%s%N) - accepted) / 1000000 ))
[ "$elapsed_ms" -le 1000 ] || fail "forwarded after ${elapsed_ms} ms"

/usr/bin/python3 - "$WORK/sink/000001.json" <<'PY' || fail "envelope at the provider"
import base64, json, sys
r = json.load(open(sys.argv[1]))
assert r["mail_from"] == "Anna.Smith@corp.example", r["mail_from"]
assert r["rcpt_tos"] == ["ext.one@example.org", "Ext.Two@example.net"], r["rcpt_tos"]
assert r["tls"] is True and r["auth_user"] == "corp-out", (r["tls"], r["auth_user"])
data = base64.b64decode(r["data"])
assert b"Subject: end to end\r\n" in data and b"hello provider" in data, data
PY
[ "$(ls "$KORVEX_HOME/outgoing" | grep -c '\.msg$' || true)" = 0 ] || fail "message file left in outgoing/"
secret_b64=$(printf '\0corp-out\0Zq7-wX9-pw' | base64)
! grep -qF -e "Zq7-wX9-pw" -e "$secret_b64" "$KORVEX_HOME/KorvexSrv.log" || fail "password in the log"
log_has "Augehende Email empfangen von Anna.Smith@corp.example an ext.one@example.org" || fail "no arrival line"
! grep -qF "hello provider" "$KORVEX_HOME/KorvexSrv.log" || fail "message text in the log"
echo "forwarded ${elapsed_ms} ms after the relay's 250"

kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID" || fail "exit code $?"
DAEMON_PID=
