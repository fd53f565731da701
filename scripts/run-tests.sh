#!/usr/bin/env bash
# Installs what is missing, builds camTap with its tests and runs every test suite; fails when a
# test fails or when no test ran. Its last lines are the counts of tests passed, failed and
# skipped (the skipped ones are listed in <build-dir>/ctest-skipped.txt). The tests are switched on whatever the build directory's cache
# says (an install build configured without them is fine to reuse).
# Usage: scripts/run-tests.sh [build-dir]   (default: build)
# Environment: CAMTAP_JOBS (parallel builds and tests, default: every core), CAMTAP_CMAKE_ARGS
# (more cmake options), CAMTAP_CTEST_ARGS (more ctest options, e.g. -L lib), CAMTAP_BUILD_TARGETS
# (build only these targets, e.g. the executables of the suites that CAMTAP_CTEST_ARGS picks).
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
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" ${CAMTAP_BUILD_TARGETS:+--target $CAMTAP_BUILD_TARGETS}
cd "$build"
# ctest's list of the tests that did not run (those that need the VM, a display or a driver
# report skipped) goes into a file; the last lines are the counts.
junit="$build/ctest-results.xml"
rm -f "$junit" "$build/ctest-skipped.txt"
status=0
# shellcheck disable=SC2086
ctest --output-on-failure --no-tests=error -j"$jobs" --output-junit "$junit" ${CAMTAP_CTEST_ARGS:-} 2>&1 |
    tee "$build/ctest.log" |
    awk -v list="$build/ctest-skipped.txt" '
        /^The following tests did not run:/ { skipping = 1; printf "" > list; next }
        skipping && /^\t/ { print > list; next }
        { skipping = 0; print }' || status=$?
[ -f "$junit" ] || { echo "run-tests: ctest wrote no results" >&2; exit 1; }
count() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\"/\1/p" "$junit" | head -1; }
total="$(count tests)"
failed="$(count failures)"
skipped=$(($(count skipped) + $(count disabled)))
passed=$((total - failed - skipped))
if [ "$skipped" -gt 0 ]; then
    echo "The $skipped skipped tests (a VM, a display or a driver is absent): $build/ctest-skipped.txt"
fi
if [ "$failed" -gt 0 ]; then
    echo "Failed:"
    sed -n 's/.*<testcase name="\([^"]*\)".*status="fail".*/  \1/p' "$junit"
fi
echo "run-tests: $passed passed, $failed failed, $skipped skipped (of $total)"
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ] || [ "$passed" -eq 0 ]; then
    exit 1
fi
