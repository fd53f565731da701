#!/usr/bin/env bash
# Checks camTap as its users get it. Builds static (Release with the default options, which
# must not warn) and shared, installs each into a temporary prefix and checks what was installed
# (the licence and the manual pages included); builds examples/ as a project of its own against
# each (find_package) and tenFrames with plain g++ and pkg-config, and runs them and the
# installed camtap tool on two virtual cameras; a shared install under a prefix of its own runs
# its tool and its consumers without LD_LIBRARY_PATH; the README's program that installs virtual
# cameras of its own builds and runs against the test-control headers. Then makes the Debian
# packages with cpack (libcamtap<SONAME version>, libcamtap-dev, camtap, python3-camtap), checks
# each one's files, fields, dependencies, copyright and changelog, runs lintian on them, unpacks
# them into a temporary root and builds and runs the same consumers against it, and installs
# them with dpkg into a clean Debian 12 root (scripts/deb-root-check.sh; CAMTAP_SKIP_DEB_ROOT=1
# leaves that out). The Python module is imported from each install and from the unpacked
# python3-camtap.
# Usage: scripts/package-check.sh          (CAMTAP_JOBS sets the build's parallelism)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
. "$root/scripts/deps.sh"
camtap_install_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-package.XXXXXX")"
trap '[ -n "${CAMTAP_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
multiarch="$(gcc -print-multiarch)"
version="$(sed -n 's/^project(camTap VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
soversion="${version%.*}"
check_name=package-check
. "$root/scripts/checks.sh"

# What tenFrames prints on two virtual cameras, whole.
expected_ten_frames="$(cat <<'EOF'

***** CAMTAP LIBRARY - 0.1991 - ZKQ07 *****


CAMTAP SPY MODE!

SETUP: Looking For Capture Devices
SETUP: 0) camTap Virtual Camera 0 
SETUP: 1) camTap Virtual Camera 1 
SETUP: 2 Device(s) found

SETUP: Setting up device 0
SETUP: camTap Virtual Camera 0
SETUP: Couldn't find preview pin using SmartTee
SETUP: Default Format is set to 320 by 240 
SETUP: Capture callback set
SETUP: Device is setup and ready to capture.

frame 1: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 2: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 3: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 4: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 5: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 6: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 7: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 8: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 9: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255
frame 10: 320 x 240, top-left RGB 255 0 0, top-right RGB 0 0 255

SETUP: Disconnecting device 0
SETUP: freeing Grabber Callback
SETUP: freeing Grabber  
SETUP: freeing Control   
SETUP: freeing Media Type  
SETUP: removing filter Smart Tee...
SETUP: filter removed Smart Tee  
SETUP: removing filter NullRenderer...
SETUP: filter removed NullRenderer  
SETUP: removing filter Sample Grabber...
SETUP: filter removed Sample Grabber  
SETUP: removing filter camTap Virtual Camera 0...
SETUP: filter removed camTap Virtual Camera 0  
SETUP: freeing Capture Graph 
SETUP: freeing Main Graph 
SETUP: Device 0 disconnected and freed
EOF
)"

expected_list="$(cat <<'EOF'
0: camTap Virtual Camera 0
   path:    \\?\root#camtap_virtual_camera#0
   id:      root\camtap_virtual_camera\0
   formats: BGR3
1: camTap Virtual Camera 1
   path:    \\?\root#camtap_virtual_camera#1
   id:      root\camtap_virtual_camera\1
   formats: BGR3
EOF
)"

# The Python module on two virtual cameras: the listing and one frame, and where it came from.
python_probe='import os, camtap
for d in camtap.devices():
    modes = ", ".join(map(str, d.modes))
    print(f"{d.index}: {d.name}, {d.path}, {modes}")
with camtap.Camera(0) as camera:
    frame = camera.read()
    print(f"frame {frame.number}: {camera.width} x {camera.height} {camera.format}, "
          f"top-left RGB {frame[0, 0].tolist()}, top-right RGB {frame[0, -1].tolist()}")
