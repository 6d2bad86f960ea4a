#!/usr/bin/env bash
# The main job: installs, builds, and runs the daemon in the console on a
# fresh program folder, asks it for one processing cycle, and shows its log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

home=$(mktemp -d /tmp/korvex-demo-XXXXXX)
export KORVEX_HOME=$home
echo "Program folder: $home"
./build/KorvexSrv -debug &
daemon=$!
trap 'kill -INT $daemon 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$home/KorvexSrv.pid" ] && break; sleep 0.1; done
./build/korvexctl set SMTP Server 127.0.0.1
./build/korvexctl reload
./build/korvexctl trigger
sleep 2
./build/korvexctl status
kill -INT $daemon
wait $daemon
trap - EXIT
echo "--- $home/KorvexSrv.log"
cat "$home/KorvexSrv.log"
