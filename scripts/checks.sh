#!/usr/bin/env bash
# Sourced by the check scripts after they set check_name (the name their lines start with):
# fail ends the script with its line, pass counts one check, same compares two texts whole
# (showing the difference), checks_done prints the time since $started and the count.
# Usage: check_name=NAME; . scripts/checks.sh

checks=0

fail() {
    echo "$check_name: FAILED: $*" >&2
    exit 1
}

pass() {
    checks=$((checks + 1))
    echo "$check_name: ok: $*"
}

same() {
    local what="$1" expected="$2" actual="$3"
    if [ "$expected" != "$actual" ]; then
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
        fail "$what differs from what is expected (- expected, + found)"
    fi
    pass "$what"
}

checks_done() {
    echo "$check_name: took $((SECONDS - started)) s"
    echo "$check_name: $checks passed, 0 failed"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    . "$(dirname "${BASH_SOURCE[0]}")/usage.sh"
    camtap_usage "$0" "$@"
fi
