#!/usr/bin/env bash
# Installs what is missing, cross-builds camTap for Windows with mingw-w64 and runs the
# Windows programs under Wine, in a fresh Wine prefix on a machine without cameras, comparing
# their whole output and exit code with their transcripts (tests/noDevice/, tests/windows/).
# Usage: scripts/windows-check.sh [build-dir]   (default: build-windows)
# CAMTAP_JOBS sets the build's parallelism (default: every core); CAMTAP_WINE_TIMEOUT the seconds
# a program may take under Wine (default 120).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="${1:-$root/build-windows}"
. "$root/scripts/deps.sh"
camtap_install_windows_deps

# Seconds a program (or the prefix's first start) may take before it is stopped.
timeout_seconds="${CAMTAP_WINE_TIMEOUT:-120}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# Wine would list a V4L2 device as a capture device, and the transcripts are for none.
shopt -s nullglob
video=(/dev/video*)
shopt -u nullglob
if [ ${#video[@]} -gt 0 ]; then
    echo "camTap: ${video[*]} present; the Wine check expects a machine without cameras" >&2
    exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_WERROR=ON >/dev/null
cmake --build "$build" -j"${CAMTAP_JOBS:-$(nproc)}"

WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/camtap-wine.XXXXXX")"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
stop_wine() {
    timeout 30 "$wineserver" -k 2>/dev/null || true
}
trap 'stop_wine; rm -rf "$WINEPREFIX"' EXIT

# The prefix's first start builds it; done on its own so that no program's time-out pays for it.
echo "=== Wine prefix $WINEPREFIX ==="
timeout --kill-after=10 "$timeout_seconds" "$wine" wineboot --init >/dev/null 2>&1 || {
    echo "camTap: Wine could not set up its prefix (exit code $?)" >&2
    exit 1
}
stop_wine

# Wine's own messages on standard error are kept beside the build, not compared.
failed=0
checks=(
    # program (in the build directory)     expected transcript (in the sources)
    "tests/windows/classIdentifiers tests/windows/classIdentifiers.txt"
    "examples/tenFrames tests/noDevice/tenFrames.txt"
    "examples/missingDevice tests/noDevice/missingDevice.txt"
)
for check in "${checks[@]}"; do
    read -r program transcript <<<"$check"
    name="$(basename "$program")"
    echo "=== $name.exe under Wine ==="
    log="$build/wine-$name.log"
    if ! "$root/scripts/compare-output.sh" "$root/$transcript" \
        bash -c '"$@" 2>"$0"' "$log" \
        timeout --kill-after=10 "$timeout_seconds" "$wine" "$build/$program.exe"; then
        failed=1
        echo "--- Wine's standard error ($log):" >&2
        tail -n 20 "$log" >&2
    fi
    stop_wine
done
exit "$failed"
