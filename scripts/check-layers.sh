#!/usr/bin/env bash
# Fails when an include in platform/src runs against the platform's layering: each folder may
# include only the folders below it (platform/README.md's table), the device kinds under
# devices/ never include each other, and production code never includes the test-control
# header (but where it implements part of it).
# Usage: scripts/check-layers.sh
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/platform/src"

declare -A allowed=(
    [core]="core win32"
    [media]="media"
    [sync]="sync core win32"
    [com]="com core win32"
    [graph]="graph core win32"
    [filters]="filters graph media core win32"
    [devices]="devices filters graph media com core win32"
    [testing]="testing devices core win32"
)
kinds=(v4l2 virtual)

failed=0
while IFS= read -r line; do
    file="${line%%:*}"
    target="$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$line")"
    folder="${file%%/*}"
    top="${target%%/*}"
    [ "$target" = "$top" ] && continue # a header beside the file
    # A file that implements part of the interface (it defines platform_testing's functions)
    # includes its header; a file that only uses it may not.
    if [ "$target" = "win32/testing.h" ] && [ "$folder" != "testing" ] &&
        ! grep -q '^namespace platform_testing {' "$file"; then
        echo "layers: $file includes the test-control header" >&2
        failed=1
        continue
    fi
    if [[ " ${allowed[$folder]:-} " != *" $top "* ]]; then
        echo "layers: $file ($folder) includes $target" >&2
        failed=1
        continue
    fi
    if [ "$folder" = devices ]; then
        own="$(cut -d/ -f2 <<<"$file")"
        other="$(cut -d/ -f2 <<<"$target")"
        for kind in "${kinds[@]}"; do
            if [ "$other" = "$kind" ] && [ "$own" != "$kind" ] &&
                [[ " ${kinds[*]} " == *" $own "* ]]; then
                echo "layers: $file includes $target, another kind of device" >&2
                failed=1
            fi
        done
    fi
done < <(grep -rHE '^#include "' --include='*.cpp' --include='*.h' .  | sed 's#^\./##')

[ "$failed" -eq 0 ] && echo "layers: every include runs downwards"
exit "$failed"
