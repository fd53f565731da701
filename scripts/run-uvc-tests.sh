#!/usr/bin/env bash
# Builds the UVC suite and runs it in a VM (scripts/uvc-vm.sh) where uvcvideo drives USB
# cameras that tests/uvc/feeder plays over dummy_hcd: two UDCs, so that two identical cameras
# can be plugged in at once. Fails when a test fails, when the VM does not boot, and when the
# test bed is missing inside it.
# Usage: scripts/run-uvc-tests.sh [build-dir [uvc_tests arguments...]]   (default: build)
#   e.g. scripts/run-uvc-tests.sh build --gtest_filter='UvcPlug*'
# Outside the VM the same suite, run by ctest, reports every test skipped. CAMTAP_JOBS sets the
# build's parallelism (default: every core).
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
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_BUILD_TESTS=ON \
    ${CAMTAP_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs" --target uvc_tests uvc_feeder camtap_tool
exec "$root/scripts/uvc-vm.sh" --udcs 2 \
    --file "$build/tests/uvc/feeder/uvc_feeder" --file "$build/tools/camtap/camtap" \
    -e CAMTAP_UVC_REQUIRED=1 "$build/tests/uvc/uvc_tests" "$@"
