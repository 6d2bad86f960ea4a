#!/usr/bin/env bash
# Installs what the project needs, builds it twice (plain and with sanitizers),
# starts the test servers on 127.0.0.1, runs every test and stops the servers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-includes.sh
bash scripts/build.sh --sanitize

servers=/tmp/korvex-test-servers
export KORVEX_TEST_ENV=$servers/env
export KORVEX_REQUIRE_SERVERS=1
bash scripts/test-servers.sh start "$servers"
trap 'bash scripts/test-servers.sh stop "$servers" || true' EXIT

status=0
echo "== sanitizer build: unit tests"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L unit --output-on-failure -j2 --timeout 300) || status=1
echo "== unit and program tests"
(cd build && ctest -LE integration --output-on-failure -j2 --timeout 300) || status=1
# Integration tests share the test servers' mailboxes: one at a time.
echo "== integration tests"
(cd build && ctest -L integration --output-on-failure -j1 --timeout 900) || status=1
# Every parser of outside input under the fuzzer, briefly: a regression in one
# shows here; scripts/fuzz.sh with a longer time hunts for new faults.
echo "== fuzz harnesses"
bash scripts/fuzz.sh 20 || status=1
exit $status
