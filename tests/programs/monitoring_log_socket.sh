#!/usr/bin/env bash
# The log socket of a running -debug daemon: followers, a client that never
# reads, SIGUSR2, korvexctl log -f and korvexctl watch.
source "$(dirname "$0")/lib.sh"
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
VIEWER_PORT=$(free_port)
ctl set Advanced Viewer_Port "$VIEWER_PORT"
SOCKET=$KORVEX_HOME/KorvexSrv.sock

start_daemon
[ -S "$SOCKET" ] || fail "no log socket"
[ "$(stat -c %a "$SOCKET")" = 660 ] || fail "socket mode $(stat -c %a "$SOCKET")"
/usr/bin/python3 "$(dirname "$0")/log_socket_client.py" "$SOCKET" "$VIEWER_PORT" "$KORVEX_HOME/KorvexSrv.log" \
  "$DAEMON_PID" || fail "log socket clients"
[ "$(grep -c 'Log-Client getrennt' "$KORVEX_HOME/KorvexSrv.log")" = 1 ] || fail "not exactly one drop line"

# korvexctl log: the file's tail; -f follows the daemon until it stops
ctl log -n 3 | tail -1 | grep -q "Viewer 127.0.0.1: last line" || fail "korvexctl log: $(ctl log -n 3)"
[ "$(ctl log -n 3 | wc -l)" = 3 ] || fail "korvexctl log -n 3"
ctl log -f -n 2 >"$WORK/follow.txt" 2>"$WORK/follow.err" &
FOLLOWER=$!
wait_for 3 test -s "$WORK/follow.txt" || fail "log -f printed no backlog"
[ "$(wc -l <"$WORK/follow.txt")" = 2 ] || fail "log -f -n 2 printed $(wc -l <"$WORK/follow.txt") lines"
ctl trigger >/dev/null
wait_for 5 grep -q "Mail Zyklus beendet" "$WORK/follow.txt" || fail "log -f did not follow the cycle"

# korvexctl watch: the status and the lines; "v" asks for a delivery-only cycle
cycles=$(grep -c "Mail Zyklus startet" "$KORVEX_HOME/KorvexSrv.log")
{ sleep 1; printf v; sleep 2; printf q; } | ctl watch >"$WORK/watch.txt" || fail "watch exit code $?"
[ "$(grep -c "Mail Zyklus startet" "$KORVEX_HOME/KorvexSrv.log")" = $((cycles + 1)) ] || fail "watch v ran no cycle"
grep -q "Status: Bereit" "$WORK/watch.txt" || fail "watch shows no status"
grep -q "PID $DAEMON_PID" "$WORK/watch.txt" || fail "watch shows no PID"
grep -q "\[t\] cycle now" "$WORK/watch.txt" || fail "watch shows no keys"

kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID" || fail "daemon exit code $?"
DAEMON_PID=
wait "$FOLLOWER" || fail "log -f exit code $?"
grep -q "closed the log socket" "$WORK/follow.err" || fail "log -f did not notice the stop"
[ ! -e "$SOCKET" ] || fail "socket left behind"
echo "monitoring_log_socket: ok"