print(os.path.dirname(camtap.__file__))'
expected_python='0: camTap Virtual Camera 0, \\?\root#camtap_virtual_camera#0, 320 x 240 BGR3 at 30 fps
1: camTap Virtual Camera 1, \\?\root#camtap_virtual_camera#1, 640 x 480 BGR3 at 30 fps
frame 1: 320 x 240 BGR3, top-left RGB [255, 0, 0], top-right RGB [0, 0, 255]'
python="${CAMTAP_PYTHON:-/usr/bin/python3}"
python_minor="$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')"
python_extension="$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"

# Imports camtap from the folder `dir` (first on the path, the user's own site left out) and
# runs the probe.
python_consumer() {
    local what="$1" dir="$2"
    same "$what: the Python module's listing and frame" "$expected_python
$dir/camtap" "$(CAMTAP_VIRTUAL_CAMERAS=2 PYTHONPATH="$dir" "$python" -s -c "$python_probe")"
}

headers="include/camTap/camTap.h
include/camTap/win32/base.h
include/camTap/win32/cfgmgr.h
include/camTap/win32/com.h
include/camTap/win32/decode_quality.h
include/camTap/win32/device_controls.h
include/camTap/win32/dshow.h
include/camTap/win32/modules.h
include/camTap/win32/platform.h"
programs="bin/camTapDemo
bin/camtap
libexec/camtap/camtap-settings-window"
docs="share/doc/camtap/copyright
share/man/man1/camTapDemo.1.gz
share/man/man1/camtap.1.gz"

# Files under a prefix, relative to it, sorted; symbolic links with their targets.
files_under() {
    (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | while read -r f; do
        if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f"; fi
    done | LC_ALL=C sort)
}

# The static flavour is the build a new user first types: Release with every option at its
# default (no -Werror; tests and benchmarks on, camTap being the top-level project), which must
# build without a single compiler warning. The others build what is installed only, with
# warnings as errors.
build_and_install() {
    local flavour="$1" prefix="$2"
    shift 2
    local build="$work/build-$flavour"
    local options=(-DCAMTAP_WERROR=ON -DCAMTAP_BUILD_TESTS=OFF -DCAMTAP_BUILD_BENCH=OFF)
    [ "$flavour" = static ] && options=()
    echo "=== $flavour build, installed into a temporary prefix"
    local started=$SECONDS
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "${options[@]}" "$@" \
        >"$work/$flavour-configure.log" || { cat "$work/$flavour-configure.log"; fail "$flavour configure"; }
    if [ "$flavour" = static ]; then
        for option in CAMTAP_WERROR:BOOL=OFF CAMTAP_BUILD_TESTS:BOOL=ON CAMTAP_BUILD_BENCH:BOOL=ON; do
            grep -qx "$option" "$build/CMakeCache.txt" || fail "the top-level default is not $option"
        done
        pass "top-level defaults: CAMTAP_WERROR off, tests and benchmarks on"
    fi
    cmake --build "$build" -j"$jobs" >"$work/$flavour-build.log" 2>&1 ||
        { tail -50 "$work/$flavour-build.log"; fail "$flavour build"; }
    if [ "$flavour" = static ]; then
        local warnings
        warnings="$(grep -E '(warning|error): ' "$work/$flavour-build.log" || true)"
        [ -z "$warnings" ] || { printf '%s\n' "$warnings" >&2; fail "the Release build warned"; }
        pass "Release build with the defaults, tests included, without a warning ($((SECONDS - started)) s)"
    fi
    cmake --install "$build" --prefix "$prefix" >/dev/null
}

