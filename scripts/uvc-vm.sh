#!/usr/bin/env bash
# Boots scripts/vivid-vm.sh's VM with the USB stack that plays webcams over an emulated bus: the
# kernel's usb-common, usbcore, udc-core, configfs, libcomposite, videobuf2-dma-sg and uvcvideo,
# and dummy_hcd and usb_f_uvc built with the patches of tests/uvc/kernel/ (isochronous transfers;
# writable bmControls, the error bit on request, stream-off without a use-after-free). uvcvideo
# loads with nodrop=1: broken frames reach the reader flagged. configfs is mounted on
# /sys/kernel/config; the UDCs are dummy_udc.0 to dummy_udc.N-1. A gadget program
# (tests/uvc/feeder) then plugs cameras in.
#
# Usage: scripts/uvc-vm.sh [--udcs N] [--iso-packets N] [--camera 'OPTIONS' [--feeder PATH]]
#                          [vivid-vm.sh options] [--] program [args...]
#   --udcs N          emulated controllers, one camera each (dummy_hcd num=N; default 1)
#   --iso-packets N   iso packets per 125 us tick (dummy_hcd iso_packets=N; default 8)
#   --camera 'OPTIONS'
#                     plug in a camera before the program runs: OPTIONS are uvc_feeder's own
#                     (values without blanks), e.g. '--udc dummy_udc.0 --name cam0 --vendor
#                     0x1d6b --product 0x0102 --serial S1 --mode YUYV:640x480@30,15 --mode
#                     MJPG:1280x720@15 --controls brightness,contrast'; repeat for more cameras
#                     (one UDC each). The program then needs a -- before it
#   --feeder PATH     the feeder program (default build/tests/uvc/feeder/uvc_feeder)
#   --build-only      build (or find in the cache) the modules, print their folder and exit
#   everything else goes to scripts/vivid-vm.sh (see its --help), after the modules.
# Example: scripts/uvc-vm.sh --camera '--udc dummy_udc.0 --name c0 --vendor 0x1d6b --product
#   0x0102 --mode YUYV:640x480@30' -- build/tools/camtap/camtap list
#
# The two patched modules are built from Debian's linux-source of the VM kernel's own version
# against its linux-headers (fetched with apt-get download with the kernel's image package for
# its stock modules, about 225 MB) and cached in
# <VM kernel cache>/uvc/ with the kernel's own modules, reused while the kernel, the source
# version and tests/uvc/kernel/ stay the same. Needs what scripts/vivid-vm.sh needs, with make,
# patch and the kernel's compiler (gcc-12 on Debian 12).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
patches="$root/tests/uvc/kernel"
udcs=1
iso_packets=8
build_only=0
cameras=()
feeder="$root/build/tests/uvc/feeder/uvc_feeder"
say() { echo "uvc-vm: $*" >&2; }
die() {
    say "$*"
    exit 125
}
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }

while [ $# -gt 0 ]; do
    case "$1" in
    --udcs) udcs="${2:?--udcs needs a number}"; shift 2 ;;
    --iso-packets) iso_packets="${2:?--iso-packets needs a number}"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    --camera) cameras+=("${2:?--camera needs uvc_feeder options}"); shift 2 ;;
    --feeder) feeder="${2:?--feeder needs a path}"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) break ;;
    esac
done
[[ "$udcs" =~ ^[1-9][0-9]?$ ]] || die "--udcs takes 1 to 32, not $udcs"
[[ "$iso_packets" =~ ^[1-9][0-9]?$ ]] || die "--iso-packets takes 1 to 64, not $iso_packets"
for tool in apt-get apt-cache dpkg-deb make patch sha256sum; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/deps.sh's camtap_install_vm_deps"
done

