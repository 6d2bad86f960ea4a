#!/usr/bin/env bash
# Builds the project into build/ (and, with --sanitize, a second build with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
if [ "${1:-}" = --sanitize ]; then
  cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKORVEX_SANITIZE=ON -DKORVEX_BENCH=OFF >/dev/null
  cmake --build build-sanitize -j"$jobs" --target unit_tests
fi
