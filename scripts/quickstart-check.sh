#!/usr/bin/env bash
# Follows the README's quick start as a new user would: in a fresh copy of the tree's tracked
# files, with a home directory of its own, runs the README's own commands (dependencies, build,
# install under ~/camtap), saves its program as first.cpp, builds and runs it and the installed
# tool on virtual cameras, and compares their whole output with the README's; then the same for
# the README's tenFrames example. Fails on any difference, and when the program is not as
# clang-format leaves it.
# Usage: scripts/quickstart-check.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"

work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-quickstart.XXXXXX")"
trap '[ -n "${CAMTAP_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
fail() {
    echo "quickstart-check: FAILED: $*" >&2
    exit 1
}
pass() { echo "quickstart-check: ok: $*"; }
block() { "$root/scripts/readme-block.sh" "$1" "$root/README.md"; }

build="$(block quickstart:build)"
program="$(block quickstart:first.cpp)"
run="$(block quickstart:run)"
expected="$(block quickstart:output)"

# The tree as a clone has it: the tracked files, nothing built.
tree="$work/camtap"
mkdir -p "$tree" "$work/home"
git -C "$root" ls-files -z | tar -C "$root" --null -T - -cf - | tar -C "$tree" -xf -
cd "$tree"
printf '%s\n' "$program" >first.cpp
clang-format --style=file:"$root/.clang-format" --dry-run --Werror first.cpp ||
    fail "the README's first.cpp is not as clang-format leaves it"
pass "first.cpp as clang-format leaves it"

started=$SECONDS
env HOME="$work/home" bash -euo pipefail -c "$build" >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log"; fail "the README's build commands"; }
pass "the README's build and install commands ($((SECONDS - started)) s)"

actual="$(env -u CAMTAP_VIRTUAL_CAMERAS -u CAMTAP_REAL_CAMERAS -u LD_LIBRARY_PATH \
    HOME="$work/home" bash -euo pipefail -c "$run" 2>"$work/run.err")" ||
    { cat "$work/run.err"; fail "the README's run commands"; }
if [ "$actual" != "$expected" ]; then
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
    fail "the run commands' output differs from the README's (- README, + found)"
fi
pass "the run commands print what the README shows"

# What the program wrote: the camera's picture, red top-left as RGB with the top row first.
[ "$(head -c 15 frame.ppm | od -An -c | tr -s ' ')" = " P 6 \n 3 2 0 2 4 0 \n 2 5 5 \n" ] ||
    fail "frame.ppm does not start with a 320 x 240 PPM header"
[ "$(tail -c +16 frame.ppm | head -c 3 | od -An -tu1 | tr -s ' ')" = " 255 0 0" ] ||
    fail "frame.ppm's top-left pixel is not the virtual camera's red"
[ "$(head -c 8 frame.png | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] ||
    fail "camtap grab wrote no PNG"
pass "frame.ppm and frame.png hold the camera's frame"

# The README's example: the text shown is examples/tenFrames.cpp, and it prints what the README
# shows, built in the quick start's build folder.
[ "$(block example:tenFrames.cpp)" = "$(cat "$tree/examples/tenFrames.cpp")" ] ||
    fail "the README's tenFrames.cpp is not examples/tenFrames.cpp"
ten_frames="$(CAMTAP_VIRTUAL_CAMERAS=2 env -u CAMTAP_REAL_CAMERAS build-release/examples/tenFrames)"
if [ "$ten_frames" != "$(block example:tenFrames-output)" ]; then
    diff <(block example:tenFrames-output) <(printf '%s\n' "$ten_frames") >&2 || true
    fail "build-release/examples/tenFrames prints other lines than the README's (- README, + found)"
fi
pass "the README's tenFrames: its text and its output"
