#!/usr/bin/env bash
# Installs what is missing, builds camTap with its tests and runs every test suite; fails when a
# test fails or when no test ran. The tests are switched on whatever the build directory's cache
# says (an install build configured without them is fine to reuse).
# Usage: scripts/run-tests.sh [build-dir]   (default: build)
# Environment: CAMTAP_JOBS (parallel builds and tests, default: every core), CAMTAP_CMAKE_ARGS
# (more cmake options), CAMTAP_CTEST_ARGS (more ctest options, e.g. -L lib).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="${1:-$root/build}"
. "$root/scripts/deps.sh"
camtap_install_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_WERROR=ON -DCAMTAP_BUILD_TESTS=ON \
    ${CAMTAP_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure --no-tests=error -j"$jobs" ${CAMTAP_CTEST_ARGS:-}