# Builds examples/ on its own against `prefix` (find_package) and runs tenFrames; the program
# is left in $consumer.
cmake_consumer() {
    local what="$1" prefix="$2"
    local build="$work/consumer-$what"
    cmake -S "$root/examples" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        >"$work/consumer-$what.log" || { cat "$work/consumer-$what.log"; fail "$what: consumer configure"; }
    local found
    found="$(sed -n 's/^camTap_DIR:PATH=//p' "$build/CMakeCache.txt")"
    [ "$found" = "$prefix/$3/cmake/camTap" ] || fail "$what: consumer found camTap in '$found'"
    cmake --build "$build" >>"$work/consumer-$what.log" 2>&1 ||
        { tail -30 "$work/consumer-$what.log"; fail "$what: consumer build"; }
    same "$what: find_package consumer's output" "$expected_ten_frames" \
        "$(CAMTAP_VIRTUAL_CAMERAS=2 env -u LD_LIBRARY_PATH "$build/tenFrames")"
    consumer="$build/tenFrames"
}

# Runs a program without LD_LIBRARY_PATH, or with the one given as $1 when it is not empty.
run_with_path() {
    local path="$1"
    shift
    if [ -n "$path" ]; then
        LD_LIBRARY_PATH="$path" "$@"
    else
        env -u LD_LIBRARY_PATH "$@"
    fi
}

# Builds tenFrames with g++ and pkg-config flags only, then runs it (with LD_LIBRARY_PATH
# `libpath` when not empty); the program is left in $consumer. `link` is "--static", "shared", or
# "rpath": shared with the README's -Wl,-rpath to the library directory pkg-config names.
pkgconfig_consumer() {
    local what="$1" pcdir="$2" link="$3" libpath="$4"
    shift 4
    local program="$work/tenFrames-pc-$what"
    local flags static=""
    [ "$link" = "--static" ] && static="--static"
    # shellcheck disable=SC2086
    flags="$(env PKG_CONFIG_PATH="$pcdir" "$@" pkg-config --cflags --libs $static camtap)" ||
        fail "$what: pkg-config camtap"
    if [ "$link" = "rpath" ]; then
        flags="$flags -Wl,-rpath,$(env PKG_CONFIG_PATH="$pcdir" "$@" pkg-config --variable=libdir camtap)"
    fi
    # shellcheck disable=SC2086
    g++ -O2 -o "$program" "$root/examples/tenFrames.cpp" $flags ||
        fail "$what: g++ $flags"
    same "$what: pkg-config consumer's output" "$expected_ten_frames" \
        "$(CAMTAP_VIRTUAL_CAMERAS=2 run_with_path "$libpath" "$program")"
    consumer="$program"
}

# The library a shared consumer runs with (given LD_LIBRARY_PATH $3) must be the one it was
# built against.
uses_library_in() {
    local program="$1" dir="$2" resolved
    resolved="$(run_with_path "${3:-}" ldd "$program" | sed -n "s/^[[:space:]]*libcamtap.so.$soversion => \([^ ]*\) .*/\1/p")"
    [ "$(dirname "$resolved")" -ef "$dir" ] ||
        fail "$program runs with libcamtap from '$resolved', not from $dir"
    pass "$(basename "$program") runs with the libcamtap in ${dir#"$work"/}"
}

# The licence: MIT, copyright the camTap developers; an install carries it as Debian's
# machine-readable copyright file, LICENSE's permission text as an Expat licence paragraph.
license_text="$(sed -n '/^Permission is hereby granted/,$p' "$root/LICENSE")"
expected_copyright="Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: camTap

Files: *
Copyright: 2026 the camTap developers
License: Expat
$(sed 's/^$/./; s/^/ /' <<<"$license_text")"
maintainer="the camTap developers <camtap@example.org>"

# The copyright file and the manual page under an installed prefix.
installed_documents() {
    local what="$1" prefix="$2"
    same "$what: share/doc/camtap/copyright" "$expected_copyright" \
        "$(cat "$prefix/share/doc/camtap/copyright")"
    same "$what: share/man/man1/camtap.1.gz is tools/camtap/camtap.1" \
        "$(cat "$root/tools/camtap/camtap.1")" "$(zcat "$prefix/share/man/man1/camtap.1.gz")"
    same "$what: share/man/man1/camTapDemo.1.gz is demo/camTapDemo.1" \
        "$(cat "$root/demo/camTapDemo.1")" "$(zcat "$prefix/share/man/man1/camTapDemo.1.gz")"
}

