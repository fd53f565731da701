#!/usr/bin/env bash
# Installs what is missing, builds camTap's libraries and programs (the tool, the demo, the
# settings window, the Python module) and the platform and library suites with Debian's clang,
# the plain build's options plus the check of the platform's lock annotations (-Wthread-safety,
# as errors), and runs those suites on that build. The other suites and the benchmarks are
# built with GCC by the other checks.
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
cmake --build "$build" -j"$jobs" --target camtap camtap_platform camtap_tool camTapDemo \
    camtap_settings_window camtap_python_extension platform_tests lib_tests
cd "$build"
ctest --output-on-failure -j"$jobs" -L "platform|lib"
