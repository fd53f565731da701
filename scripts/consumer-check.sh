#!/usr/bin/env bash
# Takes the tree into a project of its own through FetchContent (an archive of the tree's tracked
# files as its URL; FetchContent_MakeAvailable adds it with add_subdirectory), as a project that
# builds camTap from source does. The project must see neither camTap's tests, benchmarks nor
# examples, camTap's sources must be compiled with its warnings but without -Werror, and the
# README's tenFrames, built against camTap::camtap, must print the README's lines on two virtual
# cameras.
# Usage: scripts/consumer-check.sh   (CAMTAP_JOBS sets the build's parallelism)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
. "$root/scripts/deps.sh"
camtap_install_build_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-consumer.XXXXXX")"
trap '[ -n "${CAMTAP_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
check_name=consumer-check
. "$root/scripts/checks.sh"

started=$SECONDS
source="$work/consumer"
binary="$source/build"
mkdir -p "$source"
cp "$root/examples/tenFrames.cpp" "$source/"
cat >"$source/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(camTapConsumer LANGUAGES CXX)
include(FetchContent)
set(CAMTAP_BUILD_DEMO OFF)
set(CAMTAP_BUILD_TOOLS OFF)
set(CAMTAP_BUILD_PYTHON OFF)
FetchContent_Declare(camTap URL ${CAMTAP_SOURCE})
FetchContent_MakeAvailable(camTap)
foreach(target lib_tests platform_tests convert_bench missingDevice)
    if(TARGET ${target})
        message(FATAL_ERROR "camTap taken in defines its test, benchmark or example target ${target}")
    endif()
endforeach()
# The consumer's own program of the same name as camTap's example.
add_executable(tenFrames tenFrames.cpp)
target_link_libraries(tenFrames PRIVATE camTap::camtap)
EOF
archive="$work/camtap-source.tar"
git -C "$root" ls-files -z | tar -C "$root" --null -T - --transform 's|^|camtap/|' -cf "$archive"

cmake -S "$source" -B "$binary" -DCMAKE_BUILD_TYPE=Release -DCAMTAP_SOURCE="$archive" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
pass "camTap's tests, benchmarks and examples are not defined in the consumer"
cmake --build "$binary" -j"$jobs" --target tenFrames >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log"; fail "build"; }
# The flags camTap's library is compiled with in the consumer's build.
flags="$(find "$binary" -path '*/lib/CMakeFiles/camtap.dir/flags.make')"
[ -n "$flags" ] || fail "no flags.make of camTap's library under $binary"
grep -q -- '-Wall' "$flags" || fail "$flags holds no warning flags"
if grep -qE -- '(^| )-Werror( |$)' "$flags"; then
    fail "camTap's sources are built with -Werror"
fi
pass "camTap's sources built with -Wall, without -Werror"
expected="$("$root/scripts/readme-block.sh" example:tenFrames-output)"
output="$(CAMTAP_VIRTUAL_CAMERAS=2 env -u CAMTAP_REAL_CAMERAS "$binary/tenFrames")"
if [ "$output" != "$expected" ]; then
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$output") >&2 || true
    fail "tenFrames prints other lines than the README's (- README, + found)"
fi
pass "tenFrames built against camTap::camtap prints the README's lines"

checks_done
