#!/usr/bin/env bash
# Installs what is missing, builds the demonstration program and opens its window on two
# virtual cameras (or as many as CAMTAP_VIRTUAL_CAMERAS says).
# Usage: scripts/run-demo.sh [build-dir]   (default: build)
# CAMTAP_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="${1:-$root/build}"
. "$root/scripts/deps.sh"

missing=()
for p in "${CAMTAP_BUILD_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "camTap: installing ${missing[*]}" >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    else
        echo "camTap: missing packages; as root, run:" >&2
        echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target camTapDemo -j"${CAMTAP_JOBS:-$(nproc)}"

if [ -z "${DISPLAY:-}" ]; then
    echo "camTap: no X display (DISPLAY is not set); the window cannot open. Without a desktop:" >&2
    echo "  xvfb-run -s '-screen 0 1280x1024x24' scripts/run-demo.sh" >&2
fi
export CAMTAP_VIRTUAL_CAMERAS="${CAMTAP_VIRTUAL_CAMERAS:-2}"
exec "$build/demo/camTapDemo"
