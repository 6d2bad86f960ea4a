#!/usr/bin/env bash
# Builds the Debian package korvex_<version>_<arch>.deb with CPack (see
# packaging/Package.cmake) and prints its path on the last line.
#   bash scripts/package.sh [BUILD_DIR]     default: build-package (Release)
# With an existing build folder (as the package test passes its own) only what
# is missing is built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEX_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j2 --target KorvexSrv korvexctl korvex_docs >/dev/null
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || {
  cat "$build/cpack.log" >&2
  exit 1
}
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$build/cpack.log" | tail -1)
[ -f "$deb" ] || { cat "$build/cpack.log" >&2; exit 1; }
echo "$deb"
