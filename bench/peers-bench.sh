#!/usr/bin/env bash
# camTap's CPU per delivered frame beside ffmpeg's v4l2 input and GStreamer's v4l2src, whole
# programs on the same device and mode, in the VM: YUYV from vivid at 640x360 and 1280x720,
# MJPEG at 1280x720 and 1920x1080 from a writer on a v4l2loopback node; the bare reader beside
# them. The peers' frames are their DQBUF calls, counted by a preloaded library, over the same
# window as camTap's (after 15 frames, SECONDS long). Not part of CI.
# Usage: bench/peers-bench.sh [build-dir [SECONDS [ROUNDS]]]   (default: build 10 3);
#   CAMTAP_PEERS_KINDS=YUYV or MJPG runs only those devices; CAMTAP_PEERS_DETAIL=1 adds the
#   MJPEG decode apart from the conversion (bare reader variants, ffmpeg to YUV, GStreamer
#   without videoconvert and with the accurate IDCT).
# Needs ffmpeg, gstreamer1.0-tools, gstreamer1.0-plugins-base and -good on this machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="$(realpath -m "${1:-$root/build}")"
seconds="${2:-10}"
rounds="${3:-3}"
cmake --build "$build" -j8 --target peers_bench camtap_dqbuf_counter loopback_writer
plugins=/usr/lib/x86_64-linux-gnu/gstreamer-1.0
list="$(mktemp)"
trap 'rm -f "$list"' EXIT
{
    command -v ffmpeg gst-launch-1.0
    for p in coreelements video4linux2 videoconvertscale jpeg; do echo "$plugins/libgst$p.so"; done
    echo "$build/bench/camtap_dqbuf_counter.so"
    echo "$build/tests/loopback/loopback_writer"
    echo "$build/bench/peers_bench"
} >"$list"
webcam="n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0"
# ffmpeg's ~215 libraries live in the VM's memory.
CAMTAP_VM_MEMORY="${CAMTAP_VM_MEMORY:-3072}" CAMTAP_VM_TIMEOUT="${CAMTAP_VM_TIMEOUT:-3600}" \
    exec "$root/scripts/vivid-vm.sh" --vivid "$webcam" --files-from "$list" \
    --module 'v4l2loopback devices=1 video_nr=21 exclusive_caps=0 card_label=camtap-loop-both' \
    "$root/bench/peers-inside.sh" "$build" "$seconds" "$rounds"
