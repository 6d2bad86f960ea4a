#!/usr/bin/env bash
# The daemon in the console: start-up, reload, trigger, stop on SIGINT.
source "$(dirname "$0")/lib.sh"

start_daemon
grep -qx "Debugging Korvex: Exchg-POP3 connector." "$WORK/console.txt" || fail "no debugging line"
for d in badmail pickup toolarge archive; do [ -d "$KORVEX_HOME/$d" ] || fail "folder $d missing"; done
[ "$(cat "$KORVEX_HOME/KorvexSrv.pid")" = "$DAEMON_PID" ] || fail "pid file"
ctl status | grep -q "is running, PID $DAEMON_PID" || fail "status does not see the daemon"

# a reload request is picked up within two seconds and cleared
ctl reload
wait_for 2 log_has "Geänderte Konfiguration wird geladen." || fail "reload not seen"
wait_for 2 test "$(ctl get General Updated)" = 0 || fail "Updated not cleared"

# korvexctl trigger (SIGUSR1) runs one cycle
ctl trigger >/dev/null
wait_for 3 log_has "Mail Zyklus beendet" || fail "trigger ran no cycle"
[ "$(grep -c 'Mail Zyklus startet' "$KORVEX_HOME/KorvexSrv.log")" = 1 ] || fail "more than one cycle"

# SIGINT stops it within about a second with exit code 0
start=$(date +%s%N)
kill -INT "$DAEMON_PID"
wait "$DAEMON_PID" || fail "exit code $?"
DAEMON_PID=
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$elapsed_ms" -lt 1500 ] || fail "stop took ${elapsed_ms} ms"
grep -qx "Stopping Korvex: Exchg-POP3 connector." "$WORK/console.txt" || fail "no stopping line"
[ ! -e "$KORVEX_HOME/KorvexSrv.pid" ] || fail "pid file left behind"
ctl status | grep -q "is not running" || fail "status after stop"
# the time stamp is the locale's %c form
grep -E '^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}: Starte Korvex$' "$KORVEX_HOME/KorvexSrv.log" >/dev/null ||
  fail "log line form: $(head -1 "$KORVEX_HOME/KorvexSrv.log")"

# without a service manager and without a switch it explains itself and exits 0
env -u INVOCATION_ID -u NOTIFY_SOCKET "$BUILD/KorvexSrv" | grep -q -- "-debug" || fail "service mode hint"
# -once runs one cycle and ends
"$BUILD/KorvexSrv" -once
[ "$(grep -c 'Mail Zyklus beendet' "$KORVEX_HOME/KorvexSrv.log")" = 2 ] || fail "-once ran no cycle"
echo "daemon_console: ok"
