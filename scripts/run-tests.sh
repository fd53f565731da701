#!/usr/bin/env bash
# Installs what is missing, builds camTap and runs every test suite.
# Usage: scripts/run-tests.sh [build-dir]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
. "$root/scripts/deps.sh"
camtap_install_deps

jobs="$(nproc)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CAMTAP_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
ctest --output-on-failure -j"$jobs" ${CAMTAP_CTEST_ARGS:-}
