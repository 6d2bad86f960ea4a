#!/usr/bin/env bash
# The daemon in the console: start-up, reload, trigger, stop on SIGINT.
source "$(dirname "$0")/lib.sh"

start_daemon
grep -qx "Debugging Korvex: Exchg-POP3 connector." "$WORK/console.txt" || fail "no debugging line"
for d in badmail pickup toolarge archive; do [ -d "$KORVEX_HOME/$d" ] || fail "folder $d missing"; done
[ "$(cat "$KORVEX_HOME/KorvexSrv.pid")" = "$DAEMON_PID" ] || fail "pid file"
ctl status | grep -q "is running, PID $DAEMON_PID" || fail "status does not see the daemon"

# one instance per program folder: a second run names the holder and refuses
rc=0; "$BUILD/KorvexSrv" -once 2>"$WORK/second.txt" || rc=$?
[ "$rc" = 1 ] || fail "second -once exit code $rc"
grep -q "already running in .*(PID $DAEMON_PID)" "$WORK/second.txt" || fail "second run: $(cat "$WORK/second.txt")"
[ "$(cat "$KORVEX_HOME/KorvexSrv.pid")" = "$DAEMON_PID" ] || fail "second run touched the pid file"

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
# -once runs one cycle and ends; with no mailbox configured its download
# phase fails, and the exit status says so
rc=0; "$BUILD/KorvexSrv" -once || rc=$?
[ "$rc" = 1 ] || fail "-once without mailboxes exit code $rc"
[ "$(grep -c 'Mail Zyklus beendet' "$KORVEX_HOME/KorvexSrv.log")" = 2 ] || fail "-once ran no cycle"
[ "$(ctl get General Cycle_Counter)" = 0 ] || fail "cycle counter not kept: $(ctl get General Cycle_Counter)"
"$BUILD/KorvexSrv" -once || true
[ "$(ctl get General Cycle_Counter)" = 1 ] || fail "cycle counter did not go on"

# a PID file left by a crash, naming a PID now used by another program:
# trigger must not signal it, status must not call it running
sleep 30 >/dev/null 2>&1 &
FOREIGN=$!
echo "$FOREIGN" >"$KORVEX_HOME/KorvexSrv.pid"
echo "$FOREIGN" >"$KORVEX_HOME/KorvexSrv.lock"
rc=0; ctl trigger 2>/dev/null || rc=$?
[ "$rc" = 1 ] || fail "trigger of a foreign PID: exit code $rc"
kill -0 "$FOREIGN" || fail "the foreign process was signalled"
ctl status | grep -q "is not running" || fail "status calls a foreign PID running"
# even a foreign process that holds the lock is no daemon
flock "$KORVEX_HOME/KorvexSrv.lock" sleep 30 >/dev/null 2>&1 &
LOCKER=$!
wait_for 2 sh -c "! flock -n '$KORVEX_HOME/KorvexSrv.lock' true" || fail "flock helper did not lock"
rc=0; ctl trigger 2>/dev/null || rc=$?
[ "$rc" = 1 ] || fail "trigger of a foreign lock holder: exit code $rc"
# the lock holder's child holds the lock: end it too, not only flock
pkill -P "$LOCKER" 2>/dev/null || true
kill "$LOCKER" "$FOREIGN" 2>/dev/null || true
echo "daemon_console: ok"
