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

# For the OAuth tests: the test servers' environment with the OAuth test
# server; without one the test passes as skipped (fails with
# KORVEX_REQUIRE_SERVERS=1).
use_oauth_servers() {
  local env_file=${KORVEX_TEST_ENV:-/tmp/korvex-test-servers/env}
  if [ ! -s "$env_file" ] || ! grep -q '^OAUTH_URL=' "$env_file"; then
    [ "${KORVEX_REQUIRE_SERVERS:-0}" = 1 ] && fail "no test servers with an OAuth server in $env_file"
    echo "skipped: no test servers"; exit 0
  fi
  set -a; source "$env_file"; set +a
}
# oauth PATH FIELD [NAME=VALUE...]: a control request to the test OAuth
# server; prints one field of its answer.
oauth() {
  local path=$1 field=$2; shift 2
  /usr/bin/python3 - "$OAUTH_URL$path" "$KORVEX_TEST_CA" "$field" "$@" <<'PYEOF'
import json, ssl, sys, urllib.parse, urllib.request
url, ca, field = sys.argv[1:4]
form = dict(arg.split("=", 1) for arg in sys.argv[4:])
context = ssl.create_default_context(cafile=ca)
answer = json.load(urllib.request.urlopen(url, urllib.parse.urlencode(form).encode(), context=context))
print(answer.get(field, ""))
PYEOF
}
# device_login CLIENT OUTPUT KORVEXCTL-ARGS...: runs a device-flow sign-in,
# approves its code at the test OAuth server as the user would, and waits for
# it to finish; what it printed is in OUTPUT.
device_login() {
  local client=$1 output=$2; shift 2
  ctl "$@" >"$output" 2>&1 </dev/null &
  local pid=$!
  wait_for 10 grep -qs "enter the code" "$output" || fail "no code shown: $(cat "$output")"
  [ "$(oauth /admin/approve approved client_id="$client")" = 1 ] || fail "no device code to approve"
  wait "$pid" || fail "$* failed: $(cat "$output")"
}