# The installed tool finds the settings window's program in its own prefix, wherever that
# was moved: on a display nobody serves, it is the program that says it cannot open it.
settings_window_found() {
    local what="$1" tool="$2" said
    said="$(CAMTAP_VIRTUAL_CAMERAS=1 DISPLAY=:6553 "$tool" settings -d 0 2>&1 >/dev/null)" || true
    same "$what: settings window program found" "camTap platform: OleCreatePropertyFrame: \
cannot show \"camTap Virtual Camera 0 Properties\": cannot open display :6553" "$(head -1 <<<"$said")"
}

started=$SECONDS

same "LICENSE: MIT, copyright the camTap developers" "MIT License

Copyright (c) 2026 the camTap developers" "$(head -3 "$root/LICENSE")"
[ "$(sed -n 5p "$root/LICENSE")" = "Permission is hereby granted, free of charge, to any person obtaining a copy" ] ||
    fail "LICENSE: the MIT permission text does not follow the copyright line"
# The manual page renders without a warning and tells every command and option of the tool's own
# help.
man_warnings="$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$root/tools/camtap/camtap.1" 2>&1 >/dev/null)"
same "camtap.1: groff's warnings" "" "$man_warnings"
same "camTapDemo.1: groff's warnings" "" \
    "$(LC_ALL=C.UTF-8 MANWIDTH=100 man --warnings -l "$root/demo/camTapDemo.1" 2>&1 >/dev/null)"

# ---- static, into a prefix with the plain lib/ directory ----
static="$work/static"
build_and_install static "$static"
same "static install: files" "$(LC_ALL=C sort <<EOF
$programs
$headers
$docs
lib/cmake/camTap/camTapConfig.cmake
lib/cmake/camTap/camTapConfigVersion.cmake
lib/cmake/camTap/camTapTargets-release.cmake
lib/cmake/camTap/camTapTargets.cmake
lib/libcamtap.a
lib/libcamtap_platform.a
lib/pkgconfig/camtap.pc
lib/python$python_minor/dist-packages/camtap/__init__.py
lib/python$python_minor/dist-packages/camtap/_camtap$python_extension
lib/python$python_minor/dist-packages/camtap/libcamtap_python.so
share/doc/python3-camtap/copyright
EOF
)" "$(files_under "$static")"
same "static install: camtap.pc" "prefix=$static
exec_prefix=\${prefix}
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: camTap
Description: Video capture from DirectShow-style capture devices as 24-bit RGB frames
Version: $version
Cflags: -I\${includedir}/camTap
Libs: -L\${libdir} -lcamtap -lcamtap_platform
Requires.private: libturbojpeg libjpeg
Libs.private: -lyuv -pthread" "$(cat "$static/lib/pkgconfig/camtap.pc")"
cmake_consumer static "$static" lib
pkgconfig_consumer static "$static/lib/pkgconfig" --static ""
same "static install: camtap list" "$expected_list" \
    "$(CAMTAP_VIRTUAL_CAMERAS=2 "$static/bin/camtap" list)"
settings_window_found "static install" "$static/bin/camtap"
installed_documents "static install" "$static"
# Each command and option of the tool's help has an entry of its own in the manual page (a tag
# line after .TP).
help="$("$static/bin/camtap" --help)"
man_tags="$(awk 'previous == ".TP" { gsub(/\\-/, "-"); print } { previous = $0 }' "$root/tools/camtap/camtap.1")"
missing=""
for word in $(grep -oE -- '(^| |\[)--?[a-z][a-z-]*' <<<"$help" | tr -d ' [' | sort -u) \
    $(sed -n 's/^  \([a-z][a-z]*\)  .*/\1/p' <<<"$help"); do
    grep -qE -- "(^|[^a-z-])$word([^a-z-]|$)" <<<"$man_tags" || missing="$missing $word"
