#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan in a build directory of
# their own and runs each for a bounded time on a copy of its seed corpus (tests/fuzz/corpus/),
# as many at once as there are jobs (a fuzzer is one process on one core); each one's report is
# shown whole, in order, once it ends.
# Usage: scripts/run-fuzzers.sh [build-dir]   (default: build-fuzz)
# CAMTAP_FUZZ_SECONDS sets the time per target (default 60). A crash fails the run with the
# fuzzer's report; the input that caused it is left in <build-dir>/artifacts/. CAMTAP_JOBS sets
# the build's parallelism and the number of fuzzers at once (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="${1:-$root/build-fuzz}"
seconds="${CAMTAP_FUZZ_SECONDS:-60}"
. "$root/scripts/deps.sh"
camtap_install_deps
camtap_install_fuzz_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_WERROR=ON \
    -DCAMTAP_BUILD_FUZZERS=ON -DCAMTAP_SANITIZE=address \
    -DCAMTAP_BUILD_TESTS=OFF -DCAMTAP_BUILD_BENCH=OFF -DCAMTAP_BUILD_DEMO=OFF >/dev/null
targets=(fuzz_convert_frame fuzz_format_block fuzz_mjpg_decoder fuzz_v4l2_buffers)
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/artifacts" "$build/logs"
fuzz() {
    local target="$1" corpus="$build/corpus/$1"
    mkdir -p "$corpus"
    cp -n "$root/tests/fuzz/corpus/$target/"* "$corpus/"
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" "$corpus" >"$build/logs/$target.log" 2>&1
}
status=0
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
    batch=("${targets[@]:first:jobs}")
    pids=()
    for target in "${batch[@]}"; do
        fuzz "$target" &
        pids+=("$!")
    done
    for i in "${!batch[@]}"; do
        result=0
        wait "${pids[$i]}" || result=$?
        echo "=== ${batch[$i]} ($seconds s) ==="
        cat "$build/logs/${batch[$i]}.log"
        if [ "$result" -ne 0 ]; then
            echo "run-fuzzers: ${batch[$i]} failed ($result); its input is in $build/artifacts/" >&2
            status=1
        fi
    done
done
exit "$status"
