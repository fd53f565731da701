#!/usr/bin/env bash
# Runs a program and compares its whole standard output, line by line, and its exit code with
# an expected transcript. The transcript's last line is "[exit code N]". Carriage returns are
# dropped first, so a Windows program's CRLF lines compare equal to the same lines ending in LF.
# Standard error is passed through and not compared.
# Usage: scripts/compare-output.sh expected.txt program [arguments...]
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
if [ $# -lt 2 ]; then
    echo "usage: $0 expected.txt program [arguments...]" >&2
    exit 2
fi
expected="$1"
shift
actual="$(mktemp)"
trap 'rm -f "$actual" "$actual.raw"' EXIT

"$@" >"$actual.raw"
code=$?
tr -d '\r' <"$actual.raw" >"$actual"
rm -f "$actual.raw"
echo "[exit code $code]" >>"$actual"

if diff -u --label expected --label actual "$expected" "$actual"; then
    echo "same output and exit code as $(basename "$expected")"
    exit 0
fi
[ "$code" -eq 124 ] && echo "(exit code 124: the time-out stopped the program)" >&2
echo "output or exit code differ from $expected: $*" >&2
exit 1
