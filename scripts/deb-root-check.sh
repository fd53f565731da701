#!/usr/bin/env bash
# Installs camTap's Debian packages as a user's machine gets them: in a clean Debian 12 root (a
# minimal debootstrap, made once and kept as an archive in ~/.cache/camtap-root, unpacked afresh
# for each run), apt-get installs from Debian only what the packages' Depends name, then dpkg
# installs the packages themselves, which fails if a dependency is missing. In that root the
# installed camtap lists two virtual cameras, the Python module reads a frame, and tenFrames
# builds against libcamtap-dev with pkg-config and with CMake's find_package and prints the
# README's lines; apt-get then removes the packages and nothing of them stays behind.
# Needs root (chroot; it runs itself with sudo otherwise). Usage: scripts/deb-root-check.sh PACKAGE.deb...
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
[ $# -ge 1 ] || { camtap_print_usage "${BASH_SOURCE[0]}" >&2; exit 2; }
. "$root/scripts/deps.sh"
camtap_install_root_deps
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "deb-root-check: needs root (chroot) or sudo" >&2; exit 1; }
    exec sudo --preserve-env=HOME,TMPDIR,CAMTAP_ROOT_CACHE,CAMTAP_KEEP_WORK "$0" "$@"
fi

check_name=deb-root-check
. "$root/scripts/checks.sh"

started=$SECONDS
cache="${CAMTAP_ROOT_CACHE:-$HOME/.cache/camtap-root}"
base="$cache/bookworm-minbase.tar"
mkdir -p "$cache/archives"
if [ ! -f "$base" ]; then
    echo "deb-root-check: making a minimal Debian 12 root with debootstrap (once)"
    fresh="$(mktemp -d "$cache/debootstrap.XXXXXX")"
    debootstrap --variant=minbase bookworm "$fresh" http://deb.debian.org/debian \
        >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log"; fail "debootstrap"; }
    # The machine's own package sources (the same suites, updates and security included).
    cp /etc/apt/sources.list.d/debian.sources "$fresh/etc/apt/sources.list.d/" 2>/dev/null &&
        rm -f "$fresh/etc/apt/sources.list"
    tar -C "$fresh" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf --one-file-system "$fresh"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-deb-root.XXXXXX")"
chroot_dir="$work/root"
mounted=()
cleanup() {
    local m
    for m in "${mounted[@]}"; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    # Only once nothing of the host is mounted inside.
    if ! grep -q " $work/" /proc/mounts; then
        [ -n "${CAMTAP_KEEP_WORK:-}" ] || rm -rf --one-file-system "$work"
    else
        echo "deb-root-check: $work still has mounts; left in place" >&2
    fi
}
trap cleanup EXIT
mkdir -p "$chroot_dir"
tar -C "$chroot_dir" -xf "$base"
mount -t proc proc "$chroot_dir/proc" && mounted+=("$chroot_dir/proc")
# Downloaded packages are kept between runs.
mount --bind "$cache/archives" "$chroot_dir/var/cache/apt/archives" &&
    mounted=("$chroot_dir/var/cache/apt/archives" "${mounted[@]}")
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
in_root() { chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"; }

mkdir -p "$chroot_dir/debs"
ours=()
for deb in "$@"; do
    cp "$deb" "$chroot_dir/debs/"
    ours+=("$(dpkg-deb -f "$deb" Package)")
done
# What the packages depend on, ours left out; of alternatives the first.
needed="$(for deb in "$@"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
    sed 's/|.*//; s/([^)]*)//g; s/ //g' | grep -v '^$' | LC_ALL=C sort -u |
    grep -vxF -f <(printf '%s\n' "${ours[@]}"))"
in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update in the root"; }
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends \
    $needed g++ make cmake pkg-config >>"$work/apt.log" 2>&1 ||
    { tail -30 "$work/apt.log"; fail "apt-get install of the dependencies"; }
pass "apt-get installed the packages' dependencies ($(wc -w <<<"$needed") named) and g++, cmake, pkg-config"
in_root dpkg -i $(cd "$chroot_dir" && printf '/debs/%s ' "${@##*/}") >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -i of the packages"; }
same "dpkg: the packages installed" "$(printf 'ii %s\n' "${ours[@]}" | LC_ALL=C sort)" \
    "$(in_root dpkg-query -W -f='${db:Status-Abbrev}${Package}\n' "${ours[@]}" | LC_ALL=C sort)"

same "the installed camtap lists two virtual cameras" "0: camTap Virtual Camera 0
   path:    \\\\?\\root#camtap_virtual_camera#0
   id:      root\\camtap_virtual_camera\\0
   formats: BGR3
1: camTap Virtual Camera 1
   path:    \\\\?\\root#camtap_virtual_camera#1
   id:      root\\camtap_virtual_camera\\1
   formats: BGR3" "$(in_root env CAMTAP_VIRTUAL_CAMERAS=2 camtap list)"
same "man camtap's page is installed" "/usr/share/man/man1/camtap.1.gz" \
    "$(in_root sh -c 'ls /usr/share/man/man1/camtap.1.gz')"

same "the installed Python module reads a frame" "frame 1: (240, 320, 3), top-left [255, 0, 0], top-right [0, 0, 255]
/usr/lib/python3/dist-packages/camtap" "$(in_root env CAMTAP_VIRTUAL_CAMERAS=2 python3 -c '
import os, camtap
with camtap.Camera(0) as camera:
    frame = camera.read()
    print(f"frame {frame.number}: {frame.shape}, top-left {frame[0, 0].tolist()}, "
          f"top-right {frame[0, -1].tolist()}")
print(os.path.dirname(camtap.__file__))')"

expected="$("$root/scripts/readme-block.sh" example:tenFrames-output)"
mkdir -p "$chroot_dir/src"
cp -r "$root/examples" "$chroot_dir/src/"
in_root sh -c 'cd /src && g++ -O2 -o tenFrames-pc examples/tenFrames.cpp $(pkg-config --cflags --libs camtap)' \
    >"$work/pc.log" 2>&1 || { cat "$work/pc.log"; fail "g++ with pkg-config camtap"; }
same "tenFrames built with pkg-config against libcamtap-dev" "$expected" \
    "$(in_root env CAMTAP_VIRTUAL_CAMERAS=2 /src/tenFrames-pc)"
in_root sh -c 'cmake -S /src/examples -B /src/build -DCMAKE_BUILD_TYPE=Release && cmake --build /src/build' \
    >"$work/cmake.log" 2>&1 || { tail -30 "$work/cmake.log"; fail "the CMake project examples/ against libcamtap-dev"; }
same "tenFrames built with find_package(camTap) against libcamtap-dev" "$expected" \
    "$(in_root env CAMTAP_VIRTUAL_CAMERAS=2 /src/build/tenFrames)"

DEBIAN_FRONTEND=noninteractive in_root apt-get purge -y -qq "${ours[@]}" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge of the packages"; }
same "after the purge: nothing of the packages left" "" \
    "$(cd "$chroot_dir" && find usr/bin/camtap usr/bin/camTapDemo usr/libexec/camtap usr/include/camTap \
        usr/lib/*/libcamtap* usr/lib/*/cmake/camTap usr/lib/python3/dist-packages/camtap \
        usr/share/doc/camtap usr/share/doc/libcamtap* 2>/dev/null || true)"

checks_done
