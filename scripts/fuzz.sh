#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang, ASan + UBSan) into
# build-fuzz/ and runs each for SECONDS (default 60) over a scratch copy of its
# seed corpus. A crash leaves its input in build-fuzz/crashes/<harness>/ and
# makes the script fail; copy it into tests/fuzz/corpus/<harness>/ once fixed,
# so it stays a regression case.
#
# usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build-fuzz
cmake -S . -B "$build" -DKORVEX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
harnesses=()
for source in tests/fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
cmake --build "$build" -j2 --target "${harnesses[@]}"

status=0
for name in "${harnesses[@]}"; do
  work="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  # -rss_limit_mb: a harness that lets input size its memory fails here.
  if "$build/fuzz/$name" "$work" "tests/fuzz/corpus/$name" -max_total_time="$seconds" \
      -rss_limit_mb=1024 -timeout=10 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$crashes/" >"$build/$name.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$' || echo 0)
    echo "$name: clean, $runs runs in ${seconds} s ($((runs / seconds)) per second)"
  else
    echo "$name: FAILED, see $build/$name.log and $crashes/"
    status=1
  fi
done
exit $status