done
same "camtap.1: an entry for each command and option of camtap --help" "" "${missing# }"
python_consumer "static install" "$static/lib/python$python_minor/dist-packages"

# The version file: while the version is 0.x, another minor version is not compatible.
probe="$work/version-probe"
mkdir -p "$probe"
cat >"$probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(camTapVersionProbe LANGUAGES CXX)
find_package(camTap ${WANTED} CONFIG REQUIRED)
message(STATUS "camTap licence: ${camTap_LICENSE}")
EOF
major_minor="${version%.*}"
minor="${major_minor#*.}"
for wanted in "$version" "$major_minor" "${version%%.*}.$((minor + 1))" \
    "${version%%.*}.$((minor - 1))"; do
    if cmake -S "$probe" -B "$probe/build-$wanted" -DCMAKE_PREFIX_PATH="$static" \
        -DWANTED="$wanted" >/dev/null 2>&1; then found=yes; else found=no; fi
    case "$wanted" in
    "$version" | "$major_minor") expected=yes ;;
    *) expected=no ;;
    esac
    [ "$found" = "$expected" ] ||
        fail "find_package(camTap $wanted) found: $found, expected: $expected"
done
pass "find_package takes $version and $major_minor, refuses the neighbouring minor versions"
same "CMake package: camTap_LICENSE" "-- camTap licence: MIT" \
    "$(cmake -S "$probe" -B "$probe/build-$version" -DCMAKE_PREFIX_PATH="$static" \
        -DWANTED="$version" | grep '^-- camTap licence')"

# The test-control header only on request.
cmake -S "$root" -B "$work/build-static" -DCAMTAP_INSTALL_TEST_CONTROL=ON >/dev/null
cmake --install "$work/build-static" --prefix "$work/static-test-control" >/dev/null
for header in testing.h virtual_camera.h; do
    [ -f "$work/static-test-control/include/camTap/win32/$header" ] ||
        fail "CAMTAP_INSTALL_TEST_CONTROL=ON did not install win32/$header"
done
pass "CAMTAP_INSTALL_TEST_CONTROL=ON installs win32/testing.h and win32/virtual_camera.h"
# The README's program that installs cameras of its own, built against that install.
"$root/scripts/readme-block.sh" testcontrol:cameras.cpp >"$work/cameras.cpp"
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -o "$work/cameras" "$work/cameras.cpp" \
    $(PKG_CONFIG_PATH="$work/static-test-control/lib/pkgconfig" pkg-config --cflags --libs --static camtap) ||
    fail "the README's cameras.cpp against the test-control install"
same "the README's cameras.cpp: its output" "$("$root/scripts/readme-block.sh" testcontrol:output)" \
    "$(CAMTAP_REAL_CAMERAS=0 "$work/cameras")"

# ---- shared, under a prefix of its own (/usr/local's plain lib/ directory) ----
own="$work/own-prefix"
build_and_install shared "$own" -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr/local
same "shared install under its own prefix: files" "$(LC_ALL=C sort <<EOF
$programs
$headers
$docs
lib/cmake/camTap/camTapConfig.cmake
lib/cmake/camTap/camTapConfigVersion.cmake
lib/cmake/camTap/camTapTargets-release.cmake
lib/cmake/camTap/camTapTargets.cmake
lib/libcamtap.so -> libcamtap.so.$soversion
lib/libcamtap.so.$soversion -> libcamtap.so.$version
lib/libcamtap.so.$version
lib/libcamtap_platform.so -> libcamtap_platform.so.$soversion
lib/libcamtap_platform.so.$soversion -> libcamtap_platform.so.$version
lib/libcamtap_platform.so.$version
lib/pkgconfig/camtap.pc
lib/python$python_minor/dist-packages/camtap/__init__.py
lib/python$python_minor/dist-packages/camtap/_camtap$python_extension
share/doc/python3-camtap/copyright
EOF
)" "$(files_under "$own")"
# Neither the tool nor a consumer needs LD_LIBRARY_PATH there.
same "shared install under its own prefix: camtap list without LD_LIBRARY_PATH" "$expected_list" \
    "$(CAMTAP_VIRTUAL_CAMERAS=2 env -u LD_LIBRARY_PATH "$own/bin/camtap" list)"
