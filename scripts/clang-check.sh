#!/usr/bin/env bash
# Installs what is missing, builds all of camTap with Debian's clang, the plain build's options
# plus the check of the platform's lock annotations (-Wthread-safety, as errors), and runs the
# platform and library suites on that build.
# Usage: scripts/clang-check.sh [build-dir]   (default: build-clang)
# CAMTAP_JOBS sets the build's and the tests' parallelism (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="${1:-$root/build-clang}"
. "$root/scripts/deps.sh"
camtap_install_deps
camtap_install_clang_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_WERROR=ON \
    -DCAMTAP_THREAD_SAFETY=ON >/dev/null
cmake --build "$build" -j"$jobs"
cd "$build"
ctest --output-on-failure -j"$jobs" -L "platform|lib"
