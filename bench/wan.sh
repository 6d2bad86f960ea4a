#!/usr/bin/env bash
# One processing cycle (POP3 download of 1,000 messages and delivery) of
# KorvexSrv against fetchmail, on loopback and through delay_proxy at a 20 ms
# round trip (ONE_WAY_MS=10 by default), against the private test servers.
#
# usage: bench/wan.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-bench}"
one_way="${ONE_WAY_MS:-10}"
bash "$repo/bench/install-yardsticks.sh"
if ! bash "$repo/scripts/test-servers.sh" status >/dev/null 2>&1; then
  bash "$repo/scripts/test-servers.sh" start
fi
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target bench_cycle
status=0
echo "== loopback"
"$build/bench_cycle" || status=1
echo "== ${one_way} ms each way"
"$build/bench_cycle" --delay "$one_way" || status=1
exit "$status"
