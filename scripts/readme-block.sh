#!/usr/bin/env bash
# Prints the fenced block that follows the line "<!-- NAME -->" in the README (or FILE), without
# its fences; fails when there is no such block. The README marks so the blocks that CI runs.
# Usage: scripts/readme-block.sh NAME [FILE]   (default: README.md of the tree)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
[ $# -ge 1 ] || { camtap_print_usage "${BASH_SOURCE[0]}" >&2; exit 2; }
name="$1"
file="${2:-$root/README.md}"

awk -v marker="<!-- $name -->" '
    state == 0 && $0 == marker { state = 1; next }
    state == 1 && /^```/ { state = 2; next }
    state == 1 && NF { exit 1 }
    state == 2 && /^```$/ { state = 3; exit }
    state == 2 { print }
    END { exit state == 3 ? 0 : 1 }
' "$file" || { echo "readme-block: no block after <!-- $name --> in $file" >&2; exit 1; }
