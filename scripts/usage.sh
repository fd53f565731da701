#!/usr/bin/env bash
# Sourced by the other scripts: camtap_usage SCRIPT "$@" prints SCRIPT's opening comment (its
# usage) and exits when the first argument is -h or --help.
# Usage: . scripts/usage.sh; camtap_usage "${BASH_SOURCE[0]}" "$@"

camtap_usage() {
    local script="$1"
    shift
    case "${1:-}" in
    -h | --help)
        sed -n '2,/^[^#]/{/^#/!d;s/^# \{0,1\}//;p}' "$script"
        exit 0
        ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    camtap_usage "$0" "$@"
fi
