#!/usr/bin/env bash
# Builds the V4L2 suite and runs it in a VM on the kernel's vivid driver (scripts/vivid-vm.sh).
# Fails when a test fails, when the VM does not boot, and when vivid is missing inside it.
# Usage: scripts/run-v4l2-tests.sh [build-dir [v4l2_tests arguments...]]   (default: build)
#   e.g. scripts/run-v4l2-tests.sh build --gtest_filter='VividStreaming*'
# Outside the VM the same suite, run by ctest, reports every test skipped. The tests are switched
# on whatever the build directory's cache says. CAMTAP_JOBS sets the build's parallelism (default:
# every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="${1:-$root/build}"
shift || true
. "$root/scripts/deps.sh"
camtap_install_deps
camtap_install_vm_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_WERROR=ON -DCAMTAP_BUILD_TESTS=ON \
    ${CAMTAP_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs" --target v4l2_tests
# v4l2-ctl reads the controls back beside the library (the suite skips those tests without it).
exec "$root/scripts/vivid-vm.sh" --file "$(command -v v4l2-ctl)" "$build/tests/v4l2_tests" "$@"
