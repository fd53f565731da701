#!/usr/bin/env bash
# The picture each MJPEG decoder gives back, against the picture that was compressed: the
# platform's decode (what camTap delivers), accurate (the default) and fast, ffmpeg's into bgr24
# and GStreamer's jpegdec with videoconvert into BGR, as PSNR in dB at qualities 75, 85 and 95,
# 4:2:2 as webcams send.
# What the peers save in CPU on MJPEG they give up here. Runs on this machine.
# Usage: bench/mjpeg-quality.sh [build-dir [SOURCE.jpg...]]   (default: build and the virtual
#   camera's picture). A photograph is what a camera sees; the virtual camera's bars, with hard
#   colour edges, favour decoders that repeat each chroma sample over those that interpolate it.
# Needs ffmpeg, gstreamer1.0-tools, gstreamer1.0-plugins-base and -good.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="$(realpath -m "${1:-$root/build}")"
shift || true
sources=("$@")
[ ${#sources[@]} -gt 0 ] || sources=(pattern)
cmake --build "$build" -j8 --target mjpeg_quality >/dev/null
tool="$build/bench/mjpeg_quality"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export GST_REGISTRY_FORK=no
printf '%-24s %7s %11s %11s %11s %11s\n' source quality camTap 'camTap fast' ffmpeg GStreamer
for source in "${sources[@]}"; do
    for quality in 75 85 95; do
        read -r width height < <("$tool" prepare "$source" "$quality" "$work")
        ffmpeg -loglevel error -nostdin -y -i "$work/frame.jpg" -pix_fmt bgr24 -f rawvideo \
            "$work/ffmpeg.bgr"
        gst-launch-1.0 -q filesrc location="$work/frame.jpg" ! jpegdec ! videoconvert ! \
            video/x-raw,format=BGR ! filesink location="$work/gstreamer.bgr"
        line=""
        for who in camtap camtap-fast ffmpeg gstreamer; do
            line+="$(printf ' %8s dB' "$("$tool" psnr "$work/original.bgr" "$work/$who.bgr")")"
        done
        printf '%-24s %7s%s   (%sx%s)\n' "$(basename "$source")" "$quality" "$line" "$width" \
            "$height"
    done
done
