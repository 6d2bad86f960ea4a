#!/usr/bin/env bash
# Builds and runs bench_download and bench_cycle against the private test
# servers. The servers are started only when they are not answering: "start"
# wipes and restarts a running set that other test runs may be using.
#
# usage: bench/run-download-benches.sh [BUILD_DIR]   (default build-bench)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-bench}"
bash "$repo/bench/install-yardsticks.sh"
if ! bash "$repo/scripts/test-servers.sh" status >/dev/null 2>&1; then
  bash "$repo/scripts/test-servers.sh" start
fi
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target bench_download bench_cycle
status=0
"$build/bench_download" || status=1
"$build/bench_cycle" || status=1
exit "$status"
