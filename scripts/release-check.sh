#!/usr/bin/env bash
# Builds camTap as a new user first would: the Release configuration with every option at its
# default (no -Werror, tests and benchmarks on since camTap is the top-level project), and fails
# when the compiler warned anywhere. Then takes the tree into two projects of their own, one
# through add_subdirectory and one through FetchContent of this local tree: each must build
# neither camTap's tests nor its benchmarks, nor pass -Werror to camTap's sources, and each
# builds and runs the README's tenFrames against camTap::camtap on two virtual cameras.
# Usage: scripts/release-check.sh [build-dir]   (default: build-release-defaults)
# Environment: CAMTAP_JOBS (parallel builds, default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="${1:-$root/build-release-defaults}"
. "$root/scripts/deps.sh"
camtap_install_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-release.XXXXXX")"
trap '[ -n "${CAMTAP_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
checks=0
fail() {
    echo "release-check: FAILED: $*" >&2
    exit 1
}
pass() {
    checks=$((checks + 1))
    echo "release-check: ok: $*"
}

started=$SECONDS
# A cache from an earlier run would keep options that are not the defaults.
rm -f "$build/CMakeCache.txt"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "Release configure with the defaults"; }
for option in CAMTAP_WERROR:BOOL=OFF CAMTAP_BUILD_TESTS:BOOL=ON CAMTAP_BUILD_BENCH:BOOL=ON; do
    grep -qx "$option" "$build/CMakeCache.txt" || fail "the top-level default is not $option"
done
pass "top-level defaults: CAMTAP_WERROR off, tests and benchmarks on"
cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log"; fail "Release build with the defaults"; }
warnings="$(grep -E '(warning|error): ' "$work/build.log" || true)"
[ -z "$warnings" ] || { printf '%s\n' "$warnings" >&2; fail "the Release build warned"; }
pass "Release build with the defaults, no warning ($((SECONDS - started)) s)"

expected="$("$root/scripts/readme-block.sh" example:tenFrames-output)"

# A project that takes camTap in one way or the other and builds tenFrames against it.
consumer() {
    local how="$1"
    local source="$work/consumer-$how" binary="$work/consumer-$how/build"
    mkdir -p "$source"
    cp "$root/examples/tenFrames.cpp" "$source/"
    {
        cat <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(camTapConsumer LANGUAGES CXX)
EOF
        if [ "$how" = add_subdirectory ]; then
            echo 'add_subdirectory(${CAMTAP_SOURCE} camTap EXCLUDE_FROM_ALL)'
        else
            cat <<'EOF'
include(FetchContent)
set(CAMTAP_BUILD_DEMO OFF)
set(CAMTAP_BUILD_TOOLS OFF)
set(CAMTAP_BUILD_PYTHON OFF)
FetchContent_Declare(camTap URL ${CAMTAP_SOURCE})
FetchContent_MakeAvailable(camTap)
EOF
        fi
        cat <<'EOF'
foreach(target lib_tests platform_tests convert_bench missingDevice)
    if(TARGET ${target})
        message(FATAL_ERROR "camTap taken in defines its test, benchmark or example target ${target}")
    endif()
endforeach()
add_executable(tenFrames tenFrames.cpp)
target_link_libraries(tenFrames PRIVATE camTap::camtap)
EOF
    } >"$source/CMakeLists.txt"
    local from="$root"
    if [ "$how" = FetchContent ]; then
        # FetchContent downloads; the local tree's tracked files as an archive are its URL.
        from="$work/camtap-source.tar"
        git -C "$root" ls-files -z | tar -C "$root" --null -T - --transform 's|^|camtap/|' -cf "$from"
    fi
    cmake -S "$source" -B "$binary" -DCMAKE_BUILD_TYPE=Release -DCAMTAP_SOURCE="$from" \
        >"$work/$how-configure.log" 2>&1 || { cat "$work/$how-configure.log"; fail "$how: configure"; }
    pass "$how: neither camTap's tests nor its benchmarks are defined"
    cmake --build "$binary" -j"$jobs" --target tenFrames >"$work/$how-build.log" 2>&1 ||
        { tail -40 "$work/$how-build.log"; fail "$how: build"; }
    # The flags camTap's library is compiled with in the consumer's build.
    local flags
    flags="$(find "$binary" -path '*/lib/CMakeFiles/camtap.dir/flags.make')"
    [ -n "$flags" ] || fail "$how: no flags.make of camTap's library under $binary"
    grep -q -- '-Wall' "$flags" || fail "$how: $flags holds no warning flags"
    if grep -qE -- '(^| )-Werror( |$)' "$flags"; then
        fail "$how: camTap's sources are built with -Werror"
    fi
    pass "$how: camTap's sources built without -Werror"
    local output
    output="$(CAMTAP_VIRTUAL_CAMERAS=2 env -u CAMTAP_REAL_CAMERAS "$binary/tenFrames")"
    if [ "$output" != "$expected" ]; then
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$output") >&2 || true
        fail "$how: tenFrames prints other lines than the README's (- README, + found)"
    fi
    pass "$how: tenFrames built against camTap::camtap prints the README's lines"
}

consumer add_subdirectory
consumer FetchContent

echo "release-check: took $((SECONDS - started)) s"
echo "release-check: $checks passed, 0 failed"
