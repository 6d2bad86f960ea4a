#!/usr/bin/env bash
# A running -debug daemon killed by SIGSEGV and SIGABRT leaves a crash report,
# ends with the signal, and the next start says that a report exists.
source "$(dirname "$0")/lib.sh"
REPORT=$KORVEX_HOME/KorvexSrv.exp.log

crash_with() {
  start_daemon
  # in the outer loop, so the stack shows it
  wait_for 10 grep -qx Bereit "$KORVEX_HOME/KorvexSrv.status" || fail "daemon not ready"
  kill "-$1" "$DAEMON_PID"
  local rc=0
  wait "$DAEMON_PID" || rc=$?
  DAEMON_PID=
  [ "$rc" = "$2" ] || fail "SIG$1: exit status $rc, want $2"
}

crash_with SEGV 139
[ -s "$REPORT" ] || fail "no report"
grep -q "^######## EXCEPTION: SIGSEGV (11): ACCESS VIOLATION (sent by PID" "$REPORT" || fail "report head: $(head -1 "$REPORT")"
grep -q "_ZN6korvex13CKorvexSrvApp9OuterLoopEv" "$REPORT" || fail "no function names in the stack"
grep -q "^Modules:" "$REPORT" || fail "no module list"
grep -q "/KorvexSrv$" "$REPORT" || fail "the program is not among the modules"
grep -q "libc.so" "$REPORT" || fail "libc is not among the modules"

crash_with ABRT 134
grep -q "Absturzbericht vorhanden: $REPORT" "$KORVEX_HOME/KorvexSrv.log" || fail "the next start did not announce the report"
[ "$(grep -c '^######## EXCEPTION' "$REPORT")" = 2 ] || fail "second report not appended"
grep -q "^######## EXCEPTION: SIGABRT (6): ABORT" "$REPORT" || fail "no SIGABRT report"

# announced once per crash
start_daemon
kill -TERM "$DAEMON_PID"; wait "$DAEMON_PID"; DAEMON_PID=
[ "$(grep -c 'Absturzbericht vorhanden' "$KORVEX_HOME/KorvexSrv.log")" = 2 ] || fail "a report announced twice"
# the start that announced a report made its names readable
grep -q "(korvex::CKorvexSrvApp::OuterLoop()+0x" "$REPORT" || fail "stack names not demangled"
if grep -q "(_ZN6korvex" "$REPORT"; then fail "a mangled name is left"; fi
echo "crash_report: ok"
