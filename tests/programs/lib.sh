# Shared helpers for the program tests: sourced, not run.
set -euo pipefail
BUILD=${1:?usage: $0 BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
WORK=$(mktemp -d /tmp/korvex-program-XXXXXX)
DAEMON_PID=
cleanup() {
  [ -n "$DAEMON_PID" ] && kill -KILL "$DAEMON_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export KORVEX_HOME=$WORK/home
export KORVEX_REGISTRY=$KORVEX_HOME/registry.db
export KORVEX_UNIT_DIR=$WORK/units
mkdir -p "$KORVEX_HOME" "$KORVEX_UNIT_DIR"
ctl() { "$BUILD/korvexctl" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# wait_for SECONDS COMMAND...: retries every 0.1 s
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
log_has() { grep -qF -- "$1" "$KORVEX_HOME/KorvexSrv.log" 2>/dev/null; }
start_count() { grep -c "Starte Korvex" "$KORVEX_HOME/KorvexSrv.log" 2>/dev/null || true; }
starts_are() { [ "$(start_count)" = "$1" ]; }
# waits for this run's own start line: an earlier run's may be in the log
start_daemon() {
  local before
  before=$(start_count)
  "$BUILD/KorvexSrv" -debug >"$WORK/console.txt" 2>&1 &
  DAEMON_PID=$!
  wait_for 10 starts_are $((${before:-0} + 1)) || fail "daemon did not start: $(cat "$WORK/console.txt")"
}
