#!/usr/bin/env bash
# Fails when a test that ctest lists in the build directory is not named in words: a parameter's
# printed value beside the name ("# GetParam() = 24-byte object <E0-2D ...>"), or a bare case
# number where a name generator is missing ("Suite.Test/3").
# Usage: scripts/check-test-names.sh [build-dir]   (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="${1:-$root/build}"

names="$(cd "$build" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')"
[ -n "$names" ] || { echo "check-test-names: ctest lists no test in $build" >&2; exit 1; }
bad="$(grep -E '#|/[0-9]+$' <<<"$names" || true)"
if [ -n "$bad" ]; then
    echo "check-test-names: these tests are not named in words:" >&2
    echo "$bad" >&2
    exit 1
fi
echo "check-test-names: $(wc -l <<<"$names") tests, each named in words"