kernel_dir="$("$root/scripts/vivid-vm.sh" --print-kernel)" || exit 125
kver="$(cat "$kernel_dir/version")"
version="${kernel_dir##*_}"
version="${version//%/:}"
series="$(sed -n 's/^\([0-9]*\.[0-9]*\).*/\1/p' <<<"$kver")"
# The kernel's own modules, in load order, and the two built here.
stock=(usb-common usbcore udc-core configfs libcomposite videobuf2-dma-sg uvcvideo)
key="$(
    {
        echo "linux-source-$series=$version $kver"
        cd "$patches" && sha256sum Kbuild sources ./*.patch
    } | sha256sum | cut -d' ' -f1
)"
out="$kernel_dir/uvc"

build() {
    local tmp deps common kbuild f name src patterns
    say "building dummy_hcd and usb_f_uvc from linux-source-$series $version for $kver"
    tmp="$(mktemp -d "$kernel_dir/.uvc.XXXXXX")"
    trap 'rm -rf "$tmp"' RETURN
    deps="$(apt-cache depends "linux-headers-$kver" 2>/dev/null || true)"
    common="$(sed -n 's/^ *Depends: \(linux-headers-[^ ]*-common\).*/\1/p' <<<"$deps" | head -n1)"
    kbuild="$(sed -n 's/^ *Depends: \(linux-kbuild-[^ ]*\).*/\1/p' <<<"$deps" | head -n1)"
    [ -n "$common" ] && [ -n "$kbuild" ] || { say "apt knows no linux-headers-$kver (run apt-get update)"; return 1; }
    (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "linux-source-$series=$version" \
        "linux-image-$kver=$version" "linux-headers-$kver=$version" "$common=$version" "$kbuild" \
        >/dev/null) || { say "apt-get download of linux-source-$series=$version and the kernel's packages failed"; return 1; }
    mkdir -p "$tmp/headers" "$tmp/image" "$tmp/src" "$tmp/build" "$tmp/out"
    for f in "$tmp"/linux-headers-*.deb "$tmp"/linux-kbuild-*.deb; do
        dpkg-deb -x "$f" "$tmp/headers" || return 1
    done
    # The flavour's Makefile includes the common one by its installed path.
    sed -i "s|^include /usr/src/|include $tmp/headers/usr/src/|" \
        "$tmp/headers/usr/src/linux-headers-$kver/Makefile"
    # Only the files the patched modules are built from, out of the whole tree.
    dpkg-deb --fsys-tarfile "$tmp"/linux-source-*.deb |
        tar -x -C "$tmp" "./usr/src/linux-source-$series.tar.xz" || return 1
    sed "s|^|linux-source-$series/|" "$patches/sources" >"$tmp/list"
    tar -xJf "$tmp/usr/src/linux-source-$series.tar.xz" -C "$tmp/src" -T "$tmp/list" || return 1
    rm -rf "$tmp/usr"
    for f in "$patches"/*.patch; do
        patch -s -p1 -d "$tmp/src/linux-source-$series" <"$f" || { say "$(basename "$f") does not apply to linux-source-$series $version"; return 1; }
    done
    while read -r f; do cp "$tmp/src/linux-source-$series/$f" "$tmp/build/"; done <"$patches/sources"
    cp "$patches/Kbuild" "$tmp/build/"
    make -C "$tmp/headers/usr/src/linux-headers-$kver" M="$tmp/build" -j"$(nproc)" modules \
        >"$tmp/build.log" 2>&1 || { tail -n 20 "$tmp/build.log" >&2; return 1; }
    cp "$tmp/build/dummy_hcd.ko" "$tmp/build/usb_f_uvc.ko" "$tmp/out/"
    strip --strip-debug "$tmp/out/dummy_hcd.ko" "$tmp/out/usb_f_uvc.ko"
    patterns=()
    for name in "${stock[@]}"; do patterns+=("*/$name.ko*"); done
    dpkg-deb --fsys-tarfile "$tmp"/linux-image-*.deb |
        tar -x -C "$tmp/image" --wildcards "${patterns[@]}" || return 1
    for name in "${stock[@]}"; do
        src="$(find "$tmp/image" -name "$name.ko*" | head -n1)"
        [ -n "$src" ] || { say "linux-image-$kver has no $name module"; return 1; }
        case "$src" in
        *.xz) xz -dc "$src" >"$tmp/out/$name.ko" ;;
        *.zst) zstd -qdc "$src" >"$tmp/out/$name.ko" ;;
        *) cp "$src" "$tmp/out/$name.ko" ;;
        esac
    done
    echo "$key" >"$tmp/out/key"
    rm -rf "$out"
    mv "$tmp/out" "$out"
}
if [ "$(cat "$out/key" 2>/dev/null)" != "$key" ]; then
    build || die "cannot build the UVC modules for $kver"
fi
if [ "$build_only" = 1 ]; then
    echo "$out"
    exit 0
fi

# Load order: each after what it needs.
modules=()
for name in usb-common usbcore udc-core configfs libcomposite; do
    modules+=(--module "$out/$name.ko")
done
modules+=(--module "$out/dummy_hcd.ko num=$udcs iso_packets=$iso_packets")
# nodrop=1: frames the camera marks broken reach the reader flagged V4L2_BUF_FLAG_ERROR, as
# the library must handle them, instead of being dropped inside uvcvideo.
modules+=(--module "$out/videobuf2-dma-sg.ko" --module "$out/usb_f_uvc.ko" --module "$out/uvcvideo.ko nodrop=1")
if [ ${#cameras[@]} -eq 0 ]; then
    exec "$root/scripts/vivid-vm.sh" "${modules[@]}" "$@"
fi
# The cameras: tests/uvc/with-cameras.sh starts a feeder for each inside, then the program.
[ -x "$feeder" ] || die "no feeder at $feeder (build the uvc_feeder target, or name it with --feeder)"
feeder="$(realpath "$feeder")"
options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
done
[ $# -ge 2 ] || die "with --camera, put -- before the program"
shift
program="$1"
shift
if [[ "$program" != */* ]]; then
    program="$(type -P "$program")" || die "program not found: $program"
fi
program="$(realpath -m "$(dirname "$program")")/$(basename "$program")"
list="$(mktemp "${TMPDIR:-/tmp}/uvc-cameras.XXXXXX")"
trap 'rm -f "$list"' EXIT
printf '%s\n' "${cameras[@]}" >"$list"
"$root/scripts/vivid-vm.sh" "${modules[@]}" "${options[@]}" --file "$feeder" --file "$list" \
    --file "$root/tests/uvc/with-cameras.sh" --file "$program" -- \
    "$root/tests/uvc/with-cameras.sh" "$list" "$feeder" "$program" "$@"