uses_library_in "$own/bin/camtap" "$own/lib"
settings_window_found "shared install under its own prefix" "$own/bin/camtap"
python_consumer "shared install under its own prefix" "$own/lib/python$python_minor/dist-packages"
cmake_consumer own-prefix "$own" lib
uses_library_in "$consumer" "$own/lib"
pkgconfig_consumer own-prefix "$own/lib/pkgconfig" rpath ""
uses_library_in "$consumer" "$own/lib"

# ---- the same shared build configured for /usr (Debian's multiarch library directory) ----
shared="$work/shared"
build_and_install shared "$shared" -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr
libdir="lib/$multiarch"
shared_files="$(LC_ALL=C sort <<EOF
$programs
$headers
$docs
$libdir/cmake/camTap/camTapConfig.cmake
$libdir/cmake/camTap/camTapConfigVersion.cmake
$libdir/cmake/camTap/camTapTargets-release.cmake
$libdir/cmake/camTap/camTapTargets.cmake
$libdir/libcamtap.so -> libcamtap.so.$soversion
$libdir/libcamtap.so.$soversion -> libcamtap.so.$version
$libdir/libcamtap.so.$version
$libdir/libcamtap_platform.so -> libcamtap_platform.so.$soversion
$libdir/libcamtap_platform.so.$soversion -> libcamtap_platform.so.$version
$libdir/libcamtap_platform.so.$version
$libdir/pkgconfig/camtap.pc
EOF
)"
python_files="lib/python3/dist-packages/camtap/__init__.py
lib/python3/dist-packages/camtap/_camtap$python_extension
share/doc/python3-camtap/copyright"
same "shared install: files" "$(LC_ALL=C sort <<<"$shared_files
$python_files")" "$(files_under "$shared")"
for lib in camtap camtap_platform; do
    same "shared install: SONAME of lib$lib" "lib$lib.so.$soversion" \
        "$(readelf -d "$shared/$libdir/lib$lib.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
done
cmake_consumer shared "$shared" "$libdir"
uses_library_in "$consumer" "$shared/$libdir"
pkgconfig_consumer shared "$shared/$libdir/pkgconfig" shared "$shared/$libdir"
uses_library_in "$consumer" "$shared/$libdir" "$shared/$libdir"
same "shared install: camtap list (libraries found beside the program)" "$expected_list" \
    "$(CAMTAP_VIRTUAL_CAMERAS=2 env -u LD_LIBRARY_PATH "$shared/bin/camtap" list)"
settings_window_found "shared install" "$shared/bin/camtap"
python_consumer "shared install" "$shared/lib/python3/dist-packages"

