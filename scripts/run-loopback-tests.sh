#!/usr/bin/env bash
# Builds the loopback suite and runs it in a VM (scripts/vivid-vm.sh) with v4l2loopback built
# for the VM's kernel: one node with exclusive capabilities (video20), one with capture and
# output at once (video21), and vivid loaded with 16 webcams for the many-cameras test.
# Usage: scripts/run-loopback-tests.sh [build-dir [loopback_tests arguments...]]  (default: build)
#   CAMTAP_MANY_CAMERAS_SECONDS=60 streams each delivery mode for a minute (CI: 10 s).
# CAMTAP_JOBS sets the build's parallelism (default: every core).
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
cmake --build "$build" -j"$jobs" --target loopback_tests camtap_tool
webcams=16
repeat() { printf "$1"',%.0s' $(seq "$webcams") | sed 's/,$//'; }
vivid="n_devs=$webcams node_types=$(repeat 0x1) num_inputs=$(repeat 1) input_types=$(repeat 0x0)"
# 1080p MJPEG buffers are w*h*4 bytes each in v4l2loopback: room for them and 16 webcams.
export CAMTAP_VM_MEMORY="${CAMTAP_VM_MEMORY:-1536}"
exec "$root/scripts/vivid-vm.sh" --vivid "$vivid" \
    --module 'v4l2loopback devices=2 video_nr=20,21 exclusive_caps=1,0 card_label=camtap-loop-exclusive,camtap-loop-both' \
    --file "$build/tools/camtap/camtap" -e CAMTAP_LOOPBACK_REQUIRED=1 \
    "$build/tests/loopback/loopback_tests" "$@"
