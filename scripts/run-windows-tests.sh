#!/usr/bin/env bash
# Builds the capture probe for Windows (mingw-w64) and Linux and the suite that drives them, and
# runs the suite in a VM on the kernel's vivid driver (scripts/vivid-vm.sh) with Wine beside it:
# the Windows build on Wine's own DirectShow, the Linux build on the platform, both checked
# against direct V4L2 captures of the same nodes (tests/windows/capture_test.cpp).
# Fails when a test fails, when the VM does not boot, and when vivid or Wine is missing in it.
#
# Usage: scripts/run-windows-tests.sh [build-dir [windows-build-dir [windows_tests arguments...]]]
#   (defaults: build, build-windows), e.g.
#   scripts/run-windows-tests.sh build build-windows --gtest_filter='*Wine*'
#
# Wine goes into the VM staged once and cached beside the VM's kernel (CAMTAP_VM_CACHE, default
# ~/.cache/camtap-vm, in wine-<version>-<recipe>): Debian's Wine tree with its PE files
# stripped, and a prefix made here by wineboot whose copies of Wine's DLLs are links into the
# tree. A new Wine package, or a change to the recipe below, stages it anew. The tests are
# switched on whatever the build directory's cache says; CAMTAP_JOBS sets the builds'
# parallelism (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="$(realpath -m "${1:-$root/build}")"
windows_build="$(realpath -m "${2:-$root/build-windows}")"
shift 2 || shift $# || true
. "$root/scripts/deps.sh"
camtap_install_deps
camtap_install_windows_deps
camtap_install_vm_deps

say() { echo "windows-tests: $*" >&2; }
die() {
    say "$*"
    exit 1
}

jobs="${CAMTAP_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_WERROR=ON -DCAMTAP_BUILD_TESTS=ON \
    ${CAMTAP_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs" --target windows_tests captureProbe
cmake -S "$root" -B "$windows_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_WERROR=ON >/dev/null
cmake --build "$windows_build" -j"$jobs" --target captureProbe

# --- Wine, staged for the VM -------------------------------------------------------------------
# Bump when the staging below changes what it makes.
recipe=1
wine_version="$(dpkg-query -W -f='${Version}' wine64 2>/dev/null)" || die "wine64 is not installed"
cache="${CAMTAP_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/camtap-vm}"
stage="$cache/wine-${wine_version//[^A-Za-z0-9.+-]/_}-$recipe"
unix_dir=usr/lib/x86_64-linux-gnu/wine/x86_64-unix
pe_dir=usr/lib/x86_64-linux-gnu/wine/x86_64-windows

stage_wine() { # into $1
    local dir="$1" tree="$1/tree" prefix="$1/prefix" d name path
    mkdir -p "$tree/usr/lib/x86_64-linux-gnu" "$tree/usr/share"
    cp -a /usr/lib/wine "$tree/usr/lib/"
    cp -a /usr/lib/x86_64-linux-gnu/wine "$tree/usr/lib/x86_64-linux-gnu/"
    cp -a /usr/share/wine "$tree/usr/share/"
    # Debug sections are three quarters of the PE files; Wine's builtin mark is no section.
    find "$tree/$pe_dir" -type f -print0 | xargs -0 -n 64 -P "$jobs" x86_64-w64-mingw32-strip
    # Debian's wineserver is a script that names the installed binary by its absolute path.
    ln -sf wineserver64 "$tree/usr/lib/wine/wineserver"

    say "making a Wine prefix with wineboot"
    (
        export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
        export LD_LIBRARY_PATH="$tree/$unix_dir"
        timeout -k 10 300 "$tree/usr/lib/wine/wine64" wineboot --init >"$dir/wineboot.log" 2>&1
        timeout -k 10 60 "$tree/usr/lib/wine/wineserver" -w
    ) || { tail -n 20 "$dir/wineboot.log" >&2; return 1; }
    # The name of this machine's temporary directory of the server, which the VM has not.
    rm -f "$prefix/wineserver"
    # Copied files lose their times, which would start an update of the prefix in the VM.
    echo disable >"$prefix/.update-timestamp"
    # The prefix's copies of the tree's files become relative links into the tree.
    declare -A origin=()
    while IFS= read -r -d '' path; do
        origin["$(basename "$path")"]="$path"
    done < <(find "$tree/$pe_dir" "$tree/usr/share/wine" -type f -print0)
    while IFS= read -r -d '' path; do
        name="$(basename "$path")"
        if [ -n "${origin[$name]:-}" ] && cmp -s "$path" "${origin[$name]}"; then
            ln -sfr "${origin[$name]}" "$path"
        fi
    done < <(find "$prefix/drive_c" -type f -print0)
    touch "$dir/.complete"
}

if [ ! -f "$stage/.complete" ]; then
    say "staging Wine $wine_version into $stage"
    mkdir -p "$cache"
    tmp="$(mktemp -d "$cache/.wine.XXXXXX")"
    stage_wine "$tmp" || { rm -rf "$tmp"; die "cannot stage Wine"; }
    rm -rf "$stage"
    mv "$tmp" "$stage"
    for old in "$cache"/wine-*; do
        [ "$old" = "$stage" ] || rm -rf "$old"
    done
fi
stage="$(realpath "$stage")"

# --- the VM --------------------------------------------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-windows.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The libraries of the Wine programs and unix libraries the probes use, found as the loader
# finds them; glibc loads libgcc_s itself when a thread ends.
{
    LD_LIBRARY_PATH="$stage/tree/$unix_dir" ldd "$stage/tree/usr/lib/wine/wine64" \
        "$stage/tree/usr/lib/wine/wineserver64" "$stage/tree/$unix_dir"/{ntdll,win32u,qcap}.so |
        sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' | grep -v "^$stage/" | sort -u
    ls /lib/x86_64-linux-gnu/libgcc_s.so.1
    echo "$windows_build/tests/windows/captureProbe.exe"
    echo "$build/tests/windows/captureProbe"
} >"$work/files"

status=0
"$root/scripts/vivid-vm.sh" --dir "$stage/tree" --dir "$stage/prefix" --files-from "$work/files" \
    --vivid 'n_devs=4 node_types=0x1,0x1,0x1,0x1 num_inputs=1,1,1,1 input_types=0x0,0x0,0x0,0x0' \
    -e CAMTAP_WINE_STAGE="$stage" \
    -e CAMTAP_WINDOWS_PROBE="$windows_build/tests/windows/captureProbe.exe" \
    -e CAMTAP_PLATFORM_PROBE="$build/tests/windows/captureProbe" \
    "$build/tests/windows_tests" "$@" || status=$?
exit "$status"