# ---- the Debian packages, made from the shared build ----
echo "=== Debian packages"
(cd "$work/build-shared" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
arch="$(dpkg --print-architecture)"
libpackage="libcamtap$soversion"
packages="$libpackage libcamtap-dev camtap python3-camtap"
deb_of() { echo "$work/build-shared/${1}_${version}_$arch.deb"; }
debs=()
for package in $packages; do
    debs+=("$(deb_of "$package")")
done
same ".deb files: one for each package" "$(printf '%s\n' "${debs[@]##*/}" | LC_ALL=C sort)" \
    "$(cd "$work/build-shared" && ls -- *.deb | LC_ALL=C sort)"

# Each package's files (the shared install's, split), name, version, maintainer, section.
deb_files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); if ($7 == "->") print $6 " -> " $8; else print $6 }' |
        LC_ALL=C sort
}
package_docs() { printf 'usr/share/doc/%s/changelog.gz\nusr/share/doc/%s/copyright\n' "$1" "$1"; }
same "$libpackage: files" "$(LC_ALL=C sort <<LIST
$(package_docs "$libpackage")
usr/$libdir/libcamtap.so.$soversion -> libcamtap.so.$version
usr/$libdir/libcamtap.so.$version
usr/$libdir/libcamtap_platform.so.$soversion -> libcamtap_platform.so.$version
usr/$libdir/libcamtap_platform.so.$version
LIST
)" "$(deb_files "$(deb_of "$libpackage")")"
same "libcamtap-dev: files" "$(LC_ALL=C sort <<LIST
$(package_docs libcamtap-dev)
$(sed 's|^|usr/|' <<<"$headers")
usr/$libdir/cmake/camTap/camTapConfig.cmake
usr/$libdir/cmake/camTap/camTapConfigVersion.cmake
usr/$libdir/cmake/camTap/camTapTargets-release.cmake
usr/$libdir/cmake/camTap/camTapTargets.cmake
usr/$libdir/libcamtap.so -> libcamtap.so.$soversion
usr/$libdir/libcamtap_platform.so -> libcamtap_platform.so.$soversion
usr/$libdir/pkgconfig/camtap.pc
LIST
)" "$(deb_files "$(deb_of libcamtap-dev)")"
same "camtap: files" "$(LC_ALL=C sort <<LIST
usr/share/doc/camtap/changelog.gz
$(sed 's|^|usr/|' <<<"$programs
$docs")
LIST
)" "$(deb_files "$(deb_of camtap)")"
same "python3-camtap: files" "$(LC_ALL=C sort <<LIST
usr/share/doc/python3-camtap/changelog.gz
$(sed 's|^|usr/|' <<<"$python_files")
LIST
)" "$(deb_files "$(deb_of python3-camtap)")"
same ".debs: package, version, maintainer, section" "$libpackage $version $maintainer libs
libcamtap-dev $version $maintainer libdevel
camtap $version $maintainer video
python3-camtap $version $maintainer python" "$(for d in "${debs[@]}"; do
    dpkg-deb -f "$d" Package Version Maintainer Section | sed 's/^[^:]*: //' | paste -sd' '
done)"

# Dependencies, without their versions: the library's as dpkg-shlibdeps found them; the tools'
# and the module's on the library and on runtime libraries only, never a -dev package.
depends() { dpkg-deb -f "$(deb_of "$1")" Depends | tr ',' '\n' | sed 's/ *([^)]*)//g; s/^ *//' | LC_ALL=C sort; }
same "$libpackage: dependencies" "libc6
libgcc-s1
libstdc++6
libturbojpeg0
libyuv0" "$(depends "$libpackage")"
same "libcamtap-dev: dependencies" "$libpackage (= $version)" "$(dpkg-deb -f "$(deb_of libcamtap-dev)" Depends)"
same "camtap: dependencies" "$(LC_ALL=C sort <<<"$libpackage
libc6
libgcc-s1
libglfw3
libglib2.0-0
libglu1-mesa | libglu1
libgtk-3-0
libopengl0
libpng16-16
libstdc++6
libx11-6")" "$(depends camtap)"
same "python3-camtap: dependencies" "$(LC_ALL=C sort <<<"$libpackage
libc6
libgcc-s1
libstdc++6
python3
python3
python3-numpy")" "$(depends python3-camtap)"
for package in camtap python3-camtap; do
    dpkg-deb -f "$(deb_of "$package")" Depends | tr ',' '\n' | grep -qx " *$libpackage (= $version)" ||
        fail "$package does not depend on $libpackage (= $version)"
done
pass "camtap and python3-camtap depend on $libpackage (= $version)"
same "python3-camtap: the interpreter's minor version" "python3 (<< ${python_minor%.*}.$((${python_minor#*.} + 1)))
python3 (>= $python_minor)" "$(dpkg-deb -f "$(deb_of python3-camtap)" Depends | tr ',' '\n' | sed 's/^ *//' | grep '^python3 ' | LC_ALL=C sort)"

