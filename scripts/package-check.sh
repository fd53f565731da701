#!/usr/bin/env bash
# Checks camTap as its users get it. Builds static and shared, installs each into a temporary
# prefix and checks what was installed; builds examples/ as a project of its own against each
# (find_package) and tenFrames with plain g++ and pkg-config, and runs them and the installed
# camtap tool on two virtual cameras. Then makes the .deb with cpack, checks its files and
# declared dependencies, unpacks it into a temporary root (it is never installed) and builds
# and runs the same consumers against that root.
# Usage: scripts/package-check.sh          (CAMTAP_JOBS sets the build's parallelism)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/deps.sh"
camtap_install_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-package.XXXXXX")"
trap '[ -n "${CAMTAP_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
multiarch="$(gcc -print-multiarch)"
version="$(sed -n 's/^project(camTap VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
soversion="${version%.*}"
checks=0

fail() {
    echo "package-check: FAILED: $*" >&2
    exit 1
}
pass() {
    checks=$((checks + 1))
    echo "package-check: ok: $*"
}
# Compares two texts whole; shows the difference on failure.
same() {
    local what="$1" expected="$2" actual="$3"
    if [ "$expected" != "$actual" ]; then
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
        fail "$what differs from what is expected (- expected, + found)"
    fi
    pass "$what"
}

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
   path:   \\?\root#camtap_virtual_camera#0
   format: 320 x 240 RGB24, 30 fps
1: camTap Virtual Camera 1
   path:   \\?\root#camtap_virtual_camera#1
   format: 640 x 480 RGB24, 30 fps
EOF
)"

headers="include/camTap/camTap.h
include/camTap/win32/base.h
include/camTap/win32/com.h
include/camTap/win32/dshow.h
include/camTap/win32/platform.h"
programs="bin/camTapDemo
bin/camtap
libexec/camtap/camtap-settings-window"

# Files under a prefix, relative to it, sorted; symbolic links with their targets.
files_under() {
    (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | while read -r f; do
        if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f"; fi
    done | LC_ALL=C sort)
}

build_and_install() {
    local flavour="$1" prefix="$2"
    shift 2
    local build="$work/build-$flavour"
    echo "=== $flavour build, installed into a temporary prefix"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCAMTAP_BUILD_TESTS=OFF \
        -DCAMTAP_BUILD_BENCH=OFF "$@" >"$work/$flavour-configure.log" ||
        { cat "$work/$flavour-configure.log"; fail "$flavour configure"; }
    cmake --build "$build" -j"$jobs" >"$work/$flavour-build.log" 2>&1 ||
        { tail -50 "$work/$flavour-build.log"; fail "$flavour build"; }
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
        "$(CAMTAP_VIRTUAL_CAMERAS=2 "$build/tenFrames")"
    consumer="$build/tenFrames"
}

# Builds tenFrames with g++ and pkg-config flags only, then runs it; the program is left in
# $consumer.
pkgconfig_consumer() {
    local what="$1" pcdir="$2" static="$3" libpath="$4"
    shift 4
    local program="$work/tenFrames-pc-$what"
    local flags
    # shellcheck disable=SC2086
    flags="$(env PKG_CONFIG_PATH="$pcdir" "$@" pkg-config --cflags --libs $static camtap)" ||
        fail "$what: pkg-config camtap"
    # shellcheck disable=SC2086
    g++ -O2 -o "$program" "$root/examples/tenFrames.cpp" $flags ||
        fail "$what: g++ with \$(pkg-config --cflags --libs $static camtap)"
    same "$what: pkg-config consumer's output" "$expected_ten_frames" \
        "$(CAMTAP_VIRTUAL_CAMERAS=2 LD_LIBRARY_PATH="$libpath" "$program")"
    consumer="$program"
}

