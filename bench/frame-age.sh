#!/usr/bin/env bash
# The age of the frame an application holds, from the driver's timestamp of its buffer to the
# pixels in its hands, in the VM on vivid (640x480 YUYV at 25 fps, timestamps at the start of
# exposure): camTap in callback and buffered mode and with the newest-frame opt-in
# (setNewestFrame), ffmpeg's v4l2 input to a
# pipe, GStreamer's appsink (sync=false, and with drop=true max-buffers=1); each with a fast
# consumer and one taking 100 ms a frame (a sleep). A preloaded stamper numbers each dequeued
# buffer in its top rows and logs the driver's timestamp; the receivers read the number from
# their BGR pixels and CLOCK_MONOTONIC. Not part of CI.
# Usage: bench/frame-age.sh [build-dir [SECONDS]]   (default: build 20): SECONDS of frames held
#   per case after the first, the first 15 left out of the figures.
# Installs ffmpeg, GStreamer's tools and base and good plugins and the app library's headers
# here (apt) when missing; the VM gets CAMTAP_VM_CPUS processors (default here 1: with two
# sharing a busy host core the multi-threaded peers' ages are inflated).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
. "$root/scripts/deps.sh"
build="$(realpath -m "${1:-$root/build}")"
seconds="${2:-20}"
camtap_install_packages ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base \
    gstreamer1.0-plugins-good libgstreamer-plugins-base1.0-dev
cmake "$build" >/dev/null # finds GStreamer's app library if it was just installed
cmake --build "$build" -j8 --target frame_age camtap_frame_stamper
plugins=/usr/lib/x86_64-linux-gnu/gstreamer-1.0
list="$(mktemp)"
trap 'rm -f "$list"' EXIT
{
    command -v ffmpeg
    for p in coreelements video4linux2 videoconvertscale app; do echo "$plugins/libgst$p.so"; done
    echo "$build/bench/camtap_frame_stamper.so"
    echo "$build/bench/frame_age"
} >"$list"
webcam="n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0"
CAMTAP_VM_CPUS="${CAMTAP_VM_CPUS:-1}" CAMTAP_VM_MEMORY="${CAMTAP_VM_MEMORY:-3072}" \
    CAMTAP_VM_TIMEOUT="${CAMTAP_VM_TIMEOUT:-3600}" \
    exec "$root/scripts/vivid-vm.sh" --vivid "$webcam" --files-from "$list" \
    "$root/bench/frame-age-inside.sh" "$build" "$seconds"