# The library package's shlibs entries, and dpkg's ldconfig trigger instead of maintainer
# scripts; the others have no maintainer scripts either.
control="$work/deb-control"
dpkg-deb --control "$(deb_of "$libpackage")" "$control"
same "$libpackage: shlibs" "libcamtap $soversion $libpackage (= $version)
libcamtap_platform $soversion $libpackage (= $version)" "$(LC_ALL=C sort "$control/shlibs")"
same "$libpackage: control files" "control md5sums shlibs triggers" "$(ls "$control" | LC_ALL=C sort | paste -sd' ')"
same "$libpackage: triggers" "activate-noawait ldconfig" "$(cat "$control/triggers")"
for package in libcamtap-dev camtap python3-camtap; do
    rm -rf "$control" && dpkg-deb --control "$(deb_of "$package")" "$control"
    expected_control="control md5sums"
    [ "$package" = python3-camtap ] && expected_control="control md5sums prerm"
    same "$package: control files" "$expected_control" "$(ls "$control" | LC_ALL=C sort | paste -sd' ')"
done
# The module's byte code goes with it (the interpreter writes it as root beside the module).
same "python3-camtap: prerm" "$(cat "$root/cmake/deb/python3-camtap/prerm")" "$(cat "$control/prerm")"
[ -x "$control/prerm" ] || fail "python3-camtap: prerm is not executable"

# lintian, Debian's package checker: no error and no warning (its informational tags are
# explained in docs/packaging.md).
lintian_report="$(lintian "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true)"
same "lintian on the four packages: no error or warning" "" "$lintian_report"

debroot="$work/debroot"
for d in "${debs[@]}"; do
    dpkg-deb -x "$d" "$debroot"
done
for package in $packages; do
    same ".deb root: share/doc/$package/copyright" "$expected_copyright" \
        "$(cat "$debroot/usr/share/doc/$package/copyright")"
    same ".deb root: share/doc/$package/changelog.gz is this version's" \
        "camtap ($version) unstable; urgency=medium" \
        "$(zcat "$debroot/usr/share/doc/$package/changelog.gz" | head -1)"
done
# Installed-Size as dpkg-gencontrol counts: each file and symbolic link in used KiB, 1 for each
# directory (a shared library's links are not copies of it).
for package in $packages; do
    tree="$work/size-$package"
    dpkg-deb -x "$(deb_of "$package")" "$tree"
    size="$(cd "$tree" && find . \( -type f -o -type l \) -printf '%s\n' |
        awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')"
    size=$((size + $(find "$tree" -type d | wc -l)))
    same "$package: Installed-Size" "$size" "$(dpkg-deb -f "$(deb_of "$package")" Installed-Size)"
done
installed_documents ".deb root" "$debroot/usr"
same ".deb root: camtap.pc names /usr" "prefix=/usr" "$(head -1 "$debroot/usr/$libdir/pkgconfig/camtap.pc")"
cmake_consumer deb "$debroot/usr" "$libdir"
uses_library_in "$consumer" "$debroot/usr/$libdir"
pkgconfig_consumer deb "$debroot/usr/$libdir/pkgconfig" shared "$debroot/usr/$libdir" \
    PKG_CONFIG_SYSROOT_DIR="$debroot"
uses_library_in "$consumer" "$debroot/usr/$libdir" "$debroot/usr/$libdir"
same ".deb root: camtap list" "$expected_list" \
    "$(CAMTAP_VIRTUAL_CAMERAS=2 "$debroot/usr/bin/camtap" list)"
settings_window_found ".deb root" "$debroot/usr/bin/camtap"
python_consumer ".deb root" "$debroot/usr/lib/python3/dist-packages"

# The packages installed with dpkg into a clean Debian 12 root.
if [ -z "${CAMTAP_SKIP_DEB_ROOT:-}" ]; then
    "$root/scripts/deb-root-check.sh" "${debs[@]}" || fail "the packages in a clean root"
    pass "the packages installed with dpkg in a clean root (scripts/deb-root-check.sh)"
fi

checks_done
