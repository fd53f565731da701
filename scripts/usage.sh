#!/usr/bin/env bash
# Sourced by the other scripts: camtap_usage SCRIPT "$@" prints SCRIPT's opening comment (its
# usage) and exits when the first argument is -h or --help; camtap_print_usage SCRIPT prints it.
# Usage: . scripts/usage.sh; camtap_usage "${BASH_SOURCE[0]}" "$@"

camtap_print_usage() {
    sed -n '2,/^[^#]/{/^#/!d;s/^# \{0,1\}//;p}' "$1"
}

camtap_usage() {
    case "${2:-}" in
    -h | --help)
        camtap_print_usage "$1"
        exit 0
        ;;
    esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    camtap_usage "$0" "$@"
fi
