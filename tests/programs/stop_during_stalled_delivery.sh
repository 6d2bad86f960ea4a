#!/usr/bin/env bash
# SIGTERM while the daemon waits on a local server that accepted the
# connection and never answers (time-out 600 s): the daemon ends within
# seconds, and the queued message is still there and delivered by the next run.
source "$(dirname "$0")/lib.sh"
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
PY=/usr/bin/python3
STALLER_PID=
SINK_PID=
stop_helpers() {
  [ -n "$STALLER_PID" ] && kill "$STALLER_PID" 2>/dev/null || true
  [ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null || true
  cleanup
}
trap stop_helpers EXIT

# accepts connections, holds them open and never says a word
"$PY" -c '
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
held = []
while True:
    held.append(s.accept()[0])
    with open(sys.argv[2], "a") as f:
        f.write("accepted\n")
' "$WORK/staller.port" "$WORK/staller.log" &
STALLER_PID=$!
wait_for 10 test -s "$WORK/staller.port" || fail "staller did not start"

ctl set SMTP Server 127.0.0.1
ctl set SMTP Port "$(cat "$WORK/staller.port")"
ctl set SMTP Timeout 600
ctl set SMTP Postmaster postmaster@corp.example
ctl set Spam Enable_Antispam 0
ctl domain add corp.example >/dev/null
mkdir -p "$KORVEX_HOME/pickup"
# written elsewhere and renamed in, as pickup expects of a finished file
printf 'From: a@sender.example\r\nX-Envelope-To: anna@corp.example\r\nSubject: stalled\r\nMessage-ID: <stalled@sender.example>\r\n\r\nHello.\r\n' \
  >"$WORK/one.eml"
touch -m -d '1 minute ago' "$WORK/one.eml"
mv "$WORK/one.eml" "$KORVEX_HOME/pickup/one.eml"

start_daemon
ctl trigger >/dev/null
wait_for 20 grep -qs accepted "$WORK/staller.log" || fail "the daemon never connected to the local server"
sleep 1  # now in the wait for the greeting

start=$(date +%s)
kill -TERM "$DAEMON_PID"
for ((i = 0; i < 150; i++)); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$DAEMON_PID" 2>/dev/null && fail "still running 15 s after SIGTERM"
wait "$DAEMON_PID" || fail "exit code $?"
DAEMON_PID=
echo "stopped after $(( $(date +%s) - start )) s"
log_has "Mail Zyklus beendet" || fail "the cycle did not end: $(tail -5 "$KORVEX_HOME/KorvexSrv.log")"
[ "$(ls "$KORVEX_HOME"/*.msg 2>/dev/null | wc -l)" = 1 ] || fail "the queued message file is gone"

# the next run delivers it to a local server that answers
"$PY" "$SOURCE/tests/support/smtp_sink.py" --host 127.0.0.1 --port 0 --store "$WORK/sink" \
  --port-file "$WORK/sink.port" >"$WORK/sink.log" 2>&1 &
SINK_PID=$!
wait_for 15 test -s "$WORK/sink.port" || fail "sink did not start: $(cat "$WORK/sink.log")"
ctl set SMTP Port "$(cat "$WORK/sink.port")"
ctl set SMTP Timeout 20
# exit status 1: no mailbox is configured, so the download phase fails
rc=0; "$BUILD/KorvexSrv" -once || rc=$?
[ "$rc" = 1 ] || fail "-once exit code $rc"
[ "$(ls "$WORK/sink"/*.json 2>/dev/null | wc -l)" = 1 ] || fail "the message did not reach the local server"
grep -q '"rcpt_tos": \["anna@corp.example"\]' "$WORK/sink"/*.json || fail "wrong recipients: $(cat "$WORK/sink"/*.json)"
[ "$(ls "$KORVEX_HOME"/*.msg 2>/dev/null | wc -l)" = 0 ] || fail "message file left after delivery"
echo "stop_during_stalled_delivery: ok"
