#!/usr/bin/env bash
# One processing cycle of KorvexSrv (-once over POP3, POP3S and IMAPS:
# download and delivery) against fetchmail in multidrop mode and mpop's POP3
# download alone, on the same generated mailbox, directly on loopback and
# through delay_proxy at a 20 ms round trip (ONE_WAY_MS=10 by default).
# Prints one table per link: wall time, messages/s, exact count, our time
# divided by the best peer's (and by fetchmail's as shipped and mpop's).
#
# usage: bench/wan.sh [--messages N] [--no-pipelining] [--ours-only] [--keep] [--build DIR]
#   --messages N      mailbox size, a multiple of 4 (default 1000, ~40 MB);
#                     a smaller N makes a quick run
#   --no-pipelining   ours with Advanced/Pipelining 0 (the one-at-a-time conversation)
#   --ours-only       no peers: a quick before/after of ours
#   --keep            keep the work folders (program folders and logs of every run)
#   --build DIR       build tree (default build-bench, RelWithDebInfo)
# Uses the test servers of KORVEX_TEST_ENV when set, else the default set,
# started when it is not answering.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build-bench"
one_way="${ONE_WAY_MS:-10}"
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --messages) args+=(--messages "$2"); shift 2 ;;
    --no-pipelining) args+=(--no-pipelining); shift ;;
    --ours-only) args+=(--ours-only); shift ;;
    --keep) args+=(--keep); shift ;;
    *) echo "usage: bench/wan.sh [--messages N] [--no-pipelining] [--ours-only] [--keep] [--build DIR]" >&2; exit 2 ;;
  esac
done
for tool in /usr/bin/fetchmail /usr/bin/mpop /usr/sbin/smtp-sink; do
  [[ -x "$tool" ]] || { bash "$repo/bench/install-yardsticks.sh"; break; }
done
if [[ -z "${KORVEX_TEST_ENV:-}" ]] && ! bash "$repo/scripts/test-servers.sh" status >/dev/null 2>&1; then
  bash "$repo/scripts/test-servers.sh" start
fi
cmake -S "$repo" -B "$build" -DKORVEX_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target bench_cycle >/dev/null
status=0
"$build/bench_cycle" "${args[@]}" || status=1
"$build/bench_cycle" --delay "$one_way" "${args[@]}" || status=1
exit "$status"