# The library a shared consumer runs with (given LD_LIBRARY_PATH $3) must be the one it was
# built against.
uses_library_in() {
    local program="$1" dir="$2" resolved
    resolved="$(LD_LIBRARY_PATH="${3:-}" ldd "$program" | sed -n "s/^[[:space:]]*libcamtap.so.$soversion => \([^ ]*\) .*/\1/p")"
    [ "$(dirname "$resolved")" -ef "$dir" ] ||
        fail "$program runs with libcamtap from '$resolved', not from $dir"
    pass "$(basename "$program") runs with the libcamtap in ${dir#"$work"/}"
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

# ---- static, into a prefix with the plain lib/ directory ----
static="$work/static"
build_and_install static "$static"
same "static install: files" "$(LC_ALL=C sort <<EOF
$programs
$headers
lib/cmake/camTap/camTapConfig.cmake
lib/cmake/camTap/camTapConfigVersion.cmake
lib/cmake/camTap/camTapTargets-release.cmake
lib/cmake/camTap/camTapTargets.cmake
lib/libcamtap.a
lib/libcamtap_platform.a
lib/pkgconfig/camtap.pc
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

# The version file: while the version is 0.x, another minor version is not compatible.
probe="$work/version-probe"
mkdir -p "$probe"
cat >"$probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(camTapVersionProbe LANGUAGES CXX)
find_package(camTap ${WANTED} CONFIG REQUIRED)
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

# The test-control header only on request.
cmake -S "$root" -B "$work/build-static" -DCAMTAP_INSTALL_TEST_CONTROL=ON >/dev/null
cmake --install "$work/build-static" --prefix "$work/static-test-control" >/dev/null
[ -f "$work/static-test-control/include/camTap/win32/testing.h" ] ||
    fail "CAMTAP_INSTALL_TEST_CONTROL=ON did not install win32/testing.h"
pass "CAMTAP_INSTALL_TEST_CONTROL=ON installs win32/testing.h"

# ---- shared, configured for /usr (Debian's multiarch library directory) ----
shared="$work/shared"
build_and_install shared "$shared" -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr
libdir="lib/$multiarch"
shared_files="$(LC_ALL=C sort <<EOF
$programs
$headers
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
same "shared install: files" "$shared_files" "$(files_under "$shared")"
for lib in camtap camtap_platform; do
    same "shared install: SONAME of lib$lib" "lib$lib.so.$soversion" \
        "$(readelf -d "$shared/$libdir/lib$lib.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
done
cmake_consumer shared "$shared" "$libdir"
uses_library_in "$consumer" "$shared/$libdir"
pkgconfig_consumer shared "$shared/$libdir/pkgconfig" "" "$shared/$libdir"
uses_library_in "$consumer" "$shared/$libdir" "$shared/$libdir"
same "shared install: camtap list (libraries found beside the program)" "$expected_list" \
    "$(CAMTAP_VIRTUAL_CAMERAS=2 "$shared/bin/camtap" list)"
settings_window_found "shared install" "$shared/bin/camtap"

# ---- the Debian package, made from the shared build ----
echo "=== Debian package"
(cd "$work/build-shared" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb="$work/build-shared/camtap_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $(basename "$deb")"
same ".deb: files" "$(sed 's|^|usr/|' <<<"$shared_files" | LC_ALL=C sort)" \
    "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); if ($7 == "->") print $6 " -> " $8; else print $6 }' | LC_ALL=C sort)"
same ".deb: package name and version" "camtap $version" "$(dpkg-deb -f "$deb" Package Version | awk '{print $2}' | paste -sd' ')"
# Runtime dependencies as dpkg-shlibdeps found them, without their versions.
same ".deb: declared dependencies" "libc6
libgcc-s1
libglfw3
libglib2.0-0
libglu1-mesa | libglu1
libgtk-3-0
libopengl0
libpng16-16
libstdc++6
libturbojpeg0
libx11-6
libyuv0" "$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/ *([^)]*)//g; s/^ *//' | LC_ALL=C sort)"

debroot="$work/debroot"
dpkg-deb -x "$deb" "$debroot"
same ".deb root: camtap.pc names /usr" "prefix=/usr" "$(head -1 "$debroot/usr/$libdir/pkgconfig/camtap.pc")"
cmake_consumer deb "$debroot/usr" "$libdir"
uses_library_in "$consumer" "$debroot/usr/$libdir"
pkgconfig_consumer deb "$debroot/usr/$libdir/pkgconfig" "" "$debroot/usr/$libdir" \
    PKG_CONFIG_SYSROOT_DIR="$debroot"
uses_library_in "$consumer" "$debroot/usr/$libdir" "$debroot/usr/$libdir"
same ".deb root: camtap list" "$expected_list" \
    "$(CAMTAP_VIRTUAL_CAMERAS=2 "$debroot/usr/bin/camtap" list)"
settings_window_found ".deb root" "$debroot/usr/bin/camtap"

echo "package-check: took $((SECONDS - started)) s"
echo "package-check: $checks passed, 0 failed"
